// The Calendar event record decoder: any answer bytes become a record or an error, and a record
// written out reads back to one that writes the same bytes (invalid UTF-8 becomes U+FFFD on the
// first write, so the values themselves may differ once).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/writer.h"
#include "services/gcalendar_event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto event = ov::services::decodeEvent(body);
  if (!event) return 0;
  auto text = ov::json::toString(*event);
  if (!text) std::abort();  // a decoded record holds only finite numbers
  auto again = ov::services::decodeEvent(*text);
  if (!again) std::abort();
  auto textAgain = ov::json::toString(*again);
  if (!textAgain || *textAgain != *text) std::abort();
  return 0;
}
