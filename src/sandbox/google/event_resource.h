// The Calendar event resource as Google keeps it: only the members the published v3 resource
// has, attendee addresses checked, and the members Google fills in for each attendee.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace ov::sandbox::google {

// Drops every member the published event resource lacks, at the top and in start, end,
// attendees, creator, organizer and reminders, as Google ignores what it does not know.
void keepPublishedMembers(json::Value& event);

// An address as Google takes it for an attendee: one "@" between a local part and a domain,
// with no blank, control character, bracket, quote or comma.
bool isAttendeeAddress(std::string_view address);

// The first attendee whose "email" Google refuses, by its message ("Invalid attendee email.");
// nothing when every one is fine.
std::optional<std::string> attendeeProblem(const json::Value& event);

// Each attendee's "responseStatus" ("needsAction" unless given), and "self" and "organizer" for
// the attendee who is the calendar's owner or the organizer.
void fillAttendees(json::Value& event, std::string_view calendarOwner, std::string_view organizer);

}  // namespace ov::sandbox::google
