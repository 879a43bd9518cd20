// Graph's calendar events: a user's list, one event read, changed or deleted, each kept as a
// file under microsoft/users/.
#include <algorithm>
#include <iterator>
#include <string>

#include "platform/crypto/random.h"
#include "platform/text/ascii.h"
#include "sandbox/microsoft/graph_event_shape.h"
#include "sandbox/microsoft/microsoft_internal.h"

namespace ov::sandbox::microsoft::detail {

namespace {

// A member of a posted event that Graph would not read as its type: the refusal's message.
std::optional<std::string> eventTypeError(const json::Object& event) {
  for (const auto& [name, value] : event) {
    if (value.isNull()) continue;
    bool ok = true;
    if (name == "subject" || name == "showAs" || name == "sensitivity" || name == "importance") {
      ok = value.isString();
    } else if (name == "start" || name == "end") {
      const json::Value* when = value.isObject() ? value.find("dateTime") : nullptr;
      ok = when != nullptr && when->isString();
    } else if (name == "body" || name == "location") {
      ok = value.isObject();
    } else if (name == "attendees") {
      ok = value.isArray();
    } else if (name == "isAllDay" || name == "isReminderOn") {
      ok = value.isBool();
    }
    if (!ok) {
      return "Cannot read the value of property '" + name +
             "' as its type in the request "
             "payload.";
    }
  }
  return std::nullopt;
}

// An If-Match that names another version than the stored one: the 412 to answer.
std::optional<std::string_view> ifMatchConflict(const Headers& headers, const json::Object& event) {
  const std::string_view given = headerValue(headers, "If-Match");
  if (given.empty() || given == "*") return std::nullopt;
  const auto etag = event.find("@odata.etag");
  if (etag != event.end() && etag->second.isString() && etag->second.asString() == given) {
    return std::nullopt;
  }
  return kChangeKeyMismatch;
}

// Whether an id can be one of Outlook's: the base64 (either alphabet, padded or not) of an item
// key, which starts "AAMk" (an item of a mailbox) or "AQMk". Anything else is malformed, which
// Graph answers before it looks for the item.
bool isWellFormedId(std::string_view id) {
  if (id.size() < 8 || (id.substr(0, 4) != "AAMk" && id.substr(0, 4) != "AQMk")) return false;
  std::size_t padding = 0;
  for (const char c : id) {
    if (c == '=') {
      ++padding;
      continue;
    }
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '-' || c == '_';
    if (!base64 || padding > 0) return false;
  }
  return padding <= 2;
}

EventRefusal malformedId() {
  return EventRefusal{400, "ErrorInvalidIdMalformed", "Id is malformed."};
}

}  // namespace

bool MicrosoftService::storeEvent(const std::string& userKey, const json::Object& event) {
  const auto id = event.find("id");
  const std::string file = "microsoft/users/" + safeName(userKey) + "/events/" +
                           safeName(id->second.asString()) + ".json";
  return static_cast<bool>(state_->writeFile(file, jsonText(json::Value(event))));
}

Response MicrosoftService::events(const std::string& method, const std::string& user,
                                  const Segments& rest, std::string_view query,
                                  const Headers& headers, const std::string& body) {
  const std::string userKey = lowerAscii(user);
  if (rest.size() == 1) {
    if (method == "POST") return createEvent(user, body);
    if (method == "GET") {
      json::Array list;
      const std::string zone = preferredTimeZone(headerValue(headers, "Prefer"));
      if (const auto it = events_.find(userKey); it != events_.end()) {
        for (const auto& [id, event] : it->second)
          list.emplace_back(eventInZone(event, zone, zones_));
      }
      return graphJson(
          200, json::Object{{"@odata.context", std::string(kGraphRoot) + "/$metadata#users(" +
                                                   odataKey(user) + ")/events"},
                            {"value", std::move(list)}});
    }
    return graphError(405, "BadRequest", kBadMethod);
  }
  if (rest.size() != 2) {
    return graphError(404, "ResourceNotFound",
                      "Resource not found for the segment '" + rest[2] + "'.");
  }
  const std::string& id = rest[1];
  auto userIt = events_.find(userKey);
  if (userIt == events_.end() || userIt->second.count(id) == 0) {
    if (method != "GET" && method != "PATCH" && method != "DELETE") {
      return graphError(405, "BadRequest", kBadMethod);
    }
    if (!isWellFormedId(id)) {
      const EventRefusal r = malformedId();
      return graphError(r.status, r.code, r.message);
    }
    return graphError(404, "ErrorItemNotFound", kNotFound);
  }
  json::Object& event = userIt->second[id];
  if (method == "GET") return getEvent(event, query, headers);
  if (method == "PATCH") return patchEvent(user, event, headers, body);
  if (method == "DELETE") return deleteEvent(user, id, headers);
  return graphError(405, "BadRequest", kBadMethod);
}

Response MicrosoftService::createEvent(const std::string& user, const std::string& body) {
  Response refusal;
  auto posted = objectBody(body, refusal);
  if (!posted) return refusal;
  if (auto error = eventTypeError(*posted)) return graphError(400, "RequestBodyRead", *error);
  const std::string userKey = lowerAscii(user);
  // A create that repeats the transactionId of an earlier one gets that event back, so a client
  // that retries after a lost answer makes no second event.
  const auto transaction = posted->find("transactionId");
  const std::string transactionId = transaction != posted->end() && transaction->second.isString()
                                        ? transaction->second.asString()
                                        : std::string();
  if (!transactionId.empty()) {
    const auto known = transactions_.find({userKey, transactionId});
    const auto userEvents = events_.find(userKey);
    if (known != transactions_.end() && userEvents != events_.end()) {
      const auto existing = userEvents->second.find(known->second);
      if (existing != userEvents->second.end()) {
        Response r = graphJson(201, json::Value(existing->second));
        r.headers.emplace_back("ETag", "W/\"" + existing->second["changeKey"].asString() + "\"");
        return r;
      }
    }
  }
  auto id = newId(35, "AAMkA");
  auto changeKey = newChangeKey();
  auto uid = crypto::secureRandomBytes(16);
  if (!id || !changeKey || !uid) return graphError(500, "InternalServerError", kRandomFailed);

  json::Object event = std::move(*posted);
  for (const auto name : kServerMembers) event.erase(name);
  if (auto refused = normalizeEventTimes(event, zones_)) {
    return graphError(refused->status, refused->code, refused->message);
  }
  const std::string stamp = isoTime(now());
  fillEventDefaults(event, user);
  event["id"] = *id;
  event["@odata.context"] =
      std::string(kGraphRoot) + "/$metadata#users(" + odataKey(user) + ")/events/$entity";
  event["changeKey"] = *changeKey;
  event["@odata.etag"] = "W/\"" + *changeKey + "\"";
  event["createdDateTime"] = stamp;
  event["lastModifiedDateTime"] = stamp;
  event["iCalUId"] = "040000008200E00074C5B7101A82E00800000000" + toHex(*uid, true);
  event["webLink"] = "https://outlook.office365.com/owa/?itemid=" + percentEncode(*id, "-_.~@") +
                     "&exvsurl=1&path=/calendar/item";
  if (!storeEvent(userKey, event)) return graphError(500, "InternalServerError", kStoreFailed);
  events_[userKey][*id] = event;
  if (!transactionId.empty()) transactions_[{userKey, transactionId}] = *id;
  Response r = graphJson(201, json::Value(event));
  r.headers.emplace_back("ETag", "W/\"" + *changeKey + "\"");
  return r;
}

Response MicrosoftService::getEvent(const json::Object& stored, std::string_view query,
                                    const Headers& headers) const {
  // A read answers in UTC, or in the zone the client prefers when Graph knows it.
  const std::string zone = preferredTimeZone(headerValue(headers, "Prefer"));
  const bool applied = !zone.empty() && graphZone(zone, zones_) != nullptr;
  const json::Object event = eventInZone(stored, applied ? zone : std::string(), zones_);
  const auto answer = [&](json::Value body) {
    Response r = graphJson(200, body);
    if (applied) r.headers.emplace_back("Preference-Applied", "outlook.timezone=\"" + zone + "\"");
    return r;
  };
  auto pairs = formPairs(query, false);
  if (!pairs) return graphError(400, "BadRequest", "The query specified in the URI is not valid.");
  for (const auto& [name, value] : *pairs) {
    if (name != "$select" && name != "select") continue;
    // The members asked for, with the ones Graph always gives.
    json::Object picked;
    for (const auto key : {"@odata.context", "@odata.etag", "id"}) {
      if (const auto it = event.find(key); it != event.end()) picked.emplace(it->first, it->second);
    }
    std::string_view list = value;
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string wanted(list.substr(0, comma));
      for (const auto& [member, v] : event) {
        if (text::equalFoldAscii(member, wanted)) picked.emplace(member, v);
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return answer(json::Value(std::move(picked)));
  }
  return answer(json::Value(event));
}

Response MicrosoftService::patchEvent(const std::string& user, json::Object& event,
                                      const Headers& headers, const std::string& body) {
  Response refusal;
  auto patch = objectBody(body, refusal);
  if (!patch) return refusal;
  if (auto error = eventTypeError(*patch)) return graphError(400, "RequestBodyRead", *error);
  if (auto conflict = ifMatchConflict(headers, event)) {
    return graphError(412, "ErrorIrresolvableConflict", *conflict);
  }
  auto changeKey = newChangeKey();
  if (!changeKey) return graphError(500, "InternalServerError", kRandomFailed);
  json::Object updated = event;
  json::Object changed;
  for (auto& [name, value] : *patch) {
    if (std::find(std::begin(kServerMembers), std::end(kServerMembers), name) !=
        std::end(kServerMembers)) {
      continue;
    }
    changed.insert_or_assign(name, value);
    updated.insert_or_assign(name, std::move(value));
  }
  // Only what the client sent is brought to Graph's form; the rest is already in it.
  shapeUpdatedMembers(changed);
  for (auto& [name, value] : changed) updated.insert_or_assign(name, std::move(value));
  if (auto refused = normalizeEventTimes(updated, zones_)) {
    return graphError(refused->status, refused->code, refused->message);
  }
  updated["changeKey"] = *changeKey;
  updated["@odata.etag"] = "W/\"" + *changeKey + "\"";
  updated["lastModifiedDateTime"] = isoTime(now());
  if (!storeEvent(lowerAscii(user), updated)) {
    return graphError(500, "InternalServerError", kStoreFailed);
  }
  event = std::move(updated);
  Response r = graphJson(200, json::Value(event));
  r.headers.emplace_back("ETag", "W/\"" + *changeKey + "\"");
  return r;
}

Response MicrosoftService::deleteEvent(const std::string& user, const std::string& id,
                                       const Headers& headers) {
  const std::string userKey = lowerAscii(user);
  auto& list = events_[userKey];
  if (auto conflict = ifMatchConflict(headers, list[id])) {
    return graphError(412, "ErrorIrresolvableConflict", *conflict);
  }
  auto removed = state_->removeFile("microsoft/users/" + safeName(userKey) + "/events/" +
                                    safeName(id) + ".json");
  if (!removed) return graphError(500, "InternalServerError", kStoreFailed);
  list.erase(id);
  Response r;
  r.status = 204;
  r.headers.emplace_back("request-id", uuid());
  return r;
}

}  // namespace ov::sandbox::microsoft::detail
