// Google Calendar: single-event operations and the batch read, as a Google service account.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/json/value.h"
#include "platform/result.h"
#include "services/gcalendar_client.h"
#include "services/google_auth.h"
#include "services/records.h"
#include "services/run_context.h"

namespace ov::services {

// What `authenticate` hands to the operations: the Calendar client and the authorised client
// beneath it (the batch read sends through the latter directly).
struct CalendarClients {
  std::shared_ptr<CalendarClient> calendar;
  std::shared_ptr<GoogleAuthorizedClient> http;
};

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
  struct Start {
    const json::Object& data;
    CalendarClients clients;
    std::string calendar;
  };
  tl::expected<Start, EventResult> start(const json::Value& input);

  const RunContext& ctx;
};

// One entry per "attendees" element, holding only "email".
Result<json::Array> parseAttendees(const json::Value& attendees);

// The notification mode sent as "sendUpdates": "all", "none" or "externalonly".
std::string getSendUpdates(const json::Object& data);

inline GCalendarService NewGCalendarService(const RunContext& ctx) { return GCalendarService(ctx); }

}  // namespace ov::services
