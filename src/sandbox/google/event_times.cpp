#include "sandbox/google/event_times.h"

#include <ctime>

namespace ov::sandbox::google {
namespace {

std::optional<int> number(std::string_view s, std::size_t pos, std::size_t count) {
  if (pos + count > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

bool isLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> datePart(std::string_view s) {
  const auto y = number(s, 0, 4);
  const auto m = number(s, 5, 2);
  const auto d = number(s, 8, 2);
  if (!y || !m || !d || s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (*m < 1 || *m > 12 || *d < 1 || *d > daysInMonth(*y, *m)) return std::nullopt;
  return daysFromCivil(*y, *m, *d) * 86400;
}

struct Side {
  const char* name;  // "start" or "end"
  std::optional<EventTime> time;
  bool present = false;
  bool valid = false;
};

Side readSide(const json::Value& event, const char* name) {
  Side side{name, std::nullopt};
  const json::Value* object = event.find(name);
  if (object == nullptr || !object->isObject()) return side;
  const json::Value* date = object->find("date");
  const json::Value* dateTime = object->find("dateTime");
  if (date != nullptr && date->isString()) {
    side.present = true;
    side.time = parseDate(date->asString());
  } else if (dateTime != nullptr && dateTime->isString()) {
    side.present = true;
    side.time = parseDateTime(dateTime->asString());
    const json::Value* zone = object->find("timeZone");
    const bool named = zone != nullptr && zone->isString() && !zone->asString().empty();
    if (side.time && !side.time->hasOffset && !named) {
      side.valid = false;
      return side;
    }
  }
  side.valid = side.time.has_value();
  return side;
}

}  // namespace

std::optional<EventTime> parseDate(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  const auto seconds = datePart(text);
  if (!seconds) return std::nullopt;
  return EventTime{true, true, *seconds};
}

std::optional<EventTime> parseDateTime(std::string_view s) {
  const auto day = datePart(s);
  if (!day || s.size() < 19 || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const auto h = number(s, 11, 2);
  const auto mi = number(s, 14, 2);
  const auto sec = number(s, 17, 2);
  if (!h || !mi || !sec || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  EventTime t{false, false, *day + *h * 3600 + *mi * 60 + *sec};
  if (pos == s.size()) return t;
  if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    t.hasOffset = true;
    return t;
  }
  if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
    const auto oh = number(s, pos + 1, 2);
    const auto om = number(s, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    const std::int64_t offset = *oh * 3600 + *om * 60;
    t.seconds += s[pos] == '+' ? -offset : offset;
    t.hasOffset = true;
    return t;
  }
  return std::nullopt;
}

std::optional<TimeProblem> checkEventTimes(const json::Value& event) {
  const Side start = readSide(event, "start");
  const Side end = readSide(event, "end");
  for (const Side* side : {&start, &end}) {
    if (!side->present)
      return TimeProblem{std::string("Missing ") + side->name + " time.", "required"};
    if (!side->time) return TimeProblem{std::string("Invalid ") + side->name + " time.", "invalid"};
    if (!side->valid) {
      return TimeProblem{std::string("Missing time zone definition for ") + side->name + " time.",
                         "required"};
    }
  }
  if (start.time->allDay != end.time->allDay) {
    return TimeProblem{"Start and end times must either both be date or both be dateTime.",
                       "invalid"};
  }
  // Local times are only compared with local times; a zone database is beyond the sandbox.
  const bool comparable = start.time->hasOffset == end.time->hasOffset;
  const bool empty = start.time->allDay ? end.time->seconds <= start.time->seconds
                                        : end.time->seconds < start.time->seconds;
  if (comparable && empty)
    return TimeProblem{"The specified time range is empty.", "timeRangeEmpty"};
  return std::nullopt;
}

std::string rfc3339(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

}  // namespace ov::sandbox::google
