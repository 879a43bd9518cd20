/*
 * Turns event operations into HTTP requests under one base address and reads the answers back as
 * event records. Each operation builds its address with `eventsUrl` and hands it to `call`, which
 * normalizes and serializes the event if there is one, sends the request and turns a status
 * outside 200 to 299 into an error. The operations that return an event pass the answer text
 * through `decodeEvent`, while `remove` drops it. Nothing is kept between requests beyond the base
 * address and the shared client.
 */
#include "services/gcalendar_client.h"

#include <utility>

#include "platform/http/encoding.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "services/gcalendar_event.h"

namespace ov::services {

// The added path brings its own leading slash, so `apiBase` should not end in one; its trailing
// slash lets `eventsUrl` append "calendars/" directly.
CalendarClient::CalendarClient(std::string_view apiBase,
                               std::shared_ptr<GoogleAuthorizedClient> http)
    : base_(std::string(apiBase) + "/calendar/v3/"), http_(std::move(http)) {}

std::string CalendarClient::eventsUrl(std::string_view calendarId, std::string_view eventId,
                                      std::string_view sendUpdates) const {
  std::string url = base_ + "calendars/" + http::urlEncode(calendarId) + "/events";
  // An empty id addresses the whole collection, which is where `insert` posts; "abc" gives
  // ".../events/abc".
  if (!eventId.empty()) url += "/" + http::urlEncode(eventId);
  // Query members in name order, as the standard client writes them.
  url += "?alt=json&prettyPrint=false";
  // An empty mode leaves the parameter out altogether, as `get` needs.
  if (!sendUpdates.empty()) url += "&sendUpdates=" + http::queryEscape(sendUpdates);
  return url;
}

Result<std::string> CalendarClient::call(std::string method, std::string url,
                                         const json::Value* body) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  // A null body sends neither content nor a Content-Type. When there is an event, a failure to
  // normalize or serialize it returns before anything is sent.
  if (body) {
    auto normalized = normalizeEvent(*body);
    if (!normalized) return tl::unexpected(normalized.error());
    auto text = json::toString(*normalized);
    if (!text) return tl::unexpected(text.error());
    request.body = std::move(*text);
    request.headers.push_back({"Content-Type", "application/json"});
  }
  auto response = http_->send(std::move(request));
  if (!response) return tl::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    return fail(googleApiErrorText(response->status, response->body), response->status);
  }
  // The body is a member of `response`, so without the explicit move the whole text would be
  // copied.
  return std::move(response->body);
}

Result<json::Value> CalendarClient::insert(std::string_view calendarId, const json::Value& event,
                                           std::string_view sendUpdates) {
  auto body = call("POST", eventsUrl(calendarId, "", sendUpdates), &event);
  if (!body) return tl::unexpected(body.error());
  return decodeEvent(*body);
}

Result<json::Value> CalendarClient::get(std::string_view calendarId, std::string_view eventId) {
  auto body = call("GET", eventsUrl(calendarId, eventId, ""), nullptr);
  if (!body) return tl::unexpected(body.error());
  return decodeEvent(*body);
}

Result<json::Value> CalendarClient::update(std::string_view calendarId, std::string_view eventId,
                                           const json::Value& event,
                                           std::string_view sendUpdates) {
  // PUT replaces the stored event as a whole, so `event` must also hold the fields that are meant
  // to stay as they are.
  auto body = call("PUT", eventsUrl(calendarId, eventId, sendUpdates), &event);
  if (!body) return tl::unexpected(body.error());
  return decodeEvent(*body);
}

Result<void> CalendarClient::remove(std::string_view calendarId, std::string_view eventId,
                                    std::string_view sendUpdates) {
  // Only success matters here: the answer is not decoded, so an empty body is fine.
  auto body = call("DELETE", eventsUrl(calendarId, eventId, sendUpdates), nullptr);
  if (!body) return tl::unexpected(body.error());
  return {};
}

std::string googleApiErrorText(long status, std::string_view body) {
  const std::string code = std::to_string(status);
  auto parsed = json::parse(body);
  // A body that is not JSON leaves this null and ends in the raw-body text at the bottom.
  const json::Value* error = parsed ? parsed->find("error") : nullptr;
  if (error && error->isObject()) {
    std::string text = "googleapi: Error " + code + ":";
    if (const json::Value* m = error->find("message"); m && m->isString()) {
      text += " " + m->asString();
    }
    // The first detail's reason names the fault in a word ("notFound", "forbidden").
    const json::Value* errors = error->find("errors");
    if (errors && errors->isArray() && !errors->asArray().empty()) {
      const json::Value* reason = errors->asArray().front().find("reason");
      if (reason && reason->isString() && !reason->asString().empty()) {
        text += ", " + reason->asString();
      }
    }
    return text;
  }
  return "googleapi: got HTTP response code " + code + " with body: " + std::string(body);
}

}  // namespace ov::services
