// The one-pass decoding of Graph's batch answer against the decoding it replaced, which read the
// text three times over (the whole document, then each sub-response, then each sub-response's
// members). That decoding is kept here as the reference: over a wide spread of generated
// answers, well-formed and broken, both must print the same bytes, record or error alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "services/msgraph/batch.h"
#include "services/records.h"
#include "services/wire_fields.h"

namespace ov::testing {
namespace {

using services::GraphBatchResponse;
using services::GraphBatchSubResponse;

// ---- The reference: the earlier three-read decoding, unchanged but for its namespace ----
namespace reference {

// Just the four characters JSON allows between tokens. std::isspace would also take vertical tab
// and form feed, and it depends on the locale.
bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns text.size() when nothing but space is left, so a caller has to compare the result with
// the size before it indexes the text.
std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isJsonSpace(text[pos])) ++pos;
  return pos;
}

// Walks an array's raw text: parseFirst reads one value from the front of what remains and tells
// where it ended, and the callback gets the index, the element's own text and its decoded value.
// The first error, from the parser or from the callback, ends the walk and is returned. The text
// must begin with its opening bracket.
template <typename Each>
Result<void> forEachElement(std::string_view array, Each each) {
  // Position 0 holds the bracket, so the scan starts at 1.
  std::size_t pos = skipSpace(array, 1);
  // The empty array has to be caught here, because the loop below expects a value at pos and
  // parseFirst would refuse the closing bracket.
  if (pos < array.size() && array[pos] == ']') return {};
  for (std::size_t index = 0;; ++index) {
    auto element = json::parseFirst(array.substr(pos));
    if (!element) return tl::unexpected(element.error());
    if (auto ok = each(index, array.substr(pos, element->end), element->value); !ok) {
      return ok;
    }
    // The end counts from pos, not from the start of the array. For "[7 ,8]" the first element has
    // pos 1 and end 1; 2 is a space, so pos becomes 3, the comma, and the next element is read
    // from 4.
    pos = skipSpace(array, pos + element->end);
    if (pos < array.size() && array[pos] == ',') {
      pos = skipSpace(array, pos + 1);
      continue;
    }
    if (pos < array.size() && array[pos] == ']') return {};
    return fail("batch response array ends unexpectedly");
  }
}

// Reads the digits of the literal itself instead of the decoded number. So 200.0 and 2e2 are
// refused although both equal 200, and large values lose no digits on the way through a double.
Result<std::int64_t> statusLiteral(std::string_view raw, const std::string& where) {
  std::int64_t value = 0;
  const char* end = raw.data() + raw.size();
  const auto [ptr, ec] = std::from_chars(raw.data(), end, value);
  // Both tests are needed. For "200.5" from_chars stops at the point without an error, and just
  // ptr tells that text was left over; for 9223372036854775808 it is ec that reports the overflow.
  if (ec != std::errc() || ptr != end) {
    return fail(where + " is not an integer of at most 64 bits");
  }
  return value;
}

// Fills sub from the members in the order they stand in the text, so a repeated name overwrites
// the earlier one, and a wrong type in any occurrence read ends the decoding. Members with other
// names are passed over.
Result<void> decodeSubResponse(std::string_view raw, const std::string& where,
                               GraphBatchSubResponse& sub) {
  auto members = json::parseRawMembers(raw);
  if (!members) return tl::unexpected(members.error());
  for (auto& m : *members) {
    if (m.name == "id") {
      // A null leaves the field as it was: {"id":"0","id":null} still has the id "0". The status
      // below follows the same rule, the body does not.
      if (m.value.isNull()) continue;
      if (!m.value.isString())
        return tl::unexpected(services::wire::typeError(where + ".id", m.value, "a string"));
      sub.id = std::move(m.value.asString());
    } else if (m.name == "status") {
      if (m.value.isNull()) continue;
      if (!m.value.isNumber()) {
        return tl::unexpected(services::wire::typeError(where + ".status", m.value, "an integer"));
      }
      // The raw text is passed, not m.value, because the decoded number no longer shows how it was
      // written.
      auto status = statusLiteral(m.raw, where + ".status");
      if (!status) return tl::unexpected(status.error());
      sub.status = *status;
    } else if (m.name == "body") {
      if (!m.value.isNull() && !m.value.isObject()) {
        return tl::unexpected(services::wire::typeError(where + ".body", m.value, "an object"));
      }
      // A null body gets here too and is stored, so {"body":{"n":3},"body":null} ends with null,
      // unlike a repeated id or status.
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
        // The entry is added before the element is looked at, so a null element still yields a
        // sub-response with its default fields, which is counted when the answer is matched later.
        // The reference is used just within this call, since the next emplace_back may move the
        // vector's storage.
        GraphBatchSubResponse& sub = responses.emplace_back();
        if (value.isNull()) return {};
        if (!value.isObject()) {
          return tl::unexpected(services::wire::typeError(where, value, "an object"));
        }
        // The decoded value served just for the type check. It is dropped before the element's
        // text is read again member by member.
        value = json::Value();
        return decodeSubResponse(element, where, sub);
      });
  if (!ok) return tl::unexpected(ok.error());
  return responses;
}

// Decodes in layers: the document's members first, then the elements of "responses", then the
// members of each element. Text errors that the first layer finds are therefore reported ahead of
// any type error. A bare null counts as an answer without sub-responses.
Result<GraphBatchResponse> decodeBatchResponse(std::string_view body) {
  GraphBatchResponse response;
  const std::size_t start = skipSpace(body, 0);
  // Empty or all-space text must be tested before body[start] is read. It goes to json::parse
  // along with all else that does not open an object, and the parser supplies the error text.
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
      // A later null empties what an earlier "responses" had filled in, so the last occurrence
      // decides here as well.
      response.responses.clear();
      continue;
    }
    if (!m.value.isArray()) {
      return tl::unexpected(services::wire::typeError("responses", m.value, "an array"));
    }
    m.value = json::Value();
    auto responses = decodeResponses(m.raw);
    if (!responses) return tl::unexpected(responses.error());
    // Replaces the list instead of appending to it: with two "responses" members, just the second
    // one's elements are matched.
    response.responses = std::move(*responses);
  }
  return response;
}

