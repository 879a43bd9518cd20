// The zone database's reader: any bytes as a TZif file, and any text as a POSIX TZ rule, end in a
// zone or an error, never a crash; a zone read answers every instant with an offset within a
// day, and every wall-clock time with an instant.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/time/zone.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)ov::tz::parsePosixRule(input);
  (void)ov::tz::isZoneName(input);
  const auto zone = ov::tz::Zone::fromTzif(input);
  if (!zone) return 0;
  for (const std::int64_t t :
       {-4000000000LL, -1LL, 0LL, 1714550400LL, 4102444800LL, 32503680000LL}) {
    const int offset = zone->offsetAt(t);
    check(offset > -26 * 3600 && offset < 27 * 3600);
    const std::int64_t utc = zone->toUtc(t);
    check(utc - t < 2 * 86400 && t - utc < 2 * 86400);
  }
  return 0;
}
