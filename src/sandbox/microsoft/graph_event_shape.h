// The Graph event resource as Outlook keeps and answers it: every member with its default, times
// as dateTimeTimeZone values with seven fractional digits, written in the zone the request used
// (create, update) or in UTC unless "Prefer: outlook.timezone" names another (reads).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/value.h"
#include "platform/time/zone.h"

namespace ov::sandbox::microsoft {

// A refusal of an event's times: Graph's status, code and message.
struct EventRefusal {
  int status = 400;
  std::string code;
  std::string message;
};

// The zone a Graph time-zone name stands for: a Windows zone id ("W. Europe Standard Time"), an
// IANA name ("Europe/Berlin") or "UTC"; null for any other.
std::shared_ptr<const tz::Zone> graphZone(std::string_view name, const tz::ZoneDatabase& zones);

// "2024-05-01T09:00:00.0000000" for a wall-clock time.
std::string graphDateTime(std::int64_t localSeconds);

// Checks the "start" and "end" a create or update gives (after merging an update into the stored
// event), and writes them as Graph keeps them: each dateTime with seven fractional digits in the
// zone it was given with, "originalStartTimeZone" and "originalEndTimeZone" as given. A zone Graph
// does not know, a dateTime it cannot read, or an end before the start is refused.
std::optional<EventRefusal> normalizeEventTimes(json::Object& event, const tz::ZoneDatabase& zones);

// The members Graph fills in on create, each with its default, for an event `organizer` owns:
// attendees with their "status", the body as HTML and its "bodyPreview", the location as Graph
// spells it out.
void fillEventDefaults(json::Object& event, std::string_view organizer);

// Brings the members a client sent in an update to Graph's form (attendees, body, location), as
// fillEventDefaults does on create.
void shapeUpdatedMembers(json::Object& event);

// The event with its start and end in the zone `zoneName` (Graph's answer to a read): UTC when
// the name is empty or unknown.
json::Object eventInZone(const json::Object& event, std::string_view zoneName,
                         const tz::ZoneDatabase& zones);

// The zone a "Prefer" header names with outlook.timezone="..."; empty when none.
std::string preferredTimeZone(std::string_view prefer);

}  // namespace ov::sandbox::microsoft
