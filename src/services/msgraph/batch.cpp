/*
 * Fetches a list of events in slices, one HTTP exchange per slice, and folds the answers into a
 * single record. The thread through it all is an event's position in the filtered list: it is
 * written as the sub-request's id, parsed back from the sub-response, and mapped to the slot of
 * its identifier. BatchGetEvents drives write, send, decode and add for each slice, and finish()
 * then builds the record. An exchange that fails as a whole replaces the record with a failure,
 * while one bad sub-response only becomes an error entry and clears the success flag.
 */
#include "services/msgraph/batch.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <utility>

#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "services/data_keys.h"
#include "services/msgraph/events.h"
#include "services/msgraph/graph_requests.h"
#include "services/msgraph/msgraph.h"
#include "services/wire_fields.h"

namespace ov::services {
namespace {

constexpr std::string_view kEventIDsRequired = "eventIDs is required and must be a non-empty array";
constexpr std::string_view kNoValidEventIDs = "No valid eventIDs provided";
constexpr std::string_view kMarshalFailed = "Failed to marshal batch request: ";
constexpr std::string_view kCreateFailed = "Failed to create batch request: ";
constexpr std::string_view kExecuteFailed = "Failed to execute batch request: ";
constexpr std::string_view kReadFailed = "Failed to read batch response: ";
constexpr std::string_view kBatchFailed = "Batch request failed: ";
constexpr std::string_view kParseFailed = "Failed to parse batch response: ";
constexpr std::string_view kAllRetrieved = "Batch events processed successfully";
constexpr std::string_view kSomeFailed = "Some events failed to retrieve";

// The detail may quote a whole answer body: it is prefixed where it is, not copied.
MSGraphEventResult failure(std::string_view prefix, std::string detail = {}) {
  return MSGraphEventResult{false, prefixed(prefix, std::move(detail)), {}};
}

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns text.size() when nothing but whitespace is left, so a caller must compare with the size
// before indexing.
std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isJsonSpace(text[pos])) ++pos;
  return pos;
}

// An empty value of `type`, for the type error texts, which name the type of what was found.
json::Value emptyOf(json::Type type) {
  switch (type) {
    case json::Type::Bool:
      return json::Value(false);
    case json::Type::Number:
      return json::Value(0.0);
    case json::Type::String:
      return json::Value(std::string());
    case json::Type::Array:
      return json::Value(json::Array());
    case json::Type::Object:
      return json::Value(json::Object());
    // Null leaves the switch for the default Value below, which also covers a type value outside
    // the enum.
    case json::Type::Null:
      break;
  }
  return json::Value();
}

// from_chars stops at the first character it cannot use, so success alone is not enough: the whole
// literal must be consumed. "200" gives 200; "200.0" stops at the dot and "2e2" at the e, leaving
// ptr short of end; a number beyond 64 bits sets ec.
Result<std::int64_t> statusLiteral(std::string_view raw, std::string_view where) {
  std::int64_t value = 0;
  const char* end = raw.data() + raw.size();
  const auto [ptr, ec] = std::from_chars(raw.data(), end, value);
  if (ec != std::errc() || ptr != end) {
    return fail(std::string(where) + " is not an integer of at most 64 bits");
  }
  return value;
}

// One walk over an answer that starts as an object. A text that is not one whole JSON document
// must fail with the reader's error, as a read of the whole document would, even where a member
// of the wrong type comes first: a wrong type is therefore reported only once the rest of the
// text has been checked.
class AnswerDecoder {
 public:
  explicit AnswerDecoder(std::string_view body) : cursor_(body) {}

  // Two kinds of failure come back from the walk. A reader error is returned as it is. For a type
  // error the cursor still stands inside the document, so finish() checks the remaining text first
  // and its error, if there is one, wins. After a good walk the same call rejects trailing text.
  // The response is moved out, so a decoder serves one call.
  Result<GraphBatchResponse> decode() {
    auto walked = answer();
    if (!walked && wrongType_) {
      if (auto rest = cursor_.finish(); !rest) return tl::unexpected(rest.error());
    }
    if (!walked) return tl::unexpected(walked.error());
    if (auto rest = cursor_.finish(); !rest) return tl::unexpected(rest.error());
    return std::move(response_);
  }

 private:
  // Both overloads set the flag that tells decode() this error came from a type check and not from
  // the reader; a type error returned without it would skip the check of the remaining text.
  tl::unexpected<Error> wrongType(std::string_view where, json::Type found,
                                  std::string_view wanted) {
    wrongType_ = true;
    return tl::unexpected(wire::typeError(where, emptyOf(found), wanted));
  }
  tl::unexpected<Error> wrongType(Error error) {
    wrongType_ = true;
    return tl::unexpected(std::move(error));
  }

