// The times of a Calendar event as the service reads them: "date" (YYYY-MM-DD) or "dateTime"
// (RFC 3339, the offset optional when a time zone is named), and the checks Google applies to an
// event's start and end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.h"
#include "platform/time/zone.h"

namespace ov::sandbox::google {

struct EventTime {
  bool allDay = false;
  bool hasOffset = false;    // a dateTime with "Z" or "+hh:mm"; always true for a date
  std::int64_t seconds = 0;  // since the epoch; local time when there is no offset
};

std::optional<EventTime> parseDate(std::string_view text);
std::optional<EventTime> parseDateTime(std::string_view text);

// Why an event's "start" and "end" are refused, with Google's message and reason; nothing when
// they are fine. A named "timeZone" must be one of `zones`.
struct TimeProblem {
  std::string message;
  std::string reason;
  std::string domain = "global";
};
std::optional<TimeProblem> checkEventTimes(const json::Value& event, const tz::ZoneDatabase& zones);

// Writes each "dateTime" of a checked event as Google answers it: the instant in the event's
// "timeZone" (else in the calendar's zone, `calendarZone`), with that zone's offset at the
// instant ("2024-05-01T09:00:00+02:00", "Z" for UTC) and no fraction of a second.
void normalizeEventTimes(json::Value& event, const tz::ZoneDatabase& zones,
                         std::string_view calendarZone);

// "2024-05-01T09:00:00.000Z" for seconds since the epoch.
std::string rfc3339(std::int64_t seconds);

}  // namespace ov::sandbox::google
