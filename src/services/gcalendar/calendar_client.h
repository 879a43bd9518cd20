// The Calendar v3 REST client: events.insert, get, update and delete. Each request is first
// built as a value, then sent through the service account's authorised client; answers are read
// into the event record.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "services/auth/bearer_client.h"

namespace ov::services {

// "/calendar/v3/calendars/<calendar>/events[/<event>]", each identifier one encoded path segment;
// an empty `eventId` names the collection. The batch read embeds the same paths.
std::string eventsPath(std::string_view calendarId, std::string_view eventId = {});

// The requests, unsent. `apiBase` is the Google APIs origin. Insert cleans the event first
// (members outside the published resource dropped, empty ones left out), which fails only for a
// member of the wrong type. Update sends the event as it is given, since Google resets whatever
// the whole event it is sent leaves out, and carries "If-Match" with the event's "etag" when it
// has one (and one that a header can carry), so that an edit made since the event was read is
// refused with 412 rather than overwritten.
Result<http::Request> eventsInsertRequest(std::string_view apiBase, std::string_view calendarId,
                                          const json::Value& event, std::string_view sendUpdates);
http::Request eventsGetRequest(std::string_view apiBase, std::string_view calendarId,
                               std::string_view eventId);
Result<http::Request> eventsUpdateRequest(std::string_view apiBase, std::string_view calendarId,
                                          std::string_view eventId, const json::Value& event,
                                          std::string_view sendUpdates);
http::Request eventsDeleteRequest(std::string_view apiBase, std::string_view calendarId,
                                  std::string_view eventId, std::string_view sendUpdates);

class CalendarClient {
 public:
  CalendarClient(std::string apiBase, std::shared_ptr<BearerClient> http);

  Result<json::Value> insert(std::string_view calendarId, const json::Value& event,
                             std::string_view sendUpdates);
  Result<json::Value> get(std::string_view calendarId, std::string_view eventId);
  // The same request as get, with the same checks, but the event as the service sent it: what an
  // update is to send back (decodeEventAsSent).
  Result<json::Value> getAsSent(std::string_view calendarId, std::string_view eventId);
  // The answer is read into the event record. A refused precondition keeps 412 in Error::status.
  Result<json::Value> update(std::string_view calendarId, std::string_view eventId,
                             const json::Value& event, std::string_view sendUpdates);
  // An error answer of the service keeps its HTTP status in Error::status.
  Result<void> remove(std::string_view calendarId, std::string_view eventId,
                      std::string_view sendUpdates);

 private:
  // Sends and keeps the body of a 2xx answer; any other status becomes Google's error text.
  Result<std::string> send(Result<http::Request> request);

  std::string apiBase_;
  std::shared_ptr<BearerClient> http_;
};

}  // namespace ov::services
