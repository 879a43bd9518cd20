#include "services/msgraph/events.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/reader.h"
#include "services/data_keys.h"
#include "services/msgraph/graph_requests.h"
#include "services/msgraph/msgraph.h"

namespace ov::services {
namespace {

constexpr std::string_view kInvalidData = "Invalid event data format";
constexpr std::string_view kUserIDRequired = "userID is required and must be a non-empty string";
constexpr std::string_view kEventIDRequired = "eventID is required and must be a non-empty string";
constexpr std::string_view kSubjectRequired = "subject is required and must be a non-empty string";
constexpr std::string_view kStartRequired = "start is required and must be a non-empty string";
constexpr std::string_view kEndRequired = "end is required and must be a non-empty string";
constexpr std::string_view kAttendeesNotArray = "attendees must be an array of email strings";
constexpr std::string_view kAttendeeInvalid =
    "attendees must be an array of non-empty email strings";
constexpr std::string_view kNoFields = "No fields to update";
constexpr std::string_view kMarshalFailed = "Failed to marshal event data: ";
constexpr std::string_view kRequestFailed = "Failed to create request: ";
constexpr std::string_view kParseFailed = "Failed to parse response: ";
constexpr std::string_view kCreateFailed = "Failed to create event: ";
constexpr std::string_view kUpdateFailed = "Failed to update event: ";
constexpr std::string_view kDeleteFailed = "Failed to delete event: ";
constexpr std::string_view kRetrieveFailed = "Failed to retrieve event: ";
constexpr std::string_view kCreated = "Event created successfully";
constexpr std::string_view kUpdated = "Event updated successfully";
constexpr std::string_view kDeleted = "Event deleted successfully";
constexpr std::string_view kRetrieved = "Event retrieved successfully";
constexpr std::string_view kDefaultTimeZone = "UTC";

MSGraphEventResult failure(std::string message) {
  return MSGraphEventResult{false, std::move(message), {}};
}

// The detail may quote a whole answer body: it is prefixed where it is, not copied.
MSGraphEventResult failure(std::string_view prefix, std::string detail) {
  return failure(prefixed(prefix, std::move(detail)));
}

MSGraphEventResult success(std::string_view message,
                           std::optional<json::Value> answer = std::nullopt) {
  return MSGraphEventResult{true, std::string(message), std::move(answer)};
}

// Graph's dateTimeTimeZone: the text as given, the zone "UTC" unless the zone key holds text.
json::Value dateTimeTimeZone(std::string_view when, const json::Object& data,
                             std::string_view zoneKey) {
  const auto zone = stringKey(data, zoneKey);
  return json::Object{{"dateTime", std::string(when)},
                      {"timeZone", std::string(zone.empty() ? kDefaultTimeZone : zone)}};
}

// The members create and modify treat alike, each sent only when given. The error's text is the
// attendees message.
Result<void> addOptionalMembers(const json::Object& data, json::Object& event) {
  if (const auto body = stringKey(data, "body"); !body.empty()) {
    event["body"] = json::Object{{"content", std::string(body)}, {"contentType", "Text"}};
  }
  if (const auto location = stringKey(data, "location"); !location.empty()) {
    event["location"] = json::Object{{"displayName", std::string(location)}};
  }
  if (const json::Value* attendees = dataKey(data, "attendees")) {
    auto list = parseMSGraphAttendees(*attendees);
    if (!list) return tl::unexpected(list.error());
    event["attendees"] = std::move(*list);
  }
  for (const char* flag : {"isAllDay", "isReminderOn"}) {
    if (const json::Value* v = dataKey(data, flag); v && v->isBool()) event[flag] = v->asBool();
  }
  for (const char* key : {"sensitivity", "showAs"}) {
    if (const auto value = stringKey(data, key); !value.empty()) event[key] = std::string(value);
  }
  return {};
}

Result<json::Object> createEventObject(const json::Object& data) {
  json::Object event;
  event["subject"] = std::string(stringKey(data, "subject"));
  event["start"] = dateTimeTimeZone(stringKey(data, "start"), data, "startTimeZone");
  event["end"] = dateTimeTimeZone(stringKey(data, "end"), data, "endTimeZone");
  if (auto ok = addOptionalMembers(data, event); !ok) return tl::unexpected(ok.error());
  // Graph's key against redundant creates: a create sent again after its answer was lost, with
  // the same key, does not make a second event.
  if (const auto key = stringKey(data, "transactionID"); !key.empty()) {
    event["transactionId"] = std::string(key);
  }
  return event;
}

// Only what the data gives; a zone without its date and time adds nothing.
Result<json::Object> modifyEventObject(const json::Object& data) {
  json::Object event;
  if (const auto subject = stringKey(data, "subject"); !subject.empty()) {
    event["subject"] = std::string(subject);
  }
  for (const auto& [key, zoneKey] : {std::pair{"start", "startTimeZone"}, {"end", "endTimeZone"}}) {
    if (const auto when = stringKey(data, key); !when.empty()) {
      event[key] = dateTimeTimeZone(when, data, zoneKey);
    }
  }
  if (auto ok = addOptionalMembers(data, event); !ok) return tl::unexpected(ok.error());
  return event;
}

// One event request, from the body to the answer. `failed` is the operation's own prefix for
// "no answer" and for an answer outside 2xx. On failure, the record to print.
tl::expected<http::Response, MSGraphEventResult> exchange(GraphClient& graph, std::string method,
                                                          const std::string& path,
                                                          std::optional<json::Object> body,
                                                          std::string_view failed) {
  Result<http::Request> request;
  if (body) {
    auto text = writeGraphBody(std::move(*body));
    if (!text) return tl::unexpected(failure(kMarshalFailed, text.error().text));
    request = graph.jsonRequest(std::move(method), path, std::move(*text));
  } else {
    request = graph.request(std::move(method), path);
  }
  if (!request) return tl::unexpected(failure(kRequestFailed, request.error().text));
  auto answer = graph.send(std::move(*request));
  if (!answer) return tl::unexpected(failure(failed, answer.error().text));
  if (!http::isSuccess(answer->status)) {
    return tl::unexpected(failure(failed, graphErrorText(answer->status, std::move(answer->body))));
  }
  return std::move(*answer);
}

// The success record with the event as Graph returned it, printed again under our own rules.
MSGraphEventResult withEvent(std::string_view body, std::string_view message) {
  auto event = json::parse(body);
  if (!event) return failure(kParseFailed, event.error().text);
  if (!event->isObject()) {
    return failure(kParseFailed, std::string("response is a json ") +
                                     json::typeName(event->type()) + ", not an object");
  }
  return success(message, std::move(*event));
}

}  // namespace

Result<json::Array> parseMSGraphAttendees(const json::Value& attendees) {
  if (!attendees.isArray()) return fail(std::string(kAttendeesNotArray));
  json::Array list;
  list.reserve(attendees.asArray().size());
  for (const auto& element : attendees.asArray()) {
    if (!element.isString() || element.asString().empty()) {
      return fail(std::string(kAttendeeInvalid));
    }
    list.emplace_back(
        json::Object{{"emailAddress", json::Object{{"address", element}}}, {"type", "required"}});
  }
  return list;
}

tl::expected<GraphEventStart, MSGraphEventResult> MSGraphService::startEvent(
    const json::Value& input) {
  if (!input.isObject()) return tl::unexpected(failure(std::string(kInvalidData)));
  const json::Object& data = input.asObject();
  auto token = authenticate(data);
  if (!token) return tl::unexpected(failure(std::move(token.error().text)));
  const auto userID = stringKey(data, "userID");
  if (userID.empty()) return tl::unexpected(failure(std::string(kUserIDRequired)));
  return GraphEventStart{data, graphClient(std::move(*token)), userID};
}

MSGraphEventResult MSGraphService::CreateEvent(const json::Value& input) {
  auto begun = startEvent(input);
  if (!begun) return std::move(begun.error());
  auto& [data, graph, userID] = *begun;

  for (const auto& [key, missing] :
       {std::pair{"subject", kSubjectRequired}, {"start", kStartRequired}, {"end", kEndRequired}}) {
    if (stringKey(data, key).empty()) return failure(std::string(missing));
  }
  auto event = createEventObject(data);
  if (!event) return failure(event.error().text);

  auto answer = exchange(graph, "POST", graphEventsPath(userID), std::move(*event), kCreateFailed);
  if (!answer) return std::move(answer.error());
  return withEvent(answer->body, kCreated);
}

MSGraphEventResult MSGraphService::ModifyEvent(const json::Value& input) {
  auto begun = startEvent(input);
  if (!begun) return std::move(begun.error());
  auto& [data, graph, userID] = *begun;

  const auto eventID = stringKey(data, "eventID");
  if (eventID.empty()) return failure(std::string(kEventIDRequired));
  auto event = modifyEventObject(data);
  if (!event) return failure(event.error().text);
  if (event->empty()) return failure(std::string(kNoFields));

  auto answer =
      exchange(graph, "PATCH", graphEventsPath(userID, eventID), std::move(*event), kUpdateFailed);
  if (!answer) return std::move(answer.error());
  return success(kUpdated);
}

MSGraphEventResult MSGraphService::DeleteEvent(const json::Value& input) {
  auto begun = startEvent(input);
  if (!begun) return std::move(begun.error());
  auto& [data, graph, userID] = *begun;

  const auto eventID = stringKey(data, "eventID");
  if (eventID.empty()) return failure(std::string(kEventIDRequired));

  // A 404 or 410 is reported like any other refusal, with Graph's body: the product decides
  // what an event that is already gone means.
  auto answer =
      exchange(graph, "DELETE", graphEventsPath(userID, eventID), std::nullopt, kDeleteFailed);
  if (!answer) return std::move(answer.error());
  return success(kDeleted);
}

MSGraphEventResult MSGraphService::GetEvent(const json::Value& input) {
  auto begun = startEvent(input);
  if (!begun) return std::move(begun.error());
  auto& [data, graph, userID] = *begun;

  const auto eventID = stringKey(data, "eventID");
  if (eventID.empty()) return failure(std::string(kEventIDRequired));

  auto answer =
      exchange(graph, "GET", graphEventsPath(userID, eventID), std::nullopt, kRetrieveFailed);
  if (!answer) return std::move(answer.error());
  return withEvent(answer->body, kRetrieved);
}

}  // namespace ov::services
