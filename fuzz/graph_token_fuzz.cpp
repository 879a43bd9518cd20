// The token endpoint's answer: any bytes decode or fail cleanly. The first-value reader agrees
// with the whole-document reader on the text it took, and a decoded answer holds the token that
// the first value names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/reader.h"
#include "services/msgraph/graph_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = ov::json::parseFirst(text);
  if (first) {
    if (first->end == 0 || first->end > text.size()) std::abort();
    auto taken = ov::json::parse(text.substr(0, first->end));
    if (!taken || !(*taken == first->value)) std::abort();
  }
  // A whole document is its own first value.
  if (auto whole = ov::json::parse(text); whole && (!first || !(*whole == first->value))) {
    std::abort();
  }

  auto decoded = ov::services::decodeTokenResponse(text);
  if (!decoded) return 0;
  if (!first) std::abort();
  if (!first->value.isNull() && !first->value.isObject()) std::abort();
  // A name given twice: the last value that is not null counts.
  const ov::json::Value* token = first->value.find("access_token");
  if (token == nullptr && !decoded->AccessToken.empty()) std::abort();
  if (token != nullptr && token->isString() && decoded->AccessToken != token->asString()) {
    std::abort();
  }
  return 0;
}
