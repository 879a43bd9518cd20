// The Calendar v3 event record. Events are held as JSON objects normalised against the
// published event resource: members it does not define are dropped, members of the wrong type
// are rejected, and empty members (false, 0, "", empty lists and maps, null) are left out, so
// writing the value with the wire rules gives exactly what the record encodes.
#pragma once

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::services {

// Normalises `event`, which must be a JSON object. The error names the member at fault.
Result<json::Value> normalizeEvent(const json::Value& event);

// Reads an answer body of the Calendar service into the event record.
Result<json::Value> decodeEvent(std::string_view body);

// Reads an answer body as decodeEvent does, with the same checks and error texts, but gives the
// event as the service sent it: false, 0, "", null and members the published resource does not
// define all kept. An update sends the whole event, and Google resets every member it leaves out.
Result<json::Value> decodeEventAsSent(std::string_view body);

}  // namespace ov::services
