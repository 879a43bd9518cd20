#include "platform/time/zone.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using ov::tz::ZoneDatabase;

std::int64_t at(int y, int mo, int d, int h, int mi) {
  return ov::tz::daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60;
}

// Offsets and the instants of wall-clock times, against the system's zone database: summer and
// winter on both hemispheres, half-hour zones, years past the last transition a file lists (read
// from its rule), and the two clock changes of a year.
TEST(ZoneDatabase, OffsetsAndWallClockTimes) {
  ZoneDatabase db;
  const struct {
    const char* zone;
    std::int64_t local;
    int offset;  // at that wall-clock time
  } cases[] = {
      {"Europe/Madrid", at(2024, 5, 1, 9, 0), 7200},
      {"Europe/Madrid", at(2024, 1, 15, 9, 0), 3600},
      {"America/New_York", at(2024, 7, 1, 9, 0), -4 * 3600},
      {"America/New_York", at(2024, 12, 1, 9, 0), -5 * 3600},
      {"Australia/Sydney", at(2024, 1, 15, 9, 0), 11 * 3600},
      {"Australia/Sydney", at(2024, 7, 15, 9, 0), 10 * 3600},
      {"Asia/Kolkata", at(2024, 7, 15, 9, 0), 5 * 3600 + 1800},
      {"UTC", at(2024, 7, 15, 9, 0), 0},
      {"Europe/Berlin", at(2100, 7, 1, 12, 0), 7200},
      {"Europe/Berlin", at(2100, 12, 1, 12, 0), 3600},
      {"Australia/Sydney", at(2100, 1, 1, 12, 0), 11 * 3600},
      {"America/Sao_Paulo", at(2024, 1, 15, 9, 0), -3 * 3600},
  };
  for (const auto& c : cases) {
    const auto zone = db.find(c.zone);
    ASSERT_NE(zone, nullptr) << c.zone;
    const std::int64_t utc = zone->toUtc(c.local);
    EXPECT_EQ(c.local - utc, c.offset) << c.zone << " " << ov::tz::formatLocal(c.local);
    EXPECT_EQ(zone->offsetAt(utc), c.offset) << c.zone;
  }

  const auto berlin = db.find("Europe/Berlin");
  ASSERT_NE(berlin, nullptr);
  // 02:30 on the last Sunday of March does not exist: read with the winter offset it is 01:30Z,
  // which the clock shows as 03:30.
  const std::int64_t skipped = berlin->toUtc(at(2024, 3, 31, 2, 30));
  EXPECT_EQ(skipped, at(2024, 3, 31, 1, 30));
  EXPECT_EQ(ov::tz::formatLocal(skipped + berlin->offsetAt(skipped)), "2024-03-31T03:30:00");
  // 02:30 on the last Sunday of October comes twice: the first, still in summer time.
  EXPECT_EQ(berlin->toUtc(at(2024, 10, 27, 2, 30)), at(2024, 10, 27, 0, 30));
  // The change itself, to the second.
  EXPECT_EQ(berlin->offsetAt(at(2024, 10, 27, 1, 0) - 1), 7200);
  EXPECT_EQ(berlin->offsetAt(at(2024, 10, 27, 1, 0)), 3600);
}

TEST(ZoneDatabase, NamesOutsideTheDatabaseAreUnknown) {
  ZoneDatabase db;
  for (const char* name :
       {"", "Mars/Olympus", "Europe/Madrid ", "europe/madrid", "../../etc/passwd",
        "Europe/../../../etc/passwd", "/etc/localtime", "Europe//Madrid", "Europe", "zone.tab",
        "tzdata.zi", "Pacific Standard Time", "Europe/Madrid\n"}) {
    EXPECT_EQ(db.find(name), nullptr) << name;
  }
  EXPECT_NE(db.find("Etc/GMT-14"), nullptr);
  EXPECT_NE(db.find("America/Argentina/Buenos_Aires"), nullptr);
}

TEST(ZoneDatabase, ADatabaseOfItsOwnFolder) {
  // A file cut short or of another kind is no zone; a folder that lacks the name neither.
  const std::string dir = ::testing::TempDir() + "/zones-of-a-test";
  std::filesystem::create_directories(dir + "/Test");
  std::ifstream in("/usr/share/zoneinfo/Europe/Madrid", std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string bytes = whole.str();
  std::ofstream(dir + "/Test/Whole", std::ios::binary) << bytes;
  std::ofstream(dir + "/Test/Cut", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  std::ofstream(dir + "/Test/Text", std::ios::binary) << "TZ=Europe/Madrid\n";
  ZoneDatabase db(dir);
  EXPECT_NE(db.find("Test/Whole"), nullptr);
  EXPECT_EQ(db.find("Test/Cut"), nullptr);
  EXPECT_EQ(db.find("Test/Text"), nullptr);
  EXPECT_EQ(db.find("Europe/Madrid"), nullptr);
  std::filesystem::remove_all(dir);
}

TEST(PosixRule, ReadsTheFormsZoneFilesUse) {
  const auto cet = ov::tz::parsePosixRule("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(cet.has_value());
  EXPECT_EQ(cet->stdOffset, 3600);
  EXPECT_TRUE(cet->hasDst);
  EXPECT_EQ(cet->dstOffset, 7200);
  EXPECT_EQ(cet->end.time, 3 * 3600);
  const auto india = ov::tz::parsePosixRule("IST-5:30");
  ASSERT_TRUE(india.has_value());
  EXPECT_EQ(india->stdOffset, 5 * 3600 + 1800);
  EXPECT_FALSE(india->hasDst);
  const auto quoted = ov::tz::parsePosixRule("<-03>3");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->stdOffset, -3 * 3600);
  // Greenland's rule: times below zero.
  EXPECT_TRUE(ov::tz::parsePosixRule("<-02>2<-01>,M3.5.0/-1,M10.5.0/0").has_value());
  EXPECT_TRUE(ov::tz::parsePosixRule("EST5EDT").has_value());
  for (const char* bad : {"", "C-1", "CET", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0",
                          "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0",
                          "CET-1CEST,M3.5.0,M10.5.0/200", "<+03", "CET-1CEST,J0,J365"}) {
    EXPECT_FALSE(ov::tz::parsePosixRule(bad).has_value()) << bad;
  }
}

TEST(CivilTime, Formats) {
  EXPECT_EQ(ov::tz::formatLocal(at(2024, 2, 29, 23, 59) + 59), "2024-02-29T23:59:59");
  EXPECT_EQ(ov::tz::formatLocal(at(1969, 12, 31, 0, 0)), "1969-12-31T00:00:00");
  EXPECT_EQ(ov::tz::formatOffset(-(9 * 3600 + 1800), true), "-09:30");
  EXPECT_EQ(ov::tz::formatOffset(0, true), "Z");
  EXPECT_EQ(ov::tz::formatOffset(0, false), "+00:00");
  EXPECT_EQ(ov::tz::formatOffset(5 * 3600 + 2700, false), "+05:45");
  for (std::int64_t days : {-719468LL, -1LL, 0LL, 19844LL, 2932896LL}) {
    const auto d = ov::tz::civilFromDays(days);
    EXPECT_EQ(ov::tz::daysFromCivil(d.year, d.month, d.day), days);
  }
}

}  // namespace
