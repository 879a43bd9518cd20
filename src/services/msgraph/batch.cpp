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

std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isJsonSpace(text[pos])) ++pos;
  return pos;
}

// Takes apart the text of an array that the reader has accepted as part of a whole document:
// each element is read by the reader itself, only the commas and white space between elements
// are stepped over here. `each(index, raw, value)` gets each element with its exact text.
template <typename Each>
Result<void> forEachElement(std::string_view array, Each each) {
  std::size_t pos = skipSpace(array, 1);  // past '['
  if (pos < array.size() && array[pos] == ']') return {};
  for (std::size_t index = 0;; ++index) {
    auto element = json::parseFirst(array.substr(pos));
    if (!element) return tl::unexpected(element.error());
    if (auto ok = each(index, array.substr(pos, element->end), element->value); !ok) {
      return ok;
    }
    pos = skipSpace(array, pos + element->end);
    if (pos < array.size() && array[pos] == ',') {
      pos = skipSpace(array, pos + 1);
      continue;
    }
    if (pos < array.size() && array[pos] == ']') return {};
    return fail("batch response array ends unexpectedly");
  }
}

Result<std::int64_t> statusLiteral(std::string_view raw, const std::string& where) {
  std::int64_t value = 0;
  const char* end = raw.data() + raw.size();
  const auto [ptr, ec] = std::from_chars(raw.data(), end, value);
  if (ec != std::errc() || ptr != end) {
    return fail(where + " is not an integer of at most 64 bits");
  }
  return value;
}

Result<void> decodeSubResponse(std::string_view raw, const std::string& where,
                               GraphBatchSubResponse& sub) {
  auto members = json::parseRawMembers(raw);
  if (!members) return tl::unexpected(members.error());
  for (auto& m : *members) {
    if (m.name == "id") {
      if (m.value.isNull()) continue;
      if (!m.value.isString())
        return tl::unexpected(wire::typeError(where + ".id", m.value, "a string"));
      sub.id = std::move(m.value.asString());
    } else if (m.name == "status") {
      if (m.value.isNull()) continue;
      if (!m.value.isNumber()) {
        return tl::unexpected(wire::typeError(where + ".status", m.value, "an integer"));
      }
      auto status = statusLiteral(m.raw, where + ".status");
      if (!status) return tl::unexpected(status.error());
      sub.status = *status;
    } else if (m.name == "body") {
      if (!m.value.isNull() && !m.value.isObject()) {
        return tl::unexpected(wire::typeError(where + ".body", m.value, "an object"));
      }
      sub.body = std::move(m.value);
    }
  }
  return {};
}

Result<std::vector<GraphBatchSubResponse>> decodeResponses(std::string_view raw) {
  std::vector<GraphBatchSubResponse> responses;
  auto ok = forEachElement(
      raw, [&](std::size_t index, std::string_view element, json::Value value) -> Result<void> {
        const std::string where = "responses[" + std::to_string(index) + "]";
        GraphBatchSubResponse& sub = responses.emplace_back();
        if (value.isNull()) return {};
        if (!value.isObject()) return tl::unexpected(wire::typeError(where, value, "an object"));
        // The members again, with their text: only the literal tells 200 from 200.0.
        value = json::Value();
        return decodeSubResponse(element, where, sub);
      });
  if (!ok) return tl::unexpected(ok.error());
  return responses;
}

// The whole-range test on the decoded 64-bit status, so that no narrowing to a shorter long
// can turn a huge status into a 2xx.
bool isSuccessStatus(std::int64_t status) {
  return status >= LONG_MIN && status <= LONG_MAX && http::isSuccess(static_cast<long>(status));
}

}  // namespace

std::vector<std::string_view> batchEventIDList(const json::Array& eventIDs) {
  std::vector<std::string_view> list;
  list.reserve(eventIDs.size());
  for (const auto& element : eventIDs) {
    if (element.isString() && !element.asString().empty()) list.emplace_back(element.asString());
  }
  return list;
}

Result<std::string> writeBatchRequestBody(std::string_view userID,
                                          const std::vector<std::string_view>& eventIDs) {
  json::Array requests;
  requests.reserve(eventIDs.size());
  for (std::size_t i = 0; i < eventIDs.size(); ++i) {
    requests.emplace_back(json::Object{
        {"headers", json::Object{{"Content-Type", "application/json"}}},
        {"id", std::to_string(i)},
        {"method", "GET"},
        {"url", graphEventsPath(userID, eventIDs[i])},
    });
  }
  return writeGraphBody(json::Object{{"requests", std::move(requests)}});
}

