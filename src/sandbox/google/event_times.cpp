#include "sandbox/google/event_times.h"

#include <ctime>
#include <memory>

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
  const char* name = "";  // "start" or "end"
  std::optional<EventTime> time;
  bool present = false;
  bool zoneMissing = false;  // a dateTime without offset and without a zone
  bool zoneUnknown = false;  // a named zone the database lacks
  std::shared_ptr<const tz::Zone> zone;
};

std::string zoneName(const json::Value& object) {
  const json::Value* zone = object.find("timeZone");
  return zone != nullptr && zone->isString() ? zone->asString() : std::string();
}

Side readSide(const json::Value& event, const char* name, const tz::ZoneDatabase& zones) {
  Side side;
  side.name = name;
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
  }
  const std::string named = zoneName(*object);
  if (!named.empty()) {
    side.zone = zones.find(named);
    side.zoneUnknown = side.zone == nullptr;
  }
  if (side.time && !side.time->allDay && !side.time->hasOffset) {
    if (named.empty()) {
      side.zoneMissing = true;
    } else if (side.zone) {
      side.time->seconds = side.zone->toUtc(side.time->seconds);
      side.time->hasOffset = true;
    }
  }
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

std::optional<TimeProblem> checkEventTimes(const json::Value& event,
                                           const tz::ZoneDatabase& zones) {
  const Side start = readSide(event, "start", zones);
  const Side end = readSide(event, "end", zones);
  for (const Side* side : {&start, &end}) {
    if (!side->present)
      return TimeProblem{std::string("Missing ") + side->name + " time.", "required"};
    if (!side->time) return TimeProblem{std::string("Invalid ") + side->name + " time.", "invalid"};
    if (side->zoneUnknown) {
      return TimeProblem{std::string("Invalid time zone definition for ") + side->name + " time.",
                         "invalid"};
    }
    if (side->zoneMissing) {
      return TimeProblem{std::string("Missing time zone definition for ") + side->name + " time.",
                         "required"};
    }
  }
  if (start.time->allDay != end.time->allDay) {
    return TimeProblem{"Start and end times must either both be date or both be dateTime.",
                       "invalid"};
  }
  // Every time is an instant now: a dateTime with its offset or its zone, a date as such.
  const bool empty = start.time->allDay ? end.time->seconds <= start.time->seconds
                                        : end.time->seconds < start.time->seconds;
  if (empty) return TimeProblem{"The specified time range is empty.", "timeRangeEmpty", "calendar"};
  return std::nullopt;
}

void normalizeEventTimes(json::Value& event, const tz::ZoneDatabase& zones,
                         std::string_view calendarZone) {
  for (const char* name : {"start", "end"}) {
    json::Value* object = event.find(name);
    if (object == nullptr || !object->isObject()) continue;
    const Side side = readSide(event, name, zones);
    if (!side.time || side.time->allDay || !side.time->hasOffset) continue;
    const std::string named = zoneName(*object);
    std::shared_ptr<const tz::Zone> zone = named.empty() ? zones.find(calendarZone) : side.zone;
    const int offset = zone ? zone->offsetAt(side.time->seconds) : 0;
    object->asObject()["dateTime"] =
        tz::formatLocal(side.time->seconds + offset) + tz::formatOffset(offset, true);
  }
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
