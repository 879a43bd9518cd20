// The JSON reader: any bytes parse or fail cleanly; what parses writes out and reads back. The
// first write turns invalid UTF-8 into an escaped U+FFFD, which reads back as the character
// itself, so from the second write on the text must stay the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto members = ov::json::parseRawMembers(text);
  auto value = ov::json::parse(text);
  // Both readers agree on what an object is.
  if (members && !(value && value->isObject())) std::abort();
  if (!value) return 0;
  auto written = ov::json::toString(*value);
  if (!written) std::abort();  // the reader never yields a non-finite number
  auto again = ov::json::parse(*written);
  if (!again) std::abort();
  auto second = ov::json::toString(*again);
  if (!second) std::abort();
  auto third = ov::json::parse(*second);
  if (!third || !(*third == *again)) std::abort();
  auto rewritten = ov::json::toString(*third);
  if (!rewritten || *rewritten != *second) std::abort();
  return 0;
}
