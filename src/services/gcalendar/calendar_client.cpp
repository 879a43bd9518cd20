#include "services/gcalendar/calendar_client.h"

#include <utility>

#include "platform/http/encoding.h"
#include "platform/json/writer.h"
#include "services/gcalendar/event_record.h"
#include "services/google/error_text.h"

namespace ov::services {
namespace {

std::string eventsUrl(std::string_view apiBase, std::string_view calendarId,
                      std::string_view eventId, std::string_view sendUpdates) {
  std::string url = std::string(apiBase) + eventsPath(calendarId, eventId);
  // Query members in name order, as the standard client writes them.
  url += "?alt=json&prettyPrint=false";
  if (!sendUpdates.empty()) url += "&sendUpdates=" + http::queryEscape(sendUpdates);
  return url;
}

http::Request request(std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

Result<http::Request> withJson(http::Request r, const json::Value& body) {
  auto text = json::toString(body);
  if (!text) return tl::unexpected(text.error());
  r.body = std::move(*text);
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

Result<http::Request> withEvent(http::Request r, const json::Value& event) {
  auto cleaned = normalizeEvent(event);
  if (!cleaned) return tl::unexpected(cleaned.error());
  return withJson(std::move(r), *cleaned);
}

// The event's "etag", when it holds one that a header line can carry: a value with a line break
// or another control byte in it would end the header early and start one of the service's
// choosing.
std::string_view ifMatchOf(const json::Value& event) {
  const json::Value* etag = event.find("etag");
  if (etag == nullptr || !etag->isString()) return {};
  const std::string& value = etag->asString();
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return {};
  }
  return value;
}

}  // namespace

std::string eventsPath(std::string_view calendarId, std::string_view eventId) {
  std::string path = "/calendar/v3/calendars/" + http::urlEncode(calendarId) + "/events";
  if (!eventId.empty()) path += "/" + http::urlEncode(eventId);
  return path;
}

Result<http::Request> eventsInsertRequest(std::string_view apiBase, std::string_view calendarId,
                                          const json::Value& event, std::string_view sendUpdates) {
  return withEvent(request("POST", eventsUrl(apiBase, calendarId, "", sendUpdates)), event);
}

http::Request eventsGetRequest(std::string_view apiBase, std::string_view calendarId,
                               std::string_view eventId) {
  return request("GET", eventsUrl(apiBase, calendarId, eventId, ""));
}

Result<http::Request> eventsUpdateRequest(std::string_view apiBase, std::string_view calendarId,
                                          std::string_view eventId, const json::Value& event,
                                          std::string_view sendUpdates) {
  auto r = withJson(request("PUT", eventsUrl(apiBase, calendarId, eventId, sendUpdates)), event);
  if (!r) return r;
  if (const auto etag = ifMatchOf(event); !etag.empty()) {
    r->headers.push_back({"If-Match", std::string(etag)});
  }
  return r;
}

http::Request eventsDeleteRequest(std::string_view apiBase, std::string_view calendarId,
                                  std::string_view eventId, std::string_view sendUpdates) {
  return request("DELETE", eventsUrl(apiBase, calendarId, eventId, sendUpdates));
}

CalendarClient::CalendarClient(std::string apiBase, std::shared_ptr<BearerClient> http)
    : apiBase_(std::move(apiBase)), http_(std::move(http)) {}

Result<std::string> CalendarClient::send(Result<http::Request> request) {
  if (!request) return tl::unexpected(request.error());
  auto response = http_->send(std::move(*request));
  if (!response) return tl::unexpected(std::move(response.error()));
  if (!http::isSuccess(response->status)) {
    return fail(googleApiErrorText(response->status, std::move(response->body)), response->status);
  }
  return std::move(response->body);
}

Result<json::Value> CalendarClient::insert(std::string_view calendarId, const json::Value& event,
                                           std::string_view sendUpdates) {
  auto body = send(eventsInsertRequest(apiBase_, calendarId, event, sendUpdates));
  if (!body) return tl::unexpected(std::move(body.error()));
  return decodeEvent(*body);
}

Result<json::Value> CalendarClient::get(std::string_view calendarId, std::string_view eventId) {
  auto body = send(eventsGetRequest(apiBase_, calendarId, eventId));
  if (!body) return tl::unexpected(std::move(body.error()));
  return decodeEvent(*body);
}

Result<json::Value> CalendarClient::getAsSent(std::string_view calendarId,
                                              std::string_view eventId) {
  auto body = send(eventsGetRequest(apiBase_, calendarId, eventId));
  if (!body) return tl::unexpected(body.error());
  return decodeEventAsSent(*body);
}

Result<json::Value> CalendarClient::update(std::string_view calendarId, std::string_view eventId,
                                           const json::Value& event, std::string_view sendUpdates) {
  auto body = send(eventsUpdateRequest(apiBase_, calendarId, eventId, event, sendUpdates));
  if (!body) return tl::unexpected(std::move(body.error()));
  return decodeEvent(*body);
}

Result<void> CalendarClient::remove(std::string_view calendarId, std::string_view eventId,
                                    std::string_view sendUpdates) {
  auto body = send(eventsDeleteRequest(apiBase_, calendarId, eventId, sendUpdates));
  if (!body) return tl::unexpected(std::move(body.error()));
  return {};
}

}  // namespace ov::services