// The range test comes before the cast because long has 32 bits on some platforms. There
// 4294967496, which is 2^32 + 200, would be cut to 200 and pass for a success.
bool isSuccessStatus(std::int64_t status) {
  return status >= LONG_MIN && status <= LONG_MAX && http::isSuccess(static_cast<long>(status));
}

// Assigns sub-responses to identifiers through their position in the request. For the list A, B, A
// the keys are A and B and slotOf is 0, 1, 0, so the ids "0" and "2" share one slot and whichever
// comes later in the answer stays. The keys are views, so the identifiers' text must outlive the
// call.
services::MSGraphBatchGetEventResult matchBatchResponses(
    const std::vector<std::string_view>& eventIDs, GraphBatchResponse response) {
  std::vector<std::string_view> keys(eventIDs);
  std::sort(keys.begin(), keys.end());
  // std::unique removes equal neighbours only, which is why the keys are sorted first. lower_bound
  // below relies on the same order.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::size_t> slotOf;
  for (const auto id : eventIDs) {
    slotOf.push_back(
        static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), id) - keys.begin()));
  }
  bool success = true;
  // The optional keeps two cases apart: no sub-response at all, and one whose body was null. Just
  // the first gets the "no response" entry below.
  std::vector<std::optional<json::Value>> slots(keys.size());
  for (auto& sub : response.responses) {
    const auto position = services::batchPosition(sub.id, eventIDs.size());
    if (!position) {
      // An id that names no position spoils the overall success, but the remaining sub-responses
      // are still matched.
      success = false;
      continue;
    }
    auto& slot = slots[slotOf[*position]];
    if (isSuccessStatus(sub.status)) {
      slot = std::move(sub.body);
    } else {
      // The whole body is wrapped, so a body that already has an "error" member comes out with one
      // "error" inside another. A success arriving later may replace the slot, yet success stays
      // false.
      slot = json::Value(json::Object{{"error", std::move(sub.body)}});
      success = false;
    }
  }
  services::MSGraphBatchGetEventResult result;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!slots[i]) {
      slots[i] = json::Value(json::Object{{"error", std::string(services::kNoBatchResponse)}});
      success = false;
    }
    // Each slot has a value by now, either from the answer or from the fill-in above. The key is
    // copied because the result must own its names.
    result.Answer.emplace(std::string(keys[i]), std::move(*slots[i]));
  }
  result.Success = success;
  result.Message =
      success ? "Batch events processed successfully" : "Some events failed to retrieve";
  return result;
}

}  // namespace reference

