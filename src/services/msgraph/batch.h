// The Graph batch read: many events of one calendar through JSON batches (POST /$batch), the
// sub-responses matched back to the requested identifiers by their ids. Graph takes at most
// kGraphBatchLimit sub-requests in one batch, so a longer list goes out as consecutive batches
// whose answers make one record, as one batch answering the whole list would. The steps are
// separate so that the decoding and the matching can be fuzzed and timed without a network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "platform/result.h"
#include "services/records.h"

namespace ov::services {

inline constexpr std::string_view kNoBatchResponse = "No response received for this eventID";

// The most sub-requests Graph takes in one $batch; a larger one is refused as a whole.
inline constexpr std::size_t kGraphBatchLimit = 20;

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
// "url":"/users/<user>/events/<id>"},...]}, one sub-request per identifier, each identifier one
// encoded path segment. The "id" is the identifier's position in the whole request list:
// `firstID` for the first of `eventIDs`, counting up from there.
Result<std::string> writeBatchRequestBody(std::string_view userID,
                                          std::span<const std::string_view> eventIDs,
                                          std::size_t firstID = 0);

// Decodes the whole answer body in one pass over its text; only the sub-responses' bodies are
// built as values. null gives no sub-responses, as does an absent or null "responses"; a null
// element is a sub-response with every member empty. Every member read is type-checked:
// "responses" an array of objects, "id" a string, "status" an integer literal within 64 bits
// (not 200.0 or 2e2), "body" an object; null counts as absent. Other members are checked as JSON
// and passed over. A name given twice counts at its last occurrence, except that a null "id" or
// "status" leaves an earlier value in place. A text that is not one whole JSON document fails
// with the reader's error even where a member of the wrong type comes before the fault; else
// the first member of the wrong type in the text is the error. The error text is the detail
// only and quotes no string of the answer.
Result<GraphBatchResponse> decodeBatchResponse(std::string_view body);

// The request-list position a sub-response's "id" names: base-10 digits after an optional sign,
// smaller than `count` ("-0" is 0). None for anything else, negative numbers included.
std::optional<std::size_t> batchPosition(std::string_view id, std::size_t count);

// Gathers the answers of the batches that together carried one request list into one record:
// one answer entry per distinct requested identifier (the event for a 2xx sub-response,
// {"error":<body>} for any other status, {"error":"No response received for this eventID"} when
// none named it). Answers are taken in the order the batches were sent, and a later sub-response
// for the same identifier replaces an earlier one, within a batch and across batches. Success
// only when every sub-response named a position of its own batch and was 2xx and every
// identifier got one.
class GraphBatchMatcher {
 public:
  // `eventIDs` must outlive the matcher.
  explicit GraphBatchMatcher(const std::vector<std::string_view>& eventIDs);

  // The answer of the batch that carried the positions [first, first + count): a sub-response
  // counts only when its id names one of them, so an id of another batch names nothing here.
  void add(GraphBatchResponse response, std::size_t first, std::size_t count);

  MSGraphBatchGetEventResult finish();

 private:
  // The distinct identifiers in name order, and for each position the slot of its identifier:
  // the answer is filled by position and then built in name order, one append per identifier.
  std::vector<std::string_view> keys_;
  std::vector<std::size_t> slotOf_;
  std::vector<std::optional<json::Value>> slots_;
  bool success_ = true;
};

// The record of one batch that carried the whole list.
MSGraphBatchGetEventResult matchBatchResponses(const std::vector<std::string_view>& eventIDs,
                                               GraphBatchResponse response);

}  // namespace ov::services