  static std::string where(std::size_t index) { return "responses[" + std::to_string(index) + "]"; }

  Result<void> answer() {
    if (auto ok = cursor_.enter(); !ok) return ok;
    while (true) {
      auto name = cursor_.nextMember();
      if (!name) return tl::unexpected(name.error());
      // An empty name marks the end of the object, as opposed to a failed read.
      if (!*name) return {};
      if (**name == "responses") {
        if (auto ok = responses(); !ok) return ok;
      } else if (auto ok = cursor_.skip(); !ok) {
        return tl::unexpected(ok.error());
      }
    }
  }

  Result<void> responses() {
    auto type = cursor_.peek();
    if (!type) return tl::unexpected(type.error());
    if (*type == json::Type::Null) {
      // A null drops the list of an earlier "responses", so the last occurrence counts here too.
      response_.responses.clear();
      return skipped();
    }
    if (*type != json::Type::Array) return wrongType("responses", *type, "an array");
    if (auto ok = cursor_.enter(); !ok) return ok;
    // Filled locally and then assigned, so a repeated "responses" replaces the earlier list
    // instead of adding to it.
    std::vector<GraphBatchSubResponse> list;
    for (std::size_t index = 0;; ++index) {
      auto more = cursor_.nextElement();
      if (!more) return tl::unexpected(more.error());
      if (!*more) break;
      // The entry is appended before its element is read, so a null element still leaves one with
      // an empty id and status 0. Its empty id names no position, and the matcher then clears the
      // success flag.
      if (auto ok = subResponse(index, list.emplace_back()); !ok) return ok;
    }
    response_.responses = std::move(list);
    return {};
  }

  // Members may come in any order, and each reader below consumes exactly one value, which leaves
  // the cursor ready for the next name. A member that is absent leaves the default in `sub`.
  Result<void> subResponse(std::size_t index, GraphBatchSubResponse& sub) {
    auto type = cursor_.peek();
    if (!type) return tl::unexpected(type.error());
    if (*type == json::Type::Null) return skipped();
    if (*type != json::Type::Object) return wrongType(where(index), *type, "an object");
    if (auto ok = cursor_.enter(); !ok) return ok;
    while (true) {
      auto name = cursor_.nextMember();
      if (!name) return tl::unexpected(name.error());
      if (!*name) return {};
      Result<void> ok;
      if (**name == "id") {
        ok = id(index, sub);
      } else if (**name == "status") {
        ok = status(index, sub);
      } else if (**name == "body") {
        ok = body(index, sub);
      } else {
        ok = skipped();
      }
      if (!ok) return ok;
    }
  }

  Result<void> id(std::size_t index, GraphBatchSubResponse& sub) {
    auto type = cursor_.peek();
    if (!type) return tl::unexpected(type.error());
    if (*type == json::Type::Null) return skipped();
    if (*type != json::Type::String) return wrongType(where(index) + ".id", *type, "a string");
    auto value = cursor_.read();
    if (!value) return tl::unexpected(value.error());
    sub.id = std::move(value->asString());
    return {};
  }

  // Only the literal tells 200 from 200.0, so the status is taken from its text.
  Result<void> status(std::size_t index, GraphBatchSubResponse& sub) {
    auto type = cursor_.peek();
    if (!type) return tl::unexpected(type.error());
    if (*type == json::Type::Null) return skipped();
    if (*type != json::Type::Number) {
      return wrongType(where(index) + ".status", *type, "an integer");
    }
    // skip() hands back the text it passed over, which is what statusLiteral needs. The cursor is
    // already behind the number if the literal is refused, so decode() can go on checking from
    // there.
    auto raw = cursor_.skip();
    if (!raw) return tl::unexpected(raw.error());
    auto value = statusLiteral(*raw, where(index) + ".status");
    if (!value) return wrongType(std::move(value.error()));
    sub.status = *value;
    return {};
  }

  Result<void> body(std::size_t index, GraphBatchSubResponse& sub) {
    auto type = cursor_.peek();
    if (!type) return tl::unexpected(type.error());
    if (*type == json::Type::Null) {
      // Unlike a null id or status, a null body clears the one an earlier "body" member set.
      sub.body = json::Value();
      return skipped();
    }
    if (*type != json::Type::Object) return wrongType(where(index) + ".body", *type, "an object");
    auto value = cursor_.read();
    if (!value) return tl::unexpected(value.error());
    sub.body = std::move(*value);
    return {};
  }

