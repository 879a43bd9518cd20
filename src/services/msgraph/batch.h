// The Graph batch read: many events of one calendar in one JSON batch (POST /$batch), the
// sub-responses matched back to the requested identifiers by their ids. The steps are separate so
// that the decoding and the matching can be fuzzed and timed without a network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "platform/result.h"
#include "services/records.h"

namespace ov::services {

inline constexpr std::string_view kNoBatchResponse = "No response received for this eventID";

// One sub-response of the batch answer.
struct GraphBatchSubResponse {
  std::string id;
  std::int64_t status = 0;
  json::Value body;  // an object, or null when the sub-response had none
};

struct GraphBatchResponse {
  std::vector<GraphBatchSubResponse> responses;
};

// The identifiers to request: the elements of "eventIDs" that are non-empty strings, in their
// order, duplicates kept. The views point into `eventIDs`.
std::vector<std::string_view> batchEventIDList(const json::Array& eventIDs);

// {"requests":[{"headers":{"Content-Type":"application/json"},"id":"0","method":"GET",
// "url":"/users/<user>/events/<id>"},...]}, one sub-request per identifier with its position as
// "id", each identifier one encoded path segment.
Result<std::string> writeBatchRequestBody(std::string_view userID,
                                          const std::vector<std::string_view>& eventIDs);

// Decodes the whole answer body. null gives no sub-responses, as does an absent or null
// "responses"; a null element is a sub-response with every member empty. Every member read is
// type-checked: "responses" an array of objects, "id" a string, "status" an integer literal
// within 64 bits (not 200.0 or 2e2), "body" an object; null counts as absent. Other members are
// ignored. A name given twice counts at its last occurrence, except that a null "id" or "status"
// leaves an earlier value in place. The error text is the detail only and quotes no string of
// the answer.
Result<GraphBatchResponse> decodeBatchResponse(std::string_view body);

// The request-list position a sub-response's "id" names: base-10 digits after an optional sign,
// smaller than `count` ("-0" is 0). None for anything else, negative numbers included.
std::optional<std::size_t> batchPosition(std::string_view id, std::size_t count);

// The record of a decoded batch: one answer entry per distinct requested identifier (the event
// for a 2xx sub-response, {"error":<body>} for any other status, {"error":"No response received
// for this eventID"} when none named it; a later sub-response for the same identifier replaces
// an earlier one). Success only when every sub-response named a position and was 2xx and every
// identifier got one.
MSGraphBatchGetEventResult matchBatchResponses(const std::vector<std::string_view>& eventIDs,
                                               GraphBatchResponse response);

}  // namespace ov::services
