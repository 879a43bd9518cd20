#include "sandbox/google/event_resource.h"

#include <algorithm>
#include <initializer_list>

#include "platform/text/ascii.h"

namespace ov::sandbox::google {
namespace {

// The member names of the published v3 event resource and of the nested objects the sandbox
// looks into.
constexpr std::string_view kEventMembers[] = {
    "anyoneCanAddSelf",
    "attachments",
    "attendees",
    "attendeesOmitted",
    "birthdayProperties",
    "colorId",
    "conferenceData",
    "created",
    "creator",
    "description",
    "end",
    "endTimeUnspecified",
    "etag",
    "eventLabelId",
    "eventType",
    "extendedProperties",
    "focusTimeProperties",
    "gadget",
    "guestsCanInviteOthers",
    "guestsCanModify",
    "guestsCanSeeOtherGuests",
    "hangoutLink",
    "htmlLink",
    "iCalUID",
    "id",
    "kind",
    "location",
    "locked",
    "organizer",
    "originalStartTime",
    "outOfOfficeProperties",
    "privateCopy",
    "recurrence",
    "recurringEventId",
    "reminders",
    "sequence",
    "source",
    "start",
    "status",
    "summary",
    "transparency",
    "updated",
    "visibility",
    "workingLocationProperties",
};
constexpr std::string_view kDateTimeMembers[] = {"date", "dateTime", "timeZone"};
constexpr std::string_view kAttendeeMembers[] = {
    "additionalGuests", "asyncOperation", "comment",  "displayName",    "email", "id",
    "optional",         "organizer",      "resource", "responseStatus", "self"};
constexpr std::string_view kPersonMembers[] = {"displayName", "email", "id", "self"};
constexpr std::string_view kReminderMembers[] = {"overrides", "useDefault"};

template <std::size_t N>
void keepOnly(json::Value* object, const std::string_view (&names)[N]) {
  if (object == nullptr || !object->isObject()) return;
  json::Object& members = object->asObject();
  json::Object kept;
  for (auto& [name, value] : members) {
    if (std::find(std::begin(names), std::end(names), name) != std::end(names)) {
      kept[name] = std::move(value);
    }
  }
  members = std::move(kept);
}

std::string emailOf(const json::Value& attendee) {
  const json::Value* email = attendee.find("email");
  return email != nullptr && email->isString() ? email->asString() : std::string();
}

}  // namespace

void keepPublishedMembers(json::Value& event) {
  keepOnly(&event, kEventMembers);
  for (const char* name : {"start", "end", "originalStartTime"})
    keepOnly(event.find(name), kDateTimeMembers);
  for (const char* name : {"creator", "organizer"}) keepOnly(event.find(name), kPersonMembers);
  keepOnly(event.find("reminders"), kReminderMembers);
  if (json::Value* attendees = event.find("attendees");
      attendees != nullptr && attendees->isArray()) {
    for (auto& attendee : attendees->asArray()) keepOnly(&attendee, kAttendeeMembers);
  }
}

bool isAttendeeAddress(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == address.size() ||
      address.find('@', at + 1) != std::string_view::npos || address.size() > 254) {
    return false;
  }
  const std::string_view domain = address.substr(at + 1);
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
    return false;
  return std::none_of(address.begin(), address.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F ||
           std::string_view("<>()[]\\,;:\"").find(c) != std::string_view::npos;
  });
}

std::optional<std::string> attendeeProblem(const json::Value& event) {
  const json::Value* attendees = event.find("attendees");
  if (attendees == nullptr || !attendees->isArray()) return std::nullopt;
  for (const auto& attendee : attendees->asArray()) {
    // An attendee is an address or a profile id; with neither there is no one to invite.
    const json::Value* id = attendee.find("id");
    const bool hasId = id != nullptr && id->isString() && !id->asString().empty();
    const std::string email = emailOf(attendee);
    if (email.empty() && hasId) continue;
    if (!isAttendeeAddress(email)) return std::string("Invalid attendee email.");
  }
  return std::nullopt;
}

void fillAttendees(json::Value& event, std::string_view calendarOwner, std::string_view organizer) {
  json::Value* attendees = event.find("attendees");
  if (attendees == nullptr || !attendees->isArray()) return;
  for (auto& attendee : attendees->asArray()) {
    if (!attendee.isObject()) continue;
    json::Object& a = attendee.asObject();
    const std::string email = emailOf(attendee);
    if (a.count("responseStatus") == 0) a["responseStatus"] = "needsAction";
    if (!email.empty() && text::equalFoldAscii(email, organizer)) a["organizer"] = true;
    if (!email.empty() && text::equalFoldAscii(email, calendarOwner)) a["self"] = true;
  }
}

}  // namespace ov::sandbox::google
