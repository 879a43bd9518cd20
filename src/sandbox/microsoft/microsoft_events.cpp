// Graph's calendar events: a user's list, one event read, changed or deleted, each kept as a
// file under microsoft/users/.
#include <algorithm>
#include <iterator>
#include <string>

#include "platform/crypto/random.h"
#include "platform/text/ascii.h"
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
      if (const auto it = events_.find(userKey); it != events_.end()) {
        for (const auto& [id, event] : it->second) list.emplace_back(event);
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
    return graphError(404, "ErrorItemNotFound", kNotFound);
  }
  json::Object& event = userIt->second[id];
  if (method == "GET") return getEvent(event, query);
  if (method == "PATCH") return patchEvent(user, event, headers, body);
  if (method == "DELETE") return deleteEvent(user, id, headers);
  return graphError(405, "BadRequest", kBadMethod);
}

Response MicrosoftService::createEvent(const std::string& user, const std::string& body) {
  Response refusal;
  auto posted = objectBody(body, refusal);
  if (!posted) return refusal;
  if (auto error = eventTypeError(*posted)) return graphError(400, "RequestBodyRead", *error);
  auto id = newId(35, "AAMkA");
  auto changeKey = newChangeKey();
  auto uid = crypto::secureRandomBytes(16);
  if (!id || !changeKey || !uid) return graphError(500, "InternalServerError", kRandomFailed);

  json::Object event = std::move(*posted);
  for (const auto name : kServerMembers) event.erase(name);
  const std::string stamp = isoTime(now());
  const json::Object defaults{
      {"isAllDay", false},
      {"isCancelled", false},
      {"isOrganizer", true},
      {"isReminderOn", true},
      {"reminderMinutesBeforeStart", 15},
      {"importance", "normal"},
      {"sensitivity", "normal"},
      {"showAs", "busy"},
      {"type", "singleInstance"},
      {"attendees", json::Array{}},
      {"organizer",
       json::Object{{"emailAddress", json::Object{{"address", user}, {"name", user}}}}},
  };
  event.insert(defaults.begin(), defaults.end());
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
  const std::string userKey = lowerAscii(user);
  if (!storeEvent(userKey, event)) return graphError(500, "InternalServerError", kStoreFailed);
  events_[userKey][*id] = event;
  Response r = graphJson(201, json::Value(event));
  r.headers.emplace_back("ETag", "W/\"" + *changeKey + "\"");
  return r;
}

Response MicrosoftService::getEvent(const json::Object& event, std::string_view query) const {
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
    return graphJson(200, json::Value(std::move(picked)));
  }
  return graphJson(200, json::Value(event));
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
  for (auto& [name, value] : *patch) {
    if (std::find(std::begin(kServerMembers), std::end(kServerMembers), name) !=
        std::end(kServerMembers)) {
      continue;
    }
    updated.insert_or_assign(name, std::move(value));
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
