// Google Calendar: single-event operations and the batch read, as a Google service account.
// The operations are all this header shows; what they share lives in operations.h.
#pragma once

#include "platform/json/value.h"
#include "platform/result.h"
#include "services/records.h"
#include "services/run_context.h"

namespace ov::services {

struct CalendarClients;
struct CalendarStart;

class GCalendarService {
 public:
  explicit GCalendarService(const RunContext& ctx) : ctx(ctx) {}

  EventResult CreateEvent(const json::Value& data);
  EventResult ModifyEvent(const json::Value& data);
  EventResult DeleteEvent(const json::Value& data);
  EventResult GetEvent(const json::Value& data);
  // An EventResult on its failure paths, a BatchGetEventResult once the batch answer was read.
  ResultRecord BatchGetEvents(const json::Value& data);

 private:
  // Reads the key file named by the data and builds the clients; sends nothing.
  Result<CalendarClients> authenticate(const json::Object& data);

  // The start every operation shares: the data must be an object, and authorisation comes
  // before any other key is read. On failure, the record to print.
  tl::expected<CalendarStart, EventResult> start(const json::Value& input);

  const RunContext& ctx;
};

inline GCalendarService NewGCalendarService(const RunContext& ctx) {
  return GCalendarService(ctx);
}

}  // namespace ov::services
