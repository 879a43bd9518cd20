#include "platform/time/zone.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "platform/fs/file.h"

namespace ov::tz {
namespace {

constexpr std::size_t kMaxTzifBytes = 1 << 20;
constexpr std::int64_t kDay = 86400;

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

bool isLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Big-endian integers of a TZif file.
std::int64_t be(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

// ---- POSIX TZ strings ----

struct Cursor {
  std::string_view s;
  std::size_t pos = 0;
  bool done() const { return pos >= s.size(); }
  char peek() const { return done() ? '\0' : s[pos]; }
};

bool zoneAbbreviation(Cursor& c) {
  if (c.peek() == '<') {
    const std::size_t close = c.s.find('>', c.pos);
    if (close == std::string_view::npos || close - c.pos < 4) return false;
    c.pos = close + 1;
    return true;
  }
  const std::size_t start = c.pos;
  while (!c.done() &&
         ((c.peek() >= 'A' && c.peek() <= 'Z') || (c.peek() >= 'a' && c.peek() <= 'z')))
    ++c.pos;
  return c.pos - start >= 3;
}

std::optional<int> number(Cursor& c, int max) {
  const std::size_t start = c.pos;
  int v = 0;
  while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
    v = v * 10 + (c.peek() - '0');
    if (v > max) return std::nullopt;
    ++c.pos;
  }
  if (c.pos == start) return std::nullopt;
  return v;
}

// [+-]hh[:mm[:ss]] as seconds; `maxHours` 24 for offsets, 167 for rule times.
std::optional<int> clockTime(Cursor& c, int maxHours) {
  int sign = 1;
  if (c.peek() == '+' || c.peek() == '-') {
    sign = c.peek() == '-' ? -1 : 1;
    ++c.pos;
  }
  const auto h = number(c, maxHours);
  if (!h) return std::nullopt;
  int seconds = *h * 3600;
  for (const int unit : {60, 1}) {
    if (c.peek() != ':') break;
    ++c.pos;
    const auto part = number(c, 59);
    if (!part) return std::nullopt;
    seconds += *part * unit;
  }
  return sign * seconds;
}

std::optional<PosixRule::Date> ruleDate(Cursor& c) {
  PosixRule::Date d;
  if (c.peek() == 'M') {
    ++c.pos;
    const auto m = number(c, 12);
    if (!m || *m < 1 || c.peek() != '.') return std::nullopt;
    ++c.pos;
    const auto w = number(c, 5);
    if (!w || *w < 1 || c.peek() != '.') return std::nullopt;
    ++c.pos;
    const auto wd = number(c, 6);
    if (!wd) return std::nullopt;
    d.kind = 'M';
    d.month = *m;
    d.week = *w;
    d.weekday = *wd;
  } else if (c.peek() == 'J') {
    ++c.pos;
    const auto n = number(c, 365);
    if (!n || *n < 1) return std::nullopt;
    d.kind = 'J';
    d.day = *n;
  } else {
    const auto n = number(c, 365);
    if (!n) return std::nullopt;
    d.kind = 'N';
    d.day = *n;
  }
  if (c.peek() == '/') {
    ++c.pos;
    const auto t = clockTime(c, 167);
    if (!t) return std::nullopt;
    d.time = *t;
  }
  return d;
}

// The local (standard-or-daylight, as the rule counts it) midnight-relative instant of a rule
// date in `year`, as days since the epoch plus seconds.
std::int64_t ruleLocalSeconds(const PosixRule::Date& d, std::int64_t year) {
  std::int64_t days = 0;
  if (d.kind == 'M') {
    const std::int64_t first = daysFromCivil(year, d.month, 1);
    // 1970-01-01 was a Thursday (weekday 4).
    const int firstWeekday = static_cast<int>(((first % 7) + 7 + 4) % 7);
    int day = 1 + (d.weekday - firstWeekday + 7) % 7 + (d.week - 1) * 7;
    if (d.week == 5) {
      while (day > daysInMonth(year, d.month)) day -= 7;
    }
    days = daysFromCivil(year, d.month, day);
  } else if (d.kind == 'J') {
    int n = d.day;  // 1..365, February 29 never counted
    days = daysFromCivil(year, 1, 1) + n - 1;
    if (isLeap(year) && n >= 60) ++days;
  } else {
    days = daysFromCivil(year, 1, 1) + d.day;
  }
  return days * kDay + d.time;
}

int ruleOffsetAt(const PosixRule& rule, std::int64_t utc) {
  if (!rule.hasDst) return rule.stdOffset;
  const std::int64_t year = civilFromDays(floorDiv(utc + rule.stdOffset, kDay)).year;
  // Daylight time starts at a time given in standard time and ends at one given in daylight
  // time; where the start comes later in the year than the end (the southern hemisphere),
  // daylight time spans the new year.
  const std::int64_t start = ruleLocalSeconds(rule.start, year) - rule.stdOffset;
  const std::int64_t end = ruleLocalSeconds(rule.end, year) - rule.dstOffset;
  const bool inDst = start < end ? (utc >= start && utc < end) : !(utc >= end && utc < start);
  return inDst ? rule.dstOffset : rule.stdOffset;
}

}  // namespace

std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::string formatLocal(std::int64_t seconds) {
  const std::int64_t days = floorDiv(seconds, kDay);
  const std::int64_t rest = seconds - days * kDay;
  const CivilDate date = civilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return buf;
}

std::string formatOffset(int offset, bool zeroAsZ) {
  if (offset == 0 && zeroAsZ) return "Z";
  const char sign = offset < 0 ? '-' : '+';
  const int a = offset < 0 ? -offset : offset;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600 % 100, a / 60 % 60);
  return buf;
}