// What the command prints for an answer: the record's line, or the parse failure's message.
template <typename Decode, typename Match>
std::string printed(std::string_view answer, const std::vector<std::string_view>& ids,
                    Decode decode, Match match) {
  auto decoded = decode(answer);
  if (!decoded) return "Failed to parse batch response: " + decoded.error().text;
  std::string line;
  const services::ResultRecord record = match(ids, std::move(*decoded));
  // An encoding failure becomes a text of its own, so it too is compared between the two
  // decodings.
  if (!services::encodeRecord(line, record)) return "not encodable";
  return line;
}

// ---- Answers of every shape Graph could send, and of many it should not ----
class AnswerMaker {
 public:
  // The seed fixes the engine's output, but the standard leaves the algorithms of
  // uniform_int_distribution and std::shuffle open, so another standard library may build other
  // answers from the same seed.
  explicit AnswerMaker(std::uint32_t seed) : random_(seed) {}

  // One answer in forty is a whole document of another kind, or no JSON at all. The others are
  // objects with one "responses" member, or two in one case out of eight, and up to two further
  // members in shuffled order.
  std::string answer() {
    switch (below(40)) {
      case 0:
        return pick({"null", " null ", "[]", "[{\"id\":\"0\"}]", "\"ok\"", "7", "true", "", " ",
                     "<html>busy</html>"});
      default:
        break;
    }
    std::vector<std::string> members;
    const int responsesCount = below(8) == 0 ? 2 : 1;
    for (int i = 0; i < responsesCount; ++i) {
      members.push_back(quoted("responses") + space() + ":" + space() + responsesValue());
    }
    // The escaped name spells "responses" once it is decoded, so this adds a further occurrence
    // whose value may be of any type.
    for (int i = below(3); i > 0; --i) {
      members.push_back(quoted(pick({"@odata.context", "nextLink", "respon\\u0073es", "x"})) + ":" +
                        value(2));
    }
    std::shuffle(members.begin(), members.end(), random_);
    return space() + "{" + join(members) + "}" + space();
  }

  // A broken copy: cut, a byte replaced or put in, or something after the document.
  std::string damage(std::string text) {
    // Sixteen entries, matching the below(16) of the two cases that draw from it. The last is a
    // number too large for a double, not a single byte.
    const std::string bytes[] = {"}", "]", ",", "\"", ":", "x", "\\",   std::string(1, '\x01'),
                                 " ", "{", "[", "0",  "e", "-", "\xff", "1e400"};
    // below(0) would ask the distribution for the range 0 to -1, which is not allowed, so empty
    // text uses position 0.
    const std::size_t at = text.empty() ? 0 : below(static_cast<int>(text.size()));
    switch (below(4)) {
      case 0:
        return text.substr(0, at);
      case 1:
        if (!text.empty()) return text.replace(at, 1, bytes[below(16)]);
        return text;
      case 2:
        return text.insert(at, bytes[below(16)]);
      default:
        return text + pick({"x", " {}", "]", "\n\t"});
    }
  }

  // n must be at least 1. The test draws its own choices here too, so they come from the same
  // seeded sequence.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

 private:
  std::string responsesValue() {
    switch (below(20)) {
      case 0:
        return "null";
      case 1:
        return pick({"{}", "\"r\"", "3", "false"});
      default:
        break;
    }
    std::vector<std::string> elements;
    for (int i = below(12); i > 0; --i) elements.push_back(subResponse());
    return "[" + join(elements) + "]";
  }

