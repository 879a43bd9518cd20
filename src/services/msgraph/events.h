// What the four event operations share: the start that `MSGraphService::startEvent` hands over
// and the attendee list.
#pragma once

#include <string_view>

#include "platform/json/value.h"
#include "platform/result.h"
#include "services/msgraph/graph_requests.h"

namespace ov::services {

struct GraphEventStart {
  const json::Object& data;
  GraphClient graph;
  std::string_view userID;  // not empty; points into `data`
};

// Graph attendees from the "attendees" value: an array of non-empty strings, each one required
// attendee {"emailAddress":{"address":...},"type":"required"} in order ([] gives []). Addresses
// are neither trimmed nor checked. The error's text is the message to print.
Result<json::Array> parseMSGraphAttendees(const json::Value& attendees);

}  // namespace ov::services
