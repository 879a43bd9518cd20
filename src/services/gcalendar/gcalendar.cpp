#include "services/gcalendar/gcalendar.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/fs/file.h"
#include "platform/text/text.h"
#include "services/data_keys.h"
#include "services/gcalendar/operations.h"
#include "services/google/service_account.h"

namespace ov::services {
namespace {

constexpr std::string_view kInvalidData = "Invalid event data format";
constexpr std::string_view kKeyPathRequired =
    "jsonPrivateKeyPath is required and must be a non-empty string";
constexpr std::string_view kKeyFileUnreadable = "failed to read jsonPrivateKeyPath: ";
constexpr std::string_view kKeyFileInvalid = "unable to parse client secret file: ";
constexpr std::string_view kSummaryRequired = "summary is required and must be a non-empty string";
constexpr std::string_view kStartRequired = "start is required and must be a non-empty string";
constexpr std::string_view kEndRequired = "end is required and must be a non-empty string";
constexpr std::string_view kEventIdRequired = "eventID is required and must be a non-empty string";
constexpr std::string_view kAttendeesNotArray = "attendees must be an array of email strings";
constexpr std::string_view kAttendeeInvalid =
    "attendees must be an array of non-empty email strings";
constexpr std::string_view kInvalidStatus = "Invalid eventStatus value";
constexpr std::string_view kInvalidEventId =
    "eventID must be 5 to 1024 characters, each a lower-case letter a-v or a digit 0-9";
constexpr std::string_view kCreateFailed = "Unable to create event: ";
constexpr std::string_view kExistingUnreadable =
    "Unable to create event: an event with this eventID exists and could not be read: ";
constexpr std::string_view kGetFailed = "Unable to retrieve event: ";
constexpr std::string_view kUpdateFailed = "Unable to update event: ";
constexpr std::string_view kDeleteFailed = "Unable to delete event: ";
constexpr std::string_view kCreated = "Event created successfully";
constexpr std::string_view kUpdated = "Event updated successfully";
constexpr std::string_view kDeleted = "Event deleted successfully";
constexpr std::string_view kAlreadyGone = "Event already deleted or not found.";
constexpr std::string_view kRetrieved = "Event retrieved successfully";

// The answer to an update whose "If-Match" no longer names the event's current version.
constexpr long kPreconditionFailed = 412;
// The answer to an insert whose client-chosen id names an event the calendar has already.
constexpr long kConflict = 409;

// Google's rule for an event id a client chooses: the base32hex alphabet (RFC 2938, 3.1.2), in
// lower case, 5 to 1024 characters.
bool isClientEventId(std::string_view id) {
  if (id.size() < 5 || id.size() > 1024) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'v') || (c >= '0' && c <= '9'); });
}

EventResult failure(std::string message) {
  return EventResult{false, std::move(message), {}};
}

// The error's text may quote a whole answer body: it is prefixed where it is, not copied.
EventResult failure(std::string_view prefix, Error error) {
  return failure(prefixed(prefix, std::move(error.text)));
}

EventResult success(std::string_view message, std::optional<json::Value> answer = std::nullopt) {
  return EventResult{true, std::string(message), std::move(answer)};
}

std::string calendarId(const json::Object& data) {
  const auto id = stringKey(data, "calendarId");
  return id.empty() ? "primary" : std::string(id);
}

// A zone counts only when it is not blank; it is then sent as given.
std::string_view timeZone(const json::Object& data, std::string_view key) {
  const auto zone = stringKey(data, key);
  return text::trimSpace(zone).empty() ? std::string_view() : zone;
}

bool holdsT(std::string_view s) {
  return s.find('T') != std::string_view::npos;
}

json::Value dateTimeObject(std::string_view when, std::string_view zone) {
  json::Object o;
  o.emplace("dateTime", std::string(when));
  if (!zone.empty()) o.emplace("timeZone", std::string(zone));
  return json::Value(std::move(o));
}

json::Value dateObject(std::string_view day) {
  return json::Value(json::Object{{"date", std::string(day)}});
}

