// Graph's batch answer: any bytes decode or fail cleanly, and a text that the whole-document
// reader refuses fails with that reader's error. A decoded answer agrees with the whole-document
// reader on every sub-response, and matching it to a request list (with a duplicate) gives one
// entry per distinct identifier, a record that prints as one JSON line, and success only when
// nothing is missing or refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.h"
#include "services/msgraph/batch.h"
#include "services/records.h"

namespace {

using namespace ov;
using namespace ov::services;

// The sub-responses as the whole-document reader sees them: the last "responses" member.
void checkAgainstReader(const json::Value& whole, const GraphBatchResponse& decoded) {
  if (whole.isNull()) {
    if (!decoded.responses.empty()) std::abort();
    return;
  }
  if (!whole.isObject()) std::abort();
  const json::Value* list = whole.find("responses");
  if (list == nullptr || list->isNull()) {
    if (!decoded.responses.empty()) std::abort();
    return;
  }
  if (!list->isArray() || list->asArray().size() != decoded.responses.size()) std::abort();
  for (std::size_t i = 0; i < decoded.responses.size(); ++i) {
    const json::Value& element = list->asArray()[i];
    const GraphBatchSubResponse& sub = decoded.responses[i];
    if (element.isNull()) {
      if (!sub.id.empty() || sub.status != 0 || !sub.body.isNull()) std::abort();
      continue;
    }
    if (!element.isObject()) std::abort();
    // An "id" or "status" given twice may keep an earlier value under a later null; otherwise
    // both readers agree.
    if (const json::Value* id = element.find("id");
        id && id->isString() && sub.id != id->asString()) {
      std::abort();
    }
    if (const json::Value* status = element.find("status");
        status && status->isNumber() && static_cast<double>(sub.status) != status->asNumber()) {
      std::abort();
    }
    const json::Value* body = element.find("body");
    if (!(sub.body == (body ? *body : json::Value()))) std::abort();
  }
}

void checkMatch(const GraphBatchResponse& decoded) {
  const std::vector<std::string_view> ids = {"A", "B", "A", "0"};
  const std::set<std::string_view> distinct(ids.begin(), ids.end());
  const auto result = matchBatchResponses(ids, decoded);
  if (result.Answer.size() != distinct.size()) std::abort();
  for (const auto id : distinct) {
    if (result.Answer.find(id) == result.Answer.end()) std::abort();
  }
  // Success exactly when every sub-response named a position with a 2xx status and every
  // identifier was named by one.
  bool allUsable = true;
  std::set<std::string_view> named;
  for (const auto& sub : decoded.responses) {
    const auto position = batchPosition(sub.id, ids.size());
    allUsable &= position && sub.status >= 200 && sub.status <= 299;
    if (position) named.insert(ids[*position]);
  }
  if (result.Success != (allUsable && named == distinct)) std::abort();
  if (result.Message !=
      (result.Success ? "Batch events processed successfully" : "Some events failed to retrieve")) {
    std::abort();
  }
  std::string line;
  if (!encodeRecord(line, result)) return;  // only a number JSON cannot hold, none read here
  if (line.find('\n') != std::string::npos || !json::parse(line)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeBatchResponse(body);
  auto whole = json::parse(body);
  if (!decoded) {
    if (decoded.error().text.empty()) std::abort();
    // A text that is not one whole document fails as the whole-document read does, whatever
    // member of the wrong type comes before the fault.
    if (!whole && decoded.error().text != whole.error().text) std::abort();
    return 0;
  }
  // Only a whole, valid document decodes.
  if (!whole) std::abort();
  checkAgainstReader(*whole, *decoded);
  checkMatch(*decoded);
  return 0;
}