  // Passes over one value and drops its text, so that callers can return the outcome as a
  // Result<void>.
  Result<void> skipped() {
    if (auto ok = cursor_.skip(); !ok) return tl::unexpected(ok.error());
    return {};
  }

  json::Cursor cursor_;
  GraphBatchResponse response_;
  // Set once a type check has failed; read only by decode(), to choose which error to report.
  bool wrongType_ = false;
};

// The whole-range test on the decoded 64-bit status, so that no narrowing to a shorter long
// can turn a huge status into a 2xx.
bool isSuccessStatus(std::int64_t status) {
  // With a 32-bit long, 4294967496 (2^32 + 200) would narrow to 200 and pass for a success; the
  // range test stops it before the cast.
  return status >= LONG_MIN && status <= LONG_MAX && http::isSuccess(static_cast<long>(status));
}

// One batch of the list sent and its answer decoded; on failure, the record that ends the run.
tl::expected<GraphBatchResponse, MSGraphEventResult> exchangeBatch(
    GraphClient& graph, std::string_view userID, std::span<const std::string_view> eventIDs,
    std::size_t firstID) {
  // Each step has its own prefix, so the message tells where the exchange stopped.
  auto body = writeBatchRequestBody(userID, eventIDs, firstID);
  if (!body) return tl::unexpected(failure(kMarshalFailed, body.error().text));
  auto request = graph.jsonRequest("POST", "/$batch", std::move(*body));
  if (!request) return tl::unexpected(failure(kCreateFailed, request.error().text));
  auto answer = graph.send(std::move(*request));
  if (!answer) {
    // A transfer that broke once the status line was in is a body that could not be read.
    const auto prefix = answer.error().answerStarted ? kReadFailed : kExecuteFailed;
    return tl::unexpected(failure(prefix, answer.error().text));
  }
  // Only 200 is taken as a batch answer; any other status, other 2xx ones included, fails the
  // whole batch.
  if (answer->status != 200) {
    return tl::unexpected(
        failure(kBatchFailed, graphErrorText(answer->status, std::move(answer->body))));
  }
  auto decoded = decodeBatchResponse(answer->body);
  if (!decoded) return tl::unexpected(failure(kParseFailed, decoded.error().text));
  return std::move(*decoded);
}

}  // namespace

// Elements of another type and empty strings are dropped without an error, so positions count
// within the returned list and not within the caller's array: ["a", 5, "", "b"] puts "b" at
// position 1.
std::vector<std::string_view> batchEventIDList(const json::Array& eventIDs) {
  std::vector<std::string_view> list;
  list.reserve(eventIDs.size());
  for (const auto& element : eventIDs) {
    if (element.isString() && !element.asString().empty()) list.emplace_back(element.asString());
  }
  return list;
}

Result<std::string> writeBatchRequestBody(std::string_view userID,
                                          std::span<const std::string_view> eventIDs,
                                          std::size_t firstID) {
  json::Array requests;
  requests.reserve(eventIDs.size());
  for (std::size_t i = 0; i < eventIDs.size(); ++i) {
    // For a slice starting at 40, the first sub-request has id "40" and the next "41", so ids stay
    // unique over the whole run.
    requests.emplace_back(json::Object{
        {"headers", json::Object{{"Content-Type", "application/json"}}},
        {"id", std::to_string(firstID + i)},
        {"method", "GET"},
        {"url", graphEventsPath(userID, eventIDs[i])},
    });
  }
  return writeGraphBody(json::Object{{"requests", std::move(requests)}});
}

// Only text whose first non-space character opens an object goes to the one-pass decoder.
// Everything else is parsed whole, which yields the reader's error for empty or broken text, no
// sub-responses for null, and a type error for another valid value. The size test comes first so
// that body[start] is never read past the end.
Result<GraphBatchResponse> decodeBatchResponse(std::string_view body) {
  const std::size_t start = skipSpace(body, 0);
  if (start == body.size() || body[start] != '{') {
    auto value = json::parse(body);
    if (!value) return tl::unexpected(value.error());
    if (value->isNull()) return GraphBatchResponse{};
    return fail(std::string("batch response is a json ") + json::typeName(value->type()) +
                ", not an object");
  }
  return AnswerDecoder(body).decode();
}

