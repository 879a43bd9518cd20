// Google Calendar: single-event operations and the batch read, as a Google service account.
#pragma once

#include "platform/json/value.h"
#include "services/records.h"
#include "services/run_context.h"

namespace ov::services {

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
  const RunContext& ctx;
};

inline GCalendarService NewGCalendarService(const RunContext& ctx) { return GCalendarService(ctx); }

}  // namespace ov::services
