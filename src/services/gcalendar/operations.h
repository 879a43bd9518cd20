// What the Calendar operations share: the clients `authenticate` hands over, the common start,
// the attendee list and the notification mode.
#pragma once

#include <memory>
#include <string>

#include "platform/json/value.h"
#include "platform/result.h"
#include "services/auth/bearer_client.h"
#include "services/gcalendar/calendar_client.h"

namespace ov::services {

// The Calendar client and the authorised client beneath it (the batch read sends through the
// latter directly).
struct CalendarClients {
  std::shared_ptr<CalendarClient> calendar;
  std::shared_ptr<BearerClient> http;
};

struct CalendarStart {
  const json::Object& data;
  CalendarClients clients;
  std::string calendar;  // "calendarId", or "primary"
};

// One entry per "attendees" element, holding only "email".
Result<json::Array> parseAttendees(const json::Value& attendees);

// The notification mode sent as "sendUpdates": "all", "none" or "externalonly".
std::string getSendUpdates(const json::Object& data);

}  // namespace ov::services