  std::string subResponse() {
    switch (below(80)) {
      case 0:
        return "null";
      case 1:
        return pick({"\"x\"", "[]", "5", "true"});
      default:
        break;
    }
    std::vector<std::string> members;
    if (below(12) != 0) members.push_back(quoted("id") + ":" + idValue());
    if (below(12) != 0) members.push_back(quoted("status") + ":" + statusValue());
    if (below(12) != 0) members.push_back(quoted("body") + ":" + bodyValue());
    if (below(2) == 0) {
      members.push_back(quoted("headers") +
                        R"(:{"Content-Type":"application/json; odata.metadata=minimal"})");
    }
    // These repeats put a second id, status or body beside the first, and the shuffle decides
    // which comes last. That exercises the differing rules for a null.
    if (below(6) == 0) members.push_back(quoted(pick({"id", "status", "body"})) + ":null");
    if (below(60) == 0) members.push_back(quoted(pick({"id", "status", "body"})) + ":" + value(1));
    if (below(40) == 0)
      members.push_back(quoted(pick({"\\u0069d", "st\\u0061tus"})) + ":" + idValue());
    std::shuffle(members.begin(), members.end(), random_);
    return "{" + space() + join(members) + space() + "}";
  }

  // The two identifier lists have 3 and 22 entries, so "3", "20" and "21" lie outside the one and
  // inside the other. The signs, zeros and spaces try the number rule itself.
  std::string idValue() {
    if (below(80) == 0) return pick({"0", "null", "true", "[\"0\"]", "{}"});
    return quoted(pick({"0", "1", "2", "3", "4", "+1", "-0", "01", "00", "x", "", " 1", "1 ", "20",
                        "21", "-1", "99999999999999999999", "\\u0031"}));
  }

  std::string statusValue() {
    if (below(25) == 0) {
      return pick({"200.0", "2e2", "\"200\"", "null", "4294967496", "-200", "9223372036854775807",
                   "9223372036854775808", "-9223372036854775808", "200.5", "true", "{}", "0", "-0",
                   "1E2", "199"});
    }
    return pick({"200", "201", "204", "299", "300", "404", "429", "500"});
  }

  std::string bodyValue() {
    if (below(60) == 0) return pick({"null", "\"x\"", "[]", "3", "false"});
    return object(3);
  }

  // Names are drawn with repetition, so an object can hold the same name twice.
  std::string object(int depth) {
    std::vector<std::string> members;
    for (int i = below(6); i > 0; --i)
      members.push_back(quoted(name()) + space() + ":" + value(depth - 1));
    return "{" + join(members) + "}";
  }

  std::string value(int depth) {
    // At depth 0 just the first six cases, all scalars, can be drawn. Objects and arrays pass on a
    // smaller depth, which is what ends the recursion.
    switch (below(depth > 0 ? 9 : 6)) {
      case 0:
        return pick({"true", "false", "null"});
      case 1:
      case 2:
        return number();
      case 3:
      case 4:
      case 5:
        return string();
      case 6:
      case 7:
        return object(depth);
      default: {
        std::vector<std::string> elements;
        for (int i = below(4); i > 0; --i) elements.push_back(value(depth - 1));
        return "[" + join(elements) + "]";
      }
    }
  }

  std::string name() {
    return pick({"id", "subject", "start", "b", "a", "B", "a", "<&>", "\\u00fc", "\xc3\xbc", "z\\n",
                 "\xff", "\\ud800", "@odata.etag", ""});
  }

  // Includes numbers a double cannot keep: 9007199254740993 is 2^53 + 1, and 1e-400 falls below
  // the smallest value above zero.
  std::string number() {
    return pick({"0", "-0", "-0.0", "3.0", "1e21", "1E-7", "1e-400", "123456789012345678901", "0.1",
                 "-12.5e+3", "15", "9007199254740993"});
  }

  std::string string() {
    return quoted(pick({"Planning", "", "<b> & \\\"x\\\"", "line\\nbreak\\t", "\\u2028\\u2029",
                        "\\ud83d\\ude00", "\\udc00 lone", "\xc3\xa9t\xc3\xa9", "bad \xff\xfe bytes",
                        "\\/slash\\\\", "\\u0000", "W/\\\"ZlnW4RIAV06KYYwlrfNZvQAAKGWwbw==\\\""}));
  }

  // Adds the quotes and escapes nothing, so the texts handed in must already be written as JSON
  // string contents.
  std::string quoted(const std::string& text) { return "\"" + text + "\""; }

