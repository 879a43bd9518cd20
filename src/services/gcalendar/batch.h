// The pieces of the Calendar batch read: the boundary, the embedded requests and the body that
// carries them, and the answer taken apart into a record. They are apart from the operation so
// that each can be tested, fuzzed and measured without a network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "services/records.h"

namespace ov::services {

// The text behind "batch_": nanoseconds since the Unix epoch, "_", and a draw from 0 to 2^63 - 1
// of the process-wide generator. That generator is seeded with the time at which the program
// started; it is the one piece of process-wide state, and it serves nothing but this.
std::string generateBoundary();

// Puts the process-wide generator in the state a start with `seed` would have left it in, so
// that tests can know the draws that follow.
void seedBoundaryGenerator(std::uint64_t seed);

// One embedded response of a batch answer.
struct HTTPResponse {
  std::int64_t StatusCode = 0;
  // The request line the part answers (the caller fills it in by the part's position; Google
  // answers the parts in request order), from which a failed part's event id is read back.
  std::string Request;
  std::string Body;  // every byte after the empty line that ends the embedded headers
};

// The event id list and, at the same positions, the embedded request line of each id.
struct EmbeddedRequests {
  std::vector<std::string> eventIds;
  std::vector<std::string> lines;
};

// "GET /calendar/v3/calendars/<calendar>/events/<event> HTTP/1.1" for each id, in order,
// duplicates kept.
EmbeddedRequests embedRequests(std::string_view calendarId, std::vector<std::string> eventIds);

// The host (and port, when it has one) of an absolute URL such as the Google APIs base; an error
// when it names none that a "Host:" line could carry.
Result<std::string> hostOf(std::string_view url);

// The multipart/mixed body: one part per request line, each line ended by CR LF, then the close
// delimiter.
std::string batchBody(std::string_view boundary, std::string_view host,
                      const std::vector<std::string>& requestLines);

// The batch request, unsent: POST <apiBase>/batch/calendar/v3 with that body.
Result<http::Request> batchRequest(std::string_view apiBase, std::string_view boundary,
                                   const EmbeddedRequests& requests);

// The text between the first "boundary=" and the next one (or the end), unchanged; empty when
// the value holds no "boundary=".
std::string extractBoundary(std::string_view contentType);

// Fills StatusCode and Body of `response` from the bytes of one part; Request is left as the
// caller set it.
Result<void> parseSubResponse(std::string_view part, HTTPResponse& response);

// The event id of a request line as embedRequests writes it, its encoding undone; empty for any
// other text.
std::string extractEventIDFromRequest(std::string_view requestLine);

// The most calls Google takes in one batch request. A longer id list goes out as consecutive
// batches of this many (the last one shorter), one after another.
inline constexpr std::size_t kMaxBatchCalls = 1000;

// How many parts an answer to `requests` embedded requests may have. Google answers one part per
// request; room for as many stray parts again (at least 100, so that a small batch has some too)
// keeps a surplus part readable under its own key, while an answer far larger than the question
// is refused before it can fill the record.
std::size_t maxAnswerParts(std::size_t requests);

// What the answers of the batches of one read have given so far: an entry per part, in the order
// the parts came (a later entry for a key replaces an earlier one once they are merged), and
// whether every part was an event.
struct BatchAnswer {
  std::vector<json::Object::value_type> entries;
  bool success = true;
};

// Reads the answer to one batch of `requests` into `into`: from the status check on, everything
// the operation does with one answer in memory. When the batch fails as a whole, the record to
// print instead, and what `into` holds is to be discarded.
std::optional<EventResult> gatherBatchAnswer(long status, std::string_view contentType,
                                             std::string_view body,
                                             const EmbeddedRequests& requests, BatchAnswer& into);

// The record of everything gathered, for the id list of the whole read: the entries merged, and
// the ids without one filled in. Batches gathered one after another into one BatchAnswer give
// the record that one batch of all their requests, answered with all their parts, would give.
BatchGetEventResult finishBatchAnswer(BatchAnswer answer, const std::vector<std::string>& eventIds);

// The record for the answer to `requests` sent as one batch: gatherBatchAnswer, then
// finishBatchAnswer.
ResultRecord readBatchAnswer(long status, std::string_view contentType, std::string_view body,
                             const EmbeddedRequests& requests);

}  // namespace ov::services