std::optional<PosixRule> parsePosixRule(std::string_view text) {
  Cursor c{text};
  PosixRule rule;
  if (!zoneAbbreviation(c)) return std::nullopt;
  const auto std = clockTime(c, 24);
  if (!std) return std::nullopt;
  rule.stdOffset = -*std;  // POSIX counts west of Greenwich as positive
  if (c.done()) return rule;
  if (!zoneAbbreviation(c)) return std::nullopt;
  rule.hasDst = true;
  rule.dstOffset = rule.stdOffset + 3600;
  if (c.peek() != ',' && !c.done()) {
    const auto dst = clockTime(c, 24);
    if (!dst) return std::nullopt;
    rule.dstOffset = -*dst;
  }
  // Without dates the rule is the United States' of 2007.
  rule.start = PosixRule::Date{'M', 3, 2, 0, 0, 7200};
  rule.end = PosixRule::Date{'M', 11, 1, 0, 0, 7200};
  if (c.done()) return rule;
  if (c.peek() != ',') return std::nullopt;
  ++c.pos;
  const auto start = ruleDate(c);
  if (!start || c.peek() != ',') return std::nullopt;
  ++c.pos;
  const auto end = ruleDate(c);
  if (!end || !c.done()) return std::nullopt;
  rule.start = *start;
  rule.end = *end;
  return rule;
}

