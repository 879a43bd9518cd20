#include "platform/time/windows_zones.h"

#include <gtest/gtest.h>

#include "platform/time/zone.h"

namespace {

std::int64_t at(int y, int mo, int d) {
  return ov::tz::daysFromCivil(y, mo, d) * 86400 + 12 * 3600;
}

// Windows ids as the CLDR windowsZones table maps them for the world ("001"), and the offset of
// that zone in the zone database, which is the one the id's description names: a zone typed
// wrong, or one whose region has moved to another offset (Almaty, now +5, for the +6 of
// "Central Asia Standard Time"), gives the wrong time.
TEST(WindowsZones, MapToTheZonesOfTheCldrTable) {
  ov::tz::ZoneDatabase db;
  const struct {
    const char* windows;
    const char* iana;
    int januaryOffset;  // seconds east of UTC, in January 2025
  } cases[] = {
      {"W. Europe Standard Time", "Europe/Berlin", 3600},
      {"Romance Standard Time", "Europe/Paris", 3600},
      {"GMT Standard Time", "Europe/London", 0},
      {"Pacific Standard Time", "America/Los_Angeles", -8 * 3600},
      {"Central Asia Standard Time", "Asia/Bishkek", 6 * 3600},
      {"India Standard Time", "Asia/Calcutta", 5 * 3600 + 1800},
      {"Nepal Standard Time", "Asia/Katmandu", 5 * 3600 + 2700},
      {"UTC", "Etc/UTC", 0},
      {"UTC-02", "Etc/GMT+2", -2 * 3600},
      {"Line Islands Standard Time", "Pacific/Kiritimati", 14 * 3600},
      {"Dateline Standard Time", "Etc/GMT+12", -12 * 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windows);
    const auto iana = ov::tz::ianaForWindowsZone(c.windows);
    ASSERT_TRUE(iana.has_value());
    EXPECT_EQ(*iana, c.iana);
    EXPECT_EQ(ov::tz::windowsZoneForIana(c.iana), c.windows);
    const auto zone = db.find(*iana);
    ASSERT_NE(zone, nullptr) << "not in the zone database";
    EXPECT_EQ(zone->offsetAt(at(2025, 1, 15)), c.januaryOffset);
  }
  // Ids are compared without regard to case; anything else is no Windows id.
  EXPECT_EQ(ov::tz::ianaForWindowsZone("w. europe standard time"), "Europe/Berlin");
  for (const char* other : {"", "Europe/Berlin", "W. Europe Standard", "Central Europe"}) {
    EXPECT_FALSE(ov::tz::ianaForWindowsZone(other).has_value()) << other;
  }
  // A zone that is no main zone of a Windows id has none.
  EXPECT_FALSE(ov::tz::windowsZoneForIana("Asia/Almaty").has_value());
}

}  // namespace