// Attendees, transparency and status: the changes create and modify share, in that order.
// The error's text is the message to print.
Result<void> applySharedChanges(const json::Object& data, json::Object& event) {
  if (const json::Value* attendees = dataKey(data, "attendees")) {
    auto list = parseAttendees(*attendees);
    if (!list) return tl::unexpected(list.error());
    event["attendees"] = json::Value(std::move(*list));
  }
  if (const auto transparency = stringKey(data, "transparency"); !transparency.empty()) {
    event["transparency"] = std::string(transparency);
  }
  if (const auto status = stringKey(data, "eventStatus"); !status.empty()) {
    std::string lowered = text::toLower(status);
    if (lowered != "confirmed" && lowered != "tentative" && lowered != "cancelled") {
      return fail(std::string(kInvalidStatus));
    }
    event["status"] = std::move(lowered);
  }
  return {};
}

// What a modification changes in the fetched event, in this order; every other member stays as
// it was fetched. The error's text is the message to print.
Result<void> applyModifications(const json::Object& data, json::Object& event) {
  for (const char* key : {"summary", "location", "description"}) {
    if (const auto value = stringKey(data, key); !value.empty()) event[key] = std::string(value);
  }
  // Start and end are each replaced whole, so a fetched zone never outlives a new date.
  for (const auto& [key, zoneKey] : {std::pair{"start", "startTimeZone"}, {"end", "endTimeZone"}}) {
    const auto when = stringKey(data, key);
    if (when.empty()) continue;
    event[key] = holdsT(when) ? dateTimeObject(when, timeZone(data, zoneKey)) : dateObject(when);
  }
  return applySharedChanges(data, event);
}

}  // namespace

Result<json::Array> parseAttendees(const json::Value& attendees) {
  if (!attendees.isArray()) return fail(std::string(kAttendeesNotArray));
  json::Array list;
  list.reserve(attendees.asArray().size());
  for (const auto& element : attendees.asArray()) {
    if (!element.isString() || element.asString().empty()) {
      return fail(std::string(kAttendeeInvalid));
    }
    list.emplace_back(json::Object{{"email", element}});
  }
  return list;
}

std::string getSendUpdates(const json::Object& data) {
  std::string candidate = "all";
  if (const auto sendUpdates = stringKey(data, "sendUpdates"); !sendUpdates.empty()) {
    candidate = text::toLower(sendUpdates);
  } else if (const json::Value* notify = dataKey(data, "notifyAttendees")) {
    if (notify->isBool()) {
      candidate = notify->asBool() ? "all" : "none";
    } else if (notify->isString()) {
      candidate = text::toLower(notify->asString());
      if (candidate == "false") candidate = "none";
      if (candidate == "true") candidate = "all";
    }
  }
  if (candidate == "all" || candidate == "none" || candidate == "externalonly") return candidate;
  return "all";
}

Result<CalendarClients> GCalendarService::authenticate(const json::Object& data) {
  const auto path = stringKey(data, "jsonPrivateKeyPath");
  if (path.empty()) return fail(std::string(kKeyPathRequired));
  auto bytes = fs::readFile(std::string(path), kMaxKeyFileBytes);
  if (!bytes) return wrap(std::string(kKeyFileUnreadable), bytes.error());
  auto credentials = parseServiceAccountKey(*bytes, {kCalendarScope}, ctx.endpoints);
  if (!credentials) return wrap(std::string(kKeyFileInvalid), credentials.error());
  credentials->subject = std::string(stringKey(data, "impersonationEmail"));

  CalendarClients clients;
  clients.http = newServiceAccountClient(ctx, std::move(*credentials));
  // Building the Calendar client has no failure path of its own here: the base address is a
  // fixed value of the command.
  clients.calendar = std::make_shared<CalendarClient>(ctx.endpoints.googleApisBase, clients.http);
  return clients;
}

tl::expected<CalendarStart, EventResult> GCalendarService::start(const json::Value& input) {
  if (!input.isObject()) return tl::unexpected(failure(std::string(kInvalidData)));
  const json::Object& data = input.asObject();
  auto clients = authenticate(data);
  if (!clients) return tl::unexpected(failure(clients.error().text));
  return CalendarStart{data, std::move(*clients), calendarId(data)};
}

