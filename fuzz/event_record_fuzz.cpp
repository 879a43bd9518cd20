// The Calendar event record decoder: any answer bytes become a record or an error, the event kept
// as sent agrees with the record, and a record written out reads back. Invalid UTF-8 becomes an
// escaped U+FFFD on the first write and the raw character after it, so from the second write on the
// text must stay the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/writer.h"
#include "services/gcalendar/event_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto event = ov::services::decodeEvent(body);
  // The event kept as sent (what an update sends back) passes and fails exactly where the record
  // does, and is the record once cleaned.
  auto asSent = ov::services::decodeEventAsSent(body);
  if (event.has_value() != asSent.has_value()) std::abort();
  if (!event) {
    if (event.error().text != asSent.error().text) std::abort();
    return 0;
  }
  auto cleaned = ov::services::normalizeEvent(*asSent);
  if (!cleaned || !(*cleaned == *event)) std::abort();
  if (!ov::json::toString(*asSent)) std::abort();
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
