// The times of a Calendar event as the service reads them: "date" (YYYY-MM-DD) or "dateTime"
// (RFC 3339, the offset optional when a time zone is named), and the checks Google applies to an
// event's start and end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace ov::sandbox::google {

struct EventTime {
  bool allDay = false;
  bool hasOffset = false;    // a dateTime with "Z" or "+hh:mm"; always true for a date
  std::int64_t seconds = 0;  // since the epoch; local time when there is no offset
};

std::optional<EventTime> parseDate(std::string_view text);
std::optional<EventTime> parseDateTime(std::string_view text);

// Why an event's "start" and "end" are refused, with Google's message and reason; nothing when
// they are fine.
struct TimeProblem {
  std::string message;
  std::string reason;
};
std::optional<TimeProblem> checkEventTimes(const json::Value& event);

// "2024-05-01T09:00:00.000Z" for seconds since the epoch.
std::string rfc3339(std::int64_t seconds);

}  // namespace ov::sandbox::google
