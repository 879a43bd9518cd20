// The Calendar event record decoder: any answer bytes become a record or an error, and a record
// written out reads back. Invalid UTF-8 becomes an escaped U+FFFD on the first write and the
// raw character after it, so from the second write on the text must stay the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/writer.h"
#include "services/gcalendar/event_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto event = ov::services::decodeEvent(body);
  if (!event) return 0;
  auto text = ov::json::toString(*event);
  if (!text) std::abort();  // a decoded record holds only finite numbers
  auto again = ov::services::decodeEvent(*text);
  if (!again) std::abort();
  auto second = ov::json::toString(*again);
  if (!second) std::abort();
  auto third = ov::services::decodeEvent(*second);
  if (!third || !(*third == *again)) std::abort();
  return 0;
}