  std::string space() { return below(6) == 0 ? pick({" ", "\n", "\t ", "\r\n  "}) : ""; }

  std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "," + space() : "") + parts[i];
    return text;
  }

  std::string pick(std::initializer_list<const char*> choices) {
    return *(choices.begin() + below(static_cast<int>(choices.size())));
  }

  std::mt19937 random_;
};

// Runs up to 2500 generated answers, about a third of them damaged, through both decodings and
// compares the printed text. It stops after five differences, so that a broken decoder does not
// flood the output.
TEST(GraphBatchDecoding, PrintsWhatTheThreeReadDecodingPrinted) {
  const std::vector<std::vector<std::string_view>> idLists = {
      {"A", "B", "A"},
      {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K",
       "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V"},
  };
  AnswerMaker maker(20240501);
  int failures = 0;
  int records = 0;
  int parseFailures = 0;
  for (int i = 0; i < 2500 && failures < 5; ++i) {
    std::string answer = maker.answer();
    if (maker.below(3) == 0) answer = maker.damage(std::move(answer));
    const auto& ids = idLists[static_cast<std::size_t>(maker.below(2))];
    const std::string before =
        printed(answer, ids, reference::decodeBatchResponse, reference::matchBatchResponses);
    const std::string now =
        printed(answer, ids, services::decodeBatchResponse, services::matchBatchResponses);
    if (before != now) {
      ++failures;
      ADD_FAILURE() << "answer: " << answer << "\nbefore: " << before << "\nnow:    " << now;
    }
    (before.rfind("Failed to parse", 0) == 0 ? parseFailures : records)++;
  }
  // Both kinds of outcome are well represented, so neither side of the comparison went untried.
  EXPECT_GT(records, 600);
  EXPECT_GT(parseFailures, 600);
}

TEST(GraphBatchDecoding, PrintsWhatTheThreeReadDecodingPrintedAtTheEdges) {
  const std::string deep(json::kMaxDepth, '[');
  // Four containers already surround this text: the document, the "responses" array, the
  // sub-response and its body. Four levels fewer therefore bring the nesting to exactly kMaxDepth.
  const std::string nearlyDeep =
      std::string(json::kMaxDepth - 4, '[') + std::string(json::kMaxDepth - 4, ']');
  // The uncut deep text goes past the limit by four levels, the shortened ones by three and two.
  // Several others combine two conditions, such as a wrong id type ahead of a syntax error, where
  // the order of checking decides which message is printed.
  const std::vector<std::string> answers = {
      R"({"responses":[{"id":"0","status":200,"body":{"a":)" + nearlyDeep + "}}]}",
      R"({"responses":[{"id":"0","status":200,"body":{"a":)" + deep + "}}]}",
      R"({"responses":[{"id":"0","status":200,"body":{"a":)" + deep.substr(1) + "}}]}",
      R"({"responses":[{"id":"0","status":200,"body":{"a":)" + deep.substr(2) + "}}]}",
      R"({"responses":[{"id":0},{"id":"1","status":1e400}]})",
      R"({"responses":[{"id":0},{"id":"1","status":200}]} x)",
      R"({"responses":7,"responses":[]})",
      R"({"responses":[],"responses":7})",
      R"({"responses":[{"status":200.0,"body":[]}]})",
      R"({"responses":[{"body":[],"status":200.0}]})",
      R"({"responses":[{"id":"0","status":200,"body":{}}],"responses":null})",
      R"({"responses":null,"responses":[{"id":"1","status":200,"body":{"x":1}}]})",
      R"({"responses":[{"id":"0","status":200,"id":null,"status":null,"body":{"n":3.0},"body":null}]})",
  };
  const std::vector<std::string_view> ids = {"A", "B"};
  for (const auto& answer : answers) {
    // The message shows just the start of the answer, since the nested ones grow with kMaxDepth.
    EXPECT_EQ(printed(answer, ids, services::decodeBatchResponse, services::matchBatchResponses),
              printed(answer, ids, reference::decodeBatchResponse, reference::matchBatchResponses))
        << answer.substr(0, 80);
  }
}

}  // namespace
}  // namespace ov::testing