Result<Zone> Zone::fromTzif(std::string_view bytes) {
  constexpr std::size_t kHeader = 44;
  const auto header = [&](std::size_t at, std::int64_t counts[6]) -> bool {
    if (bytes.size() < at + kHeader || bytes.substr(at, 4) != "TZif") return false;
    for (int i = 0; i < 6; ++i) {
      counts[i] = be(bytes, at + 20 + static_cast<std::size_t>(i) * 4, 4);
      if (counts[i] < 0 || counts[i] > 100000) return false;
    }
    return true;
  };
  // counts: isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  std::int64_t counts[6];
  if (!header(0, counts)) return fail("not a TZif file");
  const char version = bytes[4];
  const auto blockSize = [&](const std::int64_t n[6], std::size_t timeSize) {
    return static_cast<std::size_t>(n[3]) * timeSize + static_cast<std::size_t>(n[3]) +
           static_cast<std::size_t>(n[4]) * 6 + static_cast<std::size_t>(n[5]) +
           static_cast<std::size_t>(n[2]) * (timeSize + 4) + static_cast<std::size_t>(n[1]) +
           static_cast<std::size_t>(n[0]);
  };
  std::size_t at = kHeader;
  std::size_t timeSize = 4;
  if (version >= '2') {
    at += blockSize(counts, 4);
    if (!header(at, counts)) return fail("the TZif file's second header is missing");
    at += kHeader;
    timeSize = 8;
  }
  if (bytes.size() < at + blockSize(counts, timeSize)) return fail("the TZif file is cut short");
  const auto timecnt = static_cast<std::size_t>(counts[3]);
  const auto typecnt = static_cast<std::size_t>(counts[4]);
  if (typecnt == 0) return fail("the TZif file has no local time type");
  Zone zone;
  std::vector<std::size_t> typeOf(timecnt);
  for (std::size_t i = 0; i < timecnt; ++i) {
    zone.transitions_.push_back(be(bytes, at + i * timeSize, timeSize));
    if (i > 0 && zone.transitions_[i] <= zone.transitions_[i - 1])
      return fail("the TZif file's transitions are out of order");
  }
  at += timecnt * timeSize;
  for (std::size_t i = 0; i < timecnt; ++i) {
    typeOf[i] = static_cast<unsigned char>(bytes[at + i]);
    if (typeOf[i] >= typecnt) return fail("the TZif file names a type it lacks");
  }
  at += timecnt;
  std::vector<int> typeOffsets(typecnt);
  for (std::size_t i = 0; i < typecnt; ++i) {
    const std::int64_t off = be(bytes, at + i * 6, 4);
    if (off < -25 * 3600 || off > 26 * 3600)
      return fail("the TZif file has an offset out of range");
    typeOffsets[i] = static_cast<int>(off);
  }
  at += typecnt * 6;
  for (std::size_t i = 0; i < timecnt; ++i) zone.offsets_.push_back(typeOffsets[typeOf[i]]);
  zone.initialOffset_ = typeOffsets[0];
  at += static_cast<std::size_t>(counts[5]) + static_cast<std::size_t>(counts[2]) * (timeSize + 4) +
        static_cast<std::size_t>(counts[1]) + static_cast<std::size_t>(counts[0]);
  if (version >= '2' && at < bytes.size() && bytes[at] == '\n') {
    const std::size_t close = bytes.find('\n', at + 1);
    if (close != std::string_view::npos && close > at + 1) {
      zone.rule_ = parsePosixRule(bytes.substr(at + 1, close - at - 1));
      if (!zone.rule_) return fail("the TZif file's rule is not a POSIX TZ string");
    }
  }
  return zone;
}

Zone Zone::fixed(int offsetSeconds) {
  Zone z;
  z.initialOffset_ = offsetSeconds;
  return z;
}

int Zone::offsetAt(std::int64_t utc) const {
  if (transitions_.empty() || utc < transitions_.front()) {
    if (transitions_.empty() && rule_) return ruleOffsetAt(*rule_, utc);
    return initialOffset_;
  }
  if (utc >= transitions_.back() && rule_) return ruleOffsetAt(*rule_, utc);
  const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), utc);
  return offsets_[static_cast<std::size_t>(it - transitions_.begin()) - 1];
}

std::int64_t Zone::toUtc(std::int64_t local) const {
  // Every offset in force within a day of the time; a reading fits when the offset at its
  // instant is the one it was read with. The earliest fitting instant is the first occurrence.
  const int before = offsetAt(local - kDay);
  std::optional<std::int64_t> best;
  for (const int off : {before, offsetAt(local), offsetAt(local + kDay)}) {
    const std::int64_t utc = local - off;
    if (offsetAt(utc) == off && (!best || utc < *best)) best = utc;
  }
  return best ? *best : local - before;
}

bool isZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t partStart = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string_view part = name.substr(partStart, i - partStart);
      if (part.empty() || part == "." || part == "..") return false;
      partStart = i + 1;
      continue;
    }
    const char c = name[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '+' || c == '.';
    if (!ok) return false;
  }
  return true;
}

ZoneDatabase::ZoneDatabase(std::filesystem::path root) : root_(std::move(root)) {}

std::shared_ptr<const Zone> ZoneDatabase::find(std::string_view name) const {
  if (!isZoneName(name)) return nullptr;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = cache_.find(name); it != cache_.end()) return it->second;
  }
  // Only regular files are read: a name is client input and the folder holds nothing else a
  // zone could be.
  const std::filesystem::path path = root_ / std::string(name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  auto bytes = fs::readFile(path.string(), kMaxTzifBytes);
  if (!bytes) return nullptr;
  auto zone = Zone::fromTzif(*bytes);
  if (!zone) return nullptr;
  auto shared = std::make_shared<const Zone>(std::move(*zone));
  std::lock_guard lock(mutex_);
  // Misses are never kept, so the cache holds at most the database's own zones.
  return cache_.emplace(std::string(name), std::move(shared)).first->second;
}

}  // namespace ov::tz