EventResult GCalendarService::CreateEvent(const json::Value& input) {
  auto begun = start(input);
  if (!begun) return std::move(begun.error());
  const auto& [data, clients, calendar] = *begun;

  const std::string sendUpdates = getSendUpdates(data);
  const std::string_view startZone = timeZone(data, "startTimeZone");
  const std::string_view endZone = timeZone(data, "endTimeZone");
  const auto summary = stringKey(data, "summary");
  if (summary.empty()) return failure(std::string(kSummaryRequired));
  const auto description = stringKey(data, "description");
  const auto startText = stringKey(data, "start");
  if (startText.empty()) return failure(std::string(kStartRequired));
  const auto endText = stringKey(data, "end");
  if (endText.empty()) return failure(std::string(kEndRequired));

  json::Object event;
  event.emplace("summary", std::string(summary));
  event.emplace("description", std::string(description));
  if (holdsT(startText) && holdsT(endText)) {
    event.emplace("start", dateTimeObject(startText, startZone));
    event.emplace("end", dateTimeObject(endText, endZone));
  } else {
    event.emplace("start", dateObject(startText));
    event.emplace("end", dateObject(endText));
  }
  if (const auto location = stringKey(data, "location"); !location.empty()) {
    event.emplace("location", std::string(location));
  }
  if (auto ok = applySharedChanges(data, event); !ok) return failure(ok.error().text);
  // An id of the caller's choosing makes the create safe to send again: a second insert of it is
  // refused with 409, and the event the first one made is what the command made.
  const auto eventId = stringKey(data, "eventID");
  if (!eventId.empty()) {
    if (!isClientEventId(eventId)) return failure(std::string(kInvalidEventId));
    event.emplace("id", std::string(eventId));
  }

  auto created = clients.calendar->insert(calendar, json::Value(std::move(event)), sendUpdates);
  if (!created && !eventId.empty() && created.error().status == kConflict) {
    auto existing = clients.calendar->get(calendar, eventId);
    if (!existing) return failure(kExistingUnreadable, std::move(existing.error()));
    return success(kCreated, std::move(*existing));
  }
  if (!created) return failure(kCreateFailed, std::move(created.error()));
  return success(kCreated, std::move(*created));
}

EventResult GCalendarService::ModifyEvent(const json::Value& input) {
  auto begun = start(input);
  if (!begun) return std::move(begun.error());
  const auto& [data, clients, calendar] = *begun;

  const std::string sendUpdates = getSendUpdates(data);
  const auto eventId = stringKey(data, "eventID");
  if (eventId.empty()) return failure(std::string(kEventIdRequired));

  // The event goes back whole and as it came, so that nothing the command does not change is
  // reset; its etag makes the update fail with 412 when the event has changed since.
  auto fetched = clients.calendar->getAsSent(calendar, eventId);
  if (!fetched) return failure(kGetFailed, fetched.error());
  if (auto ok = applyModifications(data, fetched->asObject()); !ok) {
    return failure(ok.error().text);
  }
  auto updated = clients.calendar->update(calendar, eventId, *fetched, sendUpdates);

  if (!updated && updated.error().status == kPreconditionFailed) {
    // Someone else changed the event in between: the same changes go onto the newer event, once.
    // Nothing was written yet, so a read that fails now is reported as a read.
    auto newer = clients.calendar->getAsSent(calendar, eventId);
    if (!newer) return failure(kGetFailed, newer.error());
    // The data was checked on the first pass and has not changed since.
    if (auto ok = applyModifications(data, newer->asObject()); !ok) {
      return failure(ok.error().text);
    }
    updated = clients.calendar->update(calendar, eventId, *newer, sendUpdates);
  }
  if (!updated) return failure(kUpdateFailed, updated.error());
  return success(kUpdated, std::move(*updated));
}

EventResult GCalendarService::DeleteEvent(const json::Value& input) {
  auto begun = start(input);
  if (!begun) return std::move(begun.error());
  const auto& [data, clients, calendar] = *begun;

  const std::string sendUpdates = getSendUpdates(data);
  const auto eventId = stringKey(data, "eventID");
  if (eventId.empty()) return failure(std::string(kEventIdRequired));

  auto removed = clients.calendar->remove(calendar, eventId, sendUpdates);
  if (removed) return success(kDeleted);
  // Only an answer of the Calendar service itself carries a status; a broken connection never
  // counts as "already gone".
  const long status = removed.error().status;
  if (status == 404 || status == 410) return success(kAlreadyGone);
  return failure(kDeleteFailed, std::move(removed.error()));
}

EventResult GCalendarService::GetEvent(const json::Value& input) {
  auto begun = start(input);
  if (!begun) return std::move(begun.error());
  const auto& [data, clients, calendar] = *begun;

  const auto eventId = stringKey(data, "eventID");
  if (eventId.empty()) return failure(std::string(kEventIdRequired));

  auto event = clients.calendar->get(calendar, eventId);
  if (!event) return failure(kGetFailed, std::move(event.error()));
  return success(kRetrieved, std::move(*event));
}

}  // namespace ov::services