// With a count of 20, "7", "+7" and "007" all give 7, while "20", "-1", "7 " and a lone sign give
// none.
std::optional<std::size_t> batchPosition(std::string_view id, std::size_t count) {
  bool negative = false;
  if (!id.empty() && (id.front() == '+' || id.front() == '-')) {
    negative = id.front() == '-';
    id.remove_prefix(1);
  }
  if (id.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Too large for any list: whatever follows, no position is named.
    if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
    // Cannot wrap: the test above has shown that value * 10 + digit fits in size_t.
    value = value * 10 + digit;
  }
  if (value >= count || (negative && value != 0)) return std::nullopt;
  return value;
}

// For the list b, a, b the keys become a, b, slotOf_ becomes 1, 0, 1, and two empty slots are
// made. Both positions of b lead to one slot, so duplicates share an answer.
GraphBatchMatcher::GraphBatchMatcher(const std::vector<std::string_view>& eventIDs)
    : keys_(eventIDs) {
  // The order matters twice: unique() removes only neighbouring duplicates, and lower_bound()
  // below needs sorted keys. Every identifier is among the keys, so each search lands on an exact
  // match.
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  slotOf_.reserve(eventIDs.size());
  for (const auto id : eventIDs) {
    slotOf_.push_back(
        static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), id) - keys_.begin()));
  }
  slots_.resize(keys_.size());
}

// batchPosition enforces the upper bound and the test against `first` the lower one. For the batch
// at 20 with 20 entries, id "25" is accepted, while "5" and "40" clear the success flag and fill
// nothing.
void GraphBatchMatcher::add(GraphBatchResponse response, std::size_t first, std::size_t count) {
  const std::size_t end = std::min(first + count, slotOf_.size());
  for (auto& sub : response.responses) {
    const auto position = batchPosition(sub.id, end);
    if (!position || *position < first) {
      success_ = false;
      continue;
    }
    auto& slot = slots_[slotOf_[*position]];
    if (isSuccessStatus(sub.status)) {
      // A success with a null body still fills the slot, with a null value, so finish() does not
      // take it for a missing answer.
      slot = std::move(sub.body);
    } else {
      slot = json::Value(json::Object{{"error", std::move(sub.body)}});
      // The flag is never set back to true: a later 2xx for the same identifier replaces the
      // entry, but the record still reports a failure.
      success_ = false;
    }
  }
}

// Call it once, after the last add(), since it moves the answers out of the slots.
MSGraphBatchGetEventResult GraphBatchMatcher::finish() {
  MSGraphBatchGetEventResult result;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (!slots_[i]) {
      slots_[i] = json::Value(json::Object{{"error", std::string(kNoBatchResponse)}});
      success_ = false;
    }
    result.Answer.emplace(std::string(keys_[i]), std::move(*slots_[i]));
  }
  // Read only after the loop, because an empty slot found there also clears the flag.
  result.Success = success_;
  result.Message = std::string(success_ ? kAllRetrieved : kSomeFailed);
  return result;
}

MSGraphBatchGetEventResult matchBatchResponses(const std::vector<std::string_view>& eventIDs,
                                               GraphBatchResponse response) {
  GraphBatchMatcher matcher(eventIDs);
  matcher.add(std::move(response), 0, eventIDs.size());
  return matcher.finish();
}

ResultRecord MSGraphService::BatchGetEvents(const json::Value& input) {
  auto begun = startEvent(input);
  if (!begun) return std::move(begun.error());
  auto& [data, graph, userID] = *begun;

  const json::Value* given = dataKey(data, "eventIDs");
  if (given == nullptr || !given->isArray() || given->asArray().empty()) {
    return failure(kEventIDsRequired);
  }
  // These are views into the input's strings, and the matcher keeps views as well, so `begun` has
  // to stay alive and unchanged until finish() has copied the identifiers into the record.
  const auto eventIDs = batchEventIDList(given->asArray());
  if (eventIDs.empty()) return failure(kNoValidEventIDs);

  // One batch after another, each answer matched before the next is asked for, so that only
  // one answer's text is held at a time. The first batch that fails as a whole ends the run.
  GraphBatchMatcher matcher(eventIDs);
  const std::span<const std::string_view> all(eventIDs);
  // 45 identifiers go out as slices of 20, 20 and 5, starting at positions 0, 20 and 40. `first`
  // is passed on both as the first id to write and as the lower bound when matching.
  for (std::size_t first = 0; first < all.size(); first += kGraphBatchLimit) {
    const std::size_t count = std::min(kGraphBatchLimit, all.size() - first);
    auto decoded = exchangeBatch(graph, userID, all.subspan(first, count), first);
    // Answers gathered from earlier batches are dropped here; the caller gets only the failure
    // record.
    if (!decoded) return std::move(decoded.error());
    matcher.add(std::move(*decoded), first, count);
  }

  return matcher.finish();
}

}  // namespace ov::services
