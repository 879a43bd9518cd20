// The times of an event as the two stand-ins read them from a client: any JSON body ends in a
// refusal or in times the stand-in writes back, never a crash, and Google's are written in the
// form its answers have. The input is the event's JSON text; it is read as a Google event and as
// a Graph event, and the Prefer header of a Graph read is the input itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/reader.h"
#include "sandbox/google/event_times.h"
#include "sandbox/microsoft/graph_event_shape.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const ov::tz::ZoneDatabase& zones() {
  static const ov::tz::ZoneDatabase db;
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)ov::sandbox::microsoft::preferredTimeZone(input);
  auto parsed = ov::json::parse(input);
  if (!parsed || !parsed->isObject()) return 0;

  ov::json::Value google = *parsed;
  if (!ov::sandbox::google::checkEventTimes(google, zones())) {
    ov::sandbox::google::normalizeEventTimes(google, zones(), "UTC");
    // A checked event stays valid once written as Google writes it.
    check(!ov::sandbox::google::checkEventTimes(google, zones()));
  }

  ov::json::Object graph = parsed->asObject();
  if (!ov::sandbox::microsoft::normalizeEventTimes(graph, zones())) {
    const ov::json::Object shown =
        ov::sandbox::microsoft::eventInZone(graph, "Pacific Standard Time", zones());
    check(shown.size() == graph.size());
    ov::sandbox::microsoft::fillEventDefaults(graph, "ann@example.com");
  }
  return 0;
}