Result<GraphBatchResponse> decodeBatchResponse(std::string_view body) {
  GraphBatchResponse response;
  const std::size_t start = skipSpace(body, 0);
  if (start == body.size() || body[start] != '{') {
    auto value = json::parse(body);
    if (!value) return tl::unexpected(value.error());
    if (value->isNull()) return response;
    return fail(std::string("batch response is a json ") + json::typeName(value->type()) +
                ", not an object");
  }
  auto members = json::parseRawMembers(body);
  if (!members) return tl::unexpected(members.error());
  for (auto& m : *members) {
    if (m.name != "responses") continue;
    if (m.value.isNull()) {
      response.responses.clear();
      continue;
    }
    if (!m.value.isArray()) {
      return tl::unexpected(wire::typeError("responses", m.value, "an array"));
    }
    // Read again element by element from its text; the tree is not needed meanwhile.
    m.value = json::Value();
    auto responses = decodeResponses(m.raw);
    if (!responses) return tl::unexpected(responses.error());
    response.responses = std::move(*responses);
  }
  return response;
}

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
    value = value * 10 + digit;
  }
  if (value >= count || (negative && value != 0)) return std::nullopt;
  return value;
}

MSGraphBatchGetEventResult matchBatchResponses(const std::vector<std::string_view>& eventIDs,
                                               GraphBatchResponse response) {
  // The distinct identifiers in name order, and for each position the slot of its identifier:
  // the answer is then filled by position and built in name order, one append per identifier.
  std::vector<std::string_view> keys(eventIDs);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::size_t> slotOf;
  slotOf.reserve(eventIDs.size());
  for (const auto id : eventIDs) {
    slotOf.push_back(
        static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), id) - keys.begin()));
  }

  bool success = true;
  std::vector<std::optional<json::Value>> slots(keys.size());
  for (auto& sub : response.responses) {
    const auto position = batchPosition(sub.id, eventIDs.size());
    if (!position) {
      success = false;
      continue;
    }
    auto& slot = slots[slotOf[*position]];
    if (isSuccessStatus(sub.status)) {
      slot = std::move(sub.body);
    } else {
      slot = json::Value(json::Object{{"error", std::move(sub.body)}});
      success = false;
    }
  }

  MSGraphBatchGetEventResult result;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!slots[i]) {
      slots[i] = json::Value(json::Object{{"error", std::string(kNoBatchResponse)}});
      success = false;
    }
    result.Answer.emplace(std::string(keys[i]), std::move(*slots[i]));
  }
  result.Success = success;
  result.Message = std::string(success ? kAllRetrieved : kSomeFailed);
  return result;
}

ResultRecord MSGraphService::BatchGetEvents(const json::Value& input) {
  auto begun = startEvent(input);
  if (!begun) return std::move(begun.error());
  auto& [data, graph, userID] = *begun;

  const json::Value* given = dataKey(data, "eventIDs");
  if (given == nullptr || !given->isArray() || given->asArray().empty()) {
    return failure(kEventIDsRequired);
  }
  const auto eventIDs = batchEventIDList(given->asArray());
  if (eventIDs.empty()) return failure(kNoValidEventIDs);

  auto body = writeBatchRequestBody(userID, eventIDs);
  if (!body) return failure(kMarshalFailed, body.error().text);
  auto request = graph.jsonRequest("POST", "/$batch", std::move(*body));
  if (!request) return failure(kCreateFailed, request.error().text);
  // A body that breaks off fails the whole exchange here, so a read failure of its own never
  // arises.
  auto answer = graph.send(std::move(*request));
  if (!answer) return failure(kExecuteFailed, answer.error().text);
  if (answer->status != 200) {
    return failure(kBatchFailed, graphErrorText(answer->status, std::move(answer->body)));
  }
  auto decoded = decodeBatchResponse(answer->body);
  if (!decoded) return failure(kParseFailed, decoded.error().text);
  answer->body = std::string();

  return matchBatchResponses(eventIDs, std::move(*decoded));
}

}  // namespace ov::services
