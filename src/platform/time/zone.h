// Civil time and the IANA zone database: a zone read from its TZif file (the format of
// /usr/share/zoneinfo), the UTC offset it has at an instant, and the instant a wall-clock time of
// the zone stands for. Our own reader rather than the C library's, whose zone is a process-wide
// setting that threads cannot use side by side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ov::tz {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t year, int month, int day);
struct CivilDate {
  std::int64_t year;
  int month, day;
};
CivilDate civilFromDays(std::int64_t days);

// "2024-05-01T09:00:00" for seconds since the epoch (in whatever reckoning they are counted).
std::string formatLocal(std::int64_t seconds);
// "+02:00", "-09:30"; "Z" for zero when `zeroAsZ`.
std::string formatOffset(int offsetSeconds, bool zeroAsZ);

// The rule of a POSIX TZ string ("CET-1CEST,M3.5.0,M10.5.0/3"), which a TZif file gives for the
// times after its last transition.
struct PosixRule {
  int stdOffset = 0;  // seconds east of UTC
  bool hasDst = false;
  int dstOffset = 0;
  struct Date {
    char kind = 'M';  // 'M' month.week.day, 'J' julian day 1-365 without Feb 29, 'N' day 0-365
    int month = 0, week = 0, weekday = 0, day = 0;
    int time = 7200;  // seconds after local midnight, may be negative or beyond a day
  } start, end;
};
std::optional<PosixRule> parsePosixRule(std::string_view text);

class Zone {
 public:
  // A zone from the bytes of its TZif file (version 1 to 4).
  static Result<Zone> fromTzif(std::string_view bytes);
  // A zone of a fixed offset.
  static Zone fixed(int offsetSeconds);

  // Seconds east of UTC at the instant `utc`.
  int offsetAt(std::int64_t utc) const;
  // The instant of a wall-clock time of the zone (seconds since the epoch counted as if local
  // time were UTC). A time that occurs twice takes its first occurrence; one that a clock change
  // skips is read with the offset before the change, so it lands after the gap.
  std::int64_t toUtc(std::int64_t local) const;

 private:
  std::vector<std::int64_t> transitions_;  // UTC instants, ascending
  std::vector<int> offsets_;               // the offset from each transition on
  int initialOffset_ = 0;                  // before the first transition
  std::optional<PosixRule> rule_;          // after the last one
};

// Whether `name` can be a zone name: ASCII letters, digits, "_", "-", "+" and "/" between
// non-empty parts, none of them "." or ".." (so no name reaches outside the database).
bool isZoneName(std::string_view name);

// The zones of a database folder, read on first use and kept. Safe to use from several threads.
class ZoneDatabase {
 public:
  explicit ZoneDatabase(std::filesystem::path root = "/usr/share/zoneinfo");
  // The zone, or null when the name is none of the database's.
  std::shared_ptr<const Zone> find(std::string_view name) const;

 private:
  std::filesystem::path root_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<const Zone>, std::less<>> cache_;
};

}  // namespace ov::tz
