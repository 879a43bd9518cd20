// The Calendar v3 REST client: events.insert, get, update and delete over the authorised
// client. Answers are read into the event record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/json/value.h"
#include "platform/result.h"
#include "services/google_auth.h"

namespace ov::services {

class CalendarClient {
 public:
  // `apiBase` is the Google APIs host; the client adds "/calendar/v3/".
  CalendarClient(std::string_view apiBase, std::shared_ptr<GoogleAuthorizedClient> http);

  Result<json::Value> insert(std::string_view calendarId, const json::Value& event,
                             std::string_view sendUpdates);
  Result<json::Value> get(std::string_view calendarId, std::string_view eventId);
  Result<json::Value> update(std::string_view calendarId, std::string_view eventId,
                             const json::Value& event, std::string_view sendUpdates);
  // An error answer of the service keeps its HTTP status in Error::status.
  Result<void> remove(std::string_view calendarId, std::string_view eventId,
                      std::string_view sendUpdates);

 private:
  std::string eventsUrl(std::string_view calendarId, std::string_view eventId,
                        std::string_view sendUpdates) const;
  Result<std::string> call(std::string method, std::string url, const json::Value* body);

  std::string base_;
  std::shared_ptr<GoogleAuthorizedClient> http_;
};

// The text of an error answer of a Google API: its status with the service's own message
// ("googleapi: Error 404: Not Found, notFound"), or the raw body when it is not Google's error
// form.
std::string googleApiErrorText(long status, std::string_view body);

}  // namespace ov::services
