// The Graph batch read against local fakes of the token endpoint and Graph's $batch endpoint:
// the checks in their order, the exact batch request, every way the sub-responses can come back,
// the failures before the batch was decoded, and no credential in any printed line.
#include "services/msgraph/batch.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "msgraph/graph_fixture.h"

namespace ov::testing {
namespace {

using fakes::Misbehaviour;
using fakes::RecordedRequest;

// A ready token for the data's "accessToken", so that tests using it need no sign-in request.
constexpr const char* kBatchToken = "batch-token-7Qx2";
const std::string kExecuteFailed = "Failed to execute batch request: ";
const std::string kReadFailed = "Failed to read batch response: ";
const std::string kAlpha = R"({"id":"A","subject":"Alpha"})";
const std::string kBravo = R"({"id":"B","subject":"Bravo"})";
const std::string kNotFound =
    R"({"error":{"code":"ErrorItemNotFound","message":"The specified object was not found in the store."}})";
// The entry expected for an identifier that no sub-response was matched to.
const std::string kNoResponse = R"({"error":"No response received for this eventID"})";

// The id is pasted between quotes without escaping and the body as it stands, so the one must need
// no escapes and the other must already be JSON text.
std::string sub(const std::string& id, int status, const std::string& body) {
  return R"({"id":")" + id + R"(","status":)" + std::to_string(status) + R"(,"body":)" + body + "}";
}

std::string responses(const std::vector<std::string>& subs) {
  std::string text = R"({"responses":[)";
  for (std::size_t i = 0; i < subs.size(); ++i) text += (i ? "," : "") + subs[i];
  return text + "]}";
}

std::string withToken(const std::string& members) {
  return std::string(R"({"accessToken":")") + kBatchToken + "\"" +
         (members.empty() ? "" : "," + members) + "}";
}

// The answer is pasted in as text and lines are compared whole, so callers must write its members
// in the order they are printed, which is by name.
std::string batchLine(bool success, const std::string& answer) {
  return std::string("{\"success\":") + (success ? "true" : "false") + ",\"message\":\"" +
         (success ? "Batch events processed successfully" : "Some events failed to retrieve") +
         "\",\"answer\":" + answer + "}\n";
}

// The ids and event identifiers (the last segment of "url") of a batch request, in order.
std::vector<std::pair<std::string, std::string>> subRequests(const RecordedRequest& r) {
  std::vector<std::pair<std::string, std::string>> list;
  auto body = json::parse(r.body);
  // A request of another shape gives an empty list, which then fails the caller's count, instead
  // of reading members that are not there. Within an element, id and url are taken for granted.
  if (!body || !body->find("requests") || !body->find("requests")->isArray()) return list;
  for (const auto& request : body->find("requests")->asArray()) {
    const std::string& url = request.find("url")->asString();
    // The last slash is a reliable divider because a slash inside an identifier is sent as %2F.
    // "/users/u/events/E20" gives "E20".
    list.emplace_back(request.find("id")->asString(), url.substr(url.rfind('/') + 1));
  }
  return list;
}

// A 200 answer to every sub-request of `r`, last first: the event {"id":<identifier>}.
std::string answerEvery(const RecordedRequest& r) {
  std::vector<std::string> subs;
  for (const auto& [id, eventID] : subRequests(r)) {
    // Inserting at the front turns the order round, so a batch of E0 and E1 is answered with id
    // "1" first, and matching by place would be noticed. The identifier is echoed as it stood in
    // the url, so this suits names that need no percent-encoding.
    subs.insert(subs.begin(), sub(id, 200, R"({"id":")" + eventID + "\"}"));
  }
  return responses(subs);
}

// "E0", "E1", ... as the data's "eventIDs" array text.
std::string numberedIDs(std::size_t count) {
  std::string list;
  // For a count of 2 this gives ["E0","E1"].
  for (std::size_t i = 0; i < count; ++i) list += (i ? ",\"E" : "\"E") + std::to_string(i) + "\"";
  return "[" + list + "]";
}

// An object's text from its members' names and value texts, in name order as printed.
std::string objectText(const std::map<std::string, std::string>& members) {
  // The map supplies the order: names are compared as text, so E10 comes before E2, as in the
  // printed line.
  std::string text;
  for (const auto& [name, value] : members)
    text += (text.empty() ? "" : ",") + jsonString(name) + ":" + value;
  return "{" + text + "}";
}

// Runs BatchGetEvents as a command would, from the data's text to the printed line. Tests set up
// the fake endpoints first, then call batch() and compare the line or look at the requests the
// fakes recorded.
class GraphBatchTest : public GraphTest {
 protected:
  std::string batch(const std::string& dataText) {
    auto data = json::parse(dataText);
    // Bad test data is recorded as a failure here without ending the test. The call then goes on
    // with an empty json::Value.
    EXPECT_TRUE(data.has_value()) << dataText;
    // Each run has a secret set of its own, as each command of the front end has.
    ctx_.secrets = std::make_shared<services::Secrets>();
    // The service is built anew for each call, after the test has made its changes to ctx_, such
    // as another Graph base.
    services::MSGraphService service = services::NewMSGraphService(ctx_);
    // Printing uses the same secret set that ctx_ held during the call, so a token learned while
    // signing in can be redacted from the line.
    return cli::JsonResult(service.BatchGetEvents(data ? *data : json::Value()), *ctx_.secrets);
  }
  void answerBatch(int status, const std::string& body) {
    answerGraph("POST", "/$batch", status, body);
  }

  // Two identifiers and a ready token: id "0" stands for A and id "1" for B in the answers used
  // with it.
  const std::string ab_ = withToken(R"("userID":"u","eventIDs":["A","B"])");
};

// Several rows break more than one rule, so the message shows which check ran first.
// {"eventIDs":"A"} lacks sign-in data and a userID and has a wrong list, yet it is the sign-in
// message that comes out.
TEST_F(GraphBatchTest, ChecksComeInOrderAndStopBeforeGraphIsAsked) {
  const std::string userID = "userID is required and must be a non-empty string";
  const std::string eventIDs = "eventIDs is required and must be a non-empty array";
  const std::string noValid = "No valid eventIDs provided";
  const struct {
    std::string data;
    std::string message;
  } cases[] = {
      {"[\"A\"]", "Invalid event data format"},
      {"null", "Invalid event data format"},
      {"\"x\"", "Invalid event data format"},
      // Sign-in comes before every key of the action.
      {R"({"eventIDs":"A"})",
       "tenantID is required and must be a non-empty string when accessToken is not provided"},
      {withToken(R"("eventIDs":["A"])"), userID},
      {withToken(R"("userID":"","eventIDs":["A"])"), userID},
      {withToken(R"("userID":["u"],"eventIDs":["A"])"), userID},
      {withToken(R"("userID":"u")"), eventIDs},
      {withToken(R"("userID":"u","eventIDs":[])"), eventIDs},
      {withToken(R"("userID":"u","eventIDs":"A")"), eventIDs},
      {withToken(R"("userID":"u","eventIDs":null)"), eventIDs},
      {withToken(R"("userID":"u","eventIDs":{"0":"A"})"), eventIDs},
      {withToken(R"("userID":"u","eventIDs":["",7])"), noValid},
      {withToken(R"("userID":"u","eventIDs":[null,{},["A"],true])"), noValid},
  };
  for (const auto& c : cases) EXPECT_EQ(batch(c.data), failed(c.message)) << c.data;
  // Neither fake has seen a request, so the rows above were all refused before anything went out.
  EXPECT_TRUE(graph_.requests().empty());
  EXPECT_TRUE(login_.requests().empty());

  // Without a ready token the grant runs first, so its request is made even when the action's
  // own keys are missing; Graph still is not asked.
  EXPECT_EQ(batch("{" + kCredentials + R"(,"userID":"u","eventIDs":[""]})"), failed(noValid));
  EXPECT_EQ(batch("{" + kCredentials + R"(,"eventIDs":["A"]})"), failed(userID));
  // One grant for each of the two calls, as each call has a service and a secret set of its own.
  EXPECT_EQ(login_.requests().size(), 2u);
  EXPECT_TRUE(graph_.requests().empty());
}

TEST_F(GraphBatchTest, SendsOneBatchOfTheValidIdentifiersAndMatchesByID) {
  // Answered out of order: matching goes by id, not by position in the answer.
  answerBatch(200, responses({sub("1", 200, kBravo), sub("0", 200, kAlpha)}));
  // The empty string, the 5 and the null are dropped before the numbering. B is fifth in the data
  // but is sent with id "1", which is what the answer above refers to.
  EXPECT_EQ(
      batch("{" + kCredentials + R"(,"userID":"ann@example.com","eventIDs":["A","",5,null,"B"]})"),
      batchLine(true, R"({"A":)" + kAlpha + R"(,"B":)" + kBravo + "}"));

  const auto seen = graph_.requests();
  // An assertion, because seen[0] is read next and must exist.
  ASSERT_EQ(seen.size(), 1u);
  const RecordedRequest& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1.0/$batch");
  EXPECT_EQ(r.query, "");
  // The set is compared whole, so an extra header would fail the test as well as a lost one.
  EXPECT_EQ(ourHeaders(r), (std::set<std::string>{"authorization", "content-type"}));
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The body is compared byte for byte, which also pins the order of the members and of the
  // sub-requests. The @ in the user's name stays as it is in the url.
  EXPECT_EQ(
      r.body,
      R"({"requests":[)"
      R"({"headers":{"Content-Type":"application/json"},"id":"0","method":"GET","url":"/users/ann@example.com/events/A"},)"
      R"({"headers":{"Content-Type":"application/json"},"id":"1","method":"GET","url":"/users/ann@example.com/events/B"}]})");
}

// Three positions for two distinct identifiers: ids "0" and "1" both stand for the first one and
// "2" for the other. Reserved characters such as / and ? are percent-encoded, so they cannot split
// or end the path.
TEST_F(GraphBatchTest, IdentifiersStayOneSegmentAndDuplicatesAreRequestedTwice) {
  const std::string data = withToken(
      R"("userID":"room/1?x#y z%@example.com","eventIDs":["AAMk/+=?..","AAMk/+=?..","\u00fc"])");
  const std::string event = R"({"id":"AAMk/+=?.."})";
  // The later sub-response for the same identifier wins, in either order; a refusal seen on
  // the way still makes the batch a failure.
  answerBatch(200,
              responses({sub("0", 404, kNotFound), sub("2", 200, "{}"), sub("1", 200, event)}));
  // Id "1" comes last for the shared identifier, so its event replaces the earlier 404. The line
  // still reports a failure.
  EXPECT_EQ(batch(data), batchLine(false, R"({"AAMk/+=?..":)" + event + ",\"\xc3\xbc\":{}}"));
  answerBatch(200,
              responses({sub("1", 200, event), sub("2", 200, "{}"), sub("0", 404, kNotFound)}));
  // The same three sub-responses with the 404 last: now the refusal is what stays in the entry.
  EXPECT_EQ(batch(data),
            batchLine(false, R"({"AAMk/+=?..":{"error":)" + kNotFound + "},\"\xc3\xbc\":{}}"));

  const auto seen = graph_.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The slash, question mark, hash, space and percent sign of the userID become %2F, %3F, %23, %20
  // and %25.
  const std::string user = "/users/room%2F1%3Fx%23y%20z%25@example.com/events/";
  // The duplicate is not folded away before sending: it appears under both ids. The last
  // identifier is one character but two bytes in UTF-8, hence %C3%BC.
  EXPECT_EQ(
      seen[0].body,
      R"({"requests":[)"
      R"({"headers":{"Content-Type":"application/json"},"id":"0","method":"GET","url":")" +
          user +
          R"(AAMk%2F%2B%3D%3F.."},)"
          R"({"headers":{"Content-Type":"application/json"},"id":"1","method":"GET","url":")" +
          user +
          R"(AAMk%2F%2B%3D%3F.."},)"
          R"({"headers":{"Content-Type":"application/json"},"id":"2","method":"GET","url":")" +
          user + R"(%C3%BC"}]})");
}

TEST_F(GraphBatchTest, EverySubResponseIsJudgedOnItsOwn) {
  // The entries when both events arrive. Some rows pair them with a false success, because a stray
  // sub-response spoils the flag without touching what was matched.
  const std::string both = R"({"A":)" + kAlpha + R"(,"B":)" + kBravo + "}";
  // All rows answer the two identifiers of ab_ with HTTP 200, so the results differ by the
  // sub-responses alone. In the 2xx row, id "1" is answered twice, first with 200 and then with
  // 300; the later one stays and, being outside 2xx, is wrapped as an error. The status 4294967496
  // is 2^32 + 200 and must not be taken for 200.
  const struct {
    const char* name;
    std::string answer;
    std::string line;
  } cases[] = {
      {"one 404 with Graph's error body",
       responses({sub("0", 200, kAlpha), sub("1", 404, kNotFound)}),
       batchLine(false, R"({"A":)" + kAlpha + R"(,"B":{"error":)" + kNotFound + "}}")},
      {"one left out", responses({sub("1", 200, kBravo)}),
       batchLine(false, R"({"A":)" + kNoResponse + R"(,"B":)" + kBravo + "}")},
      {"ids naming no position, besides a full set",
       responses({sub("9", 200, kAlpha), sub("0", 200, kAlpha), sub("x", 200, kAlpha),
                  sub("1", 200, kBravo), sub("-1", 200, kAlpha), sub("", 200, kAlpha),
                  sub(" 1", 200, kAlpha), sub("1.0", 200, kAlpha), sub("+", 200, kAlpha)}),
       batchLine(false, both)},
      {"a null sub-response names no position",
       R"({"responses":[null,)" + sub("0", 200, kAlpha) + "," + sub("1", 200, kBravo) + "]}",
       batchLine(false, both)},
      {"ids with a sign or leading zeros still name their position",
       responses({sub("-0", 200, kAlpha), sub("+01", 200, kBravo)}), batchLine(true, both)},
      {"no responses member", "{}",
       batchLine(false, R"({"A":)" + kNoResponse + R"(,"B":)" + kNoResponse + "}")},
      {"a null answer", "null",
       batchLine(false, R"({"A":)" + kNoResponse + R"(,"B":)" + kNoResponse + "}")},
      {"a null responses member", R"({"responses":null,"@odata.context":7})",
       batchLine(false, R"({"A":)" + kNoResponse + R"(,"B":)" + kNoResponse + "}")},
      {"a sub-response without a status",
       R"({"responses":[{"id":"0","body":{}},)" + sub("1", 200, kBravo) + "]}",
       batchLine(false, R"({"A":{"error":{}},"B":)" + kBravo + "}")},
      // Without a body: a 2xx stores null, a refusal wraps null.
      {"sub-responses without a body",
       R"({"responses":[{"id":"0","status":204},{"id":"1","status":500,"body":null}]})",
       batchLine(false, R"({"A":null,"B":{"error":null}})")},
      {"the edges of 2xx",
       responses({sub("0", 299, kAlpha), sub("1", 200, kBravo), sub("1", 300, "{}")}),
       batchLine(false, R"({"A":)" + kAlpha + R"(,"B":{"error":{}}})")},
      {"a status that is 2xx only when cut to 32 bits",
       R"({"responses":[{"id":"0","status":4294967496,"body":{}},{"id":"1","status":200,"body":{}}]})",
       batchLine(false, R"({"A":{"error":{}},"B":{}})")},
      {"null members and other members are passed over",
       R"({"responses":[{"id":"0","status":200,"id":null,"status":null,"body":{"n":3.0},"x":[1]},)"
       R"({"id":"1","status":200,"body":{"s":"<b>&\u2028","deep":{"z":1e21,"a":-0.0}}}]})",
       batchLine(
           true,
           R"({"A":{"n":3},"B":{"deep":{"a":-0,"z":1e+21},"s":"\u003cb\u003e\u0026\u2028"}})")},
  };
  for (const auto& c : cases) {
    // Sets this row's answer before the run, in place of the one from the row before.
    answerBatch(200, c.answer);
    EXPECT_EQ(batch(ab_), c.line) << c.name;
  }
}

// Exactly 200 is required of the batch itself. The 201 row carries a complete set of good
// sub-responses and is refused all the same, without its events being printed.
TEST_F(GraphBatchTest, AnswersOtherThan200FailTheWholeBatch) {
  const struct {
    int status;
    std::string body;
  } cases[] = {
      {400, R"({"error":{"code":"BadRequest","message":"Invalid batch payload format."}})"},
      {429, R"({"error":{"code":"TooManyRequests"}})"},
      {201, responses({sub("0", 200, kAlpha), sub("1", 200, kBravo)})},
      {204, ""},
      {500, "<h1>oops</h1>\n"},
  };
  for (const auto& c : cases) {
    answerBatch(c.status, c.body);
    // The body follows the prefix in full, with the final newline of the 500 row. For the empty
    // 204 the message ends right after the prefix.
    EXPECT_EQ(batch(ab_), failed("Batch request failed: " + c.body)) << c.status;
  }
}

// One badly typed sub-response fails the whole batch: in the second row responses[0] is fine, but
// its event is not printed. The status rows show that the literal must be a plain integer, so
// 200.0 and 2e2 are refused, and 9223372036854775808 is one more than 64 signed bits can hold.
TEST_F(GraphBatchTest, AnAnswerOfTheWrongShapeIsAParseFailure) {
  const std::string prefix = "Failed to parse batch response: ";
  const struct {
    std::string answer;
    std::string detail;
  } cases[] = {
      {R"({"responses":[{"id":0,"status":200,"body":{}}]})",
       "responses[0].id is a number, not a string"},
      {R"({"responses":[{"id":"0","status":200,"body":{}},{"id":"1","status":200,"body":"x"}]})",
       "responses[1].body is a string, not an object"},
      {R"({"responses":[{"id":"0","status":200,"body":[]}]})",
       "responses[0].body is an array, not an object"},
      {R"({"responses":[{"id":"0","status":"200"}]})",
       "responses[0].status is a string, not an integer"},
      {R"({"responses":[{"id":"0","status":200.5}]})",
       "responses[0].status is not an integer of at most 64 bits"},
      {R"({"responses":[{"id":"0","status":200.0}]})",
       "responses[0].status is not an integer of at most 64 bits"},
      {R"({"responses":[{"id":"0","status":2e2}]})",
       "responses[0].status is not an integer of at most 64 bits"},
      {R"({"responses":[{"id":"0","status":9223372036854775808}]})",
       "responses[0].status is not an integer of at most 64 bits"},
      {R"({"responses":[{"id":"0","status":200,"body":{}}, "x"]})",
       "responses[1] is a string, not an object"},
      {R"({"responses":{"0":{}}})", "responses is an object, not an array"},
      // A type error in an earlier occurrence of a name counts too.
      {R"({"responses":7,"responses":[]})", "responses is a number, not an array"},
      {"[]", "batch response is a json array, not an object"},
      {"\"ok\"", "batch response is a json string, not an object"},
      {"", "unexpected end of json input at offset 0"},
      {"<html>busy</html>", "invalid character '<' looking for beginning of value at offset 0"},
      {"{\"responses\":[]} x", "invalid character 'x' after top-level value at offset 17"},
  };
  for (const auto& c : cases) {
    answerBatch(200, c.answer);
    EXPECT_EQ(batch(ab_), failed(prefix + c.detail)) << c.answer;
  }
}

// The transport's own text follows the prefix; which prefix depends on whether the answer had
// begun when the transfer broke.
void expectFailureWithDetail(const std::string& line, const std::string& prefix) {
  const std::string start = "{\"success\":false,\"message\":\"" + prefix;
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // test for a prefix.
  EXPECT_EQ(line.rfind(start, 0), 0u) << line;
  // A line with just the closing quote, brace and newline after the prefix is three characters
  // longer and fails here, so the transport must have added some text.
  EXPECT_GT(line.size(), start.size() + 5) << line;
}

// The prefix tells how far the exchange got. Without a usable status line the request counts as
// not executed; once the status has arrived, a broken body counts as a failed read.
TEST_F(GraphBatchTest, NoAnswerOrABrokenAnswerFromGraph) {
  const struct {
    Misbehaviour fault;
    std::string prefix;
  } cases[] = {
      {Misbehaviour::ResetConnection, kExecuteFailed},
      {Misbehaviour::Garbage, kExecuteFailed},
      // The status line came, then the body broke off.
      {Misbehaviour::TruncatedBody, kReadFailed},
  };
  for (const auto& c : cases) {
    graph_.misbehave(c.fault);
    expectFailureWithDetail(batch(ab_), c.prefix);
  }
  // The fault is lifted before the next check, so that a failure there can come from the base
  // address alone.
  graph_.misbehave(Misbehaviour::None);

  // A base that is not https is refused before anything is sent: the token stays off the wire.
  ctx_.endpoints.graphBase = "http://" + graph_.baseUrl().substr(8) + "/v1.0";
  // The fake keeps the requests of the faulty runs above, so the check compares counts from before
  // and after instead of expecting an empty list.
  const auto before = graph_.requests().size();
  EXPECT_EQ(batch(ab_), failed("Failed to create batch request: graph base is not an https url"));
  EXPECT_EQ(graph_.requests().size(), before);
}

TEST_F(GraphBatchTest, NoCredentialReachesAnyPrintedLine) {
  // Uses the sign-in grant, so the bearer token comes from the token endpoint during the run and
  // does not stand in the data.
  const std::string withGrant = "{" + kCredentials + R"(,"userID":"u","eventIDs":["A","B"]})";
  // Graph echoing the bearer header: into a refusal of the batch, into a refused sub-response,
  // and, escaped so that only the decoded text shows it, into an event and a member name.
  auto echo = [](int status) {
    // The status is captured by value because the returned handler runs after echo has returned.
    return [status](const RecordedRequest& r) {
      const std::string header = r.header("Authorization");
      // In this case the answer's body is copied into the failure message as text, without being
      // matched as a batch.
      if (status != 200) return reply(status, "{\"echo\":" + jsonString(header) + "}");
      std::string escaped = header;
      escaped.replace(escaped.find('e', 7), 1, "\\u0065");
      return reply(200,
                   responses({sub("0", 200, "{\"echo\":\"" + escaped + "\",\"" + escaped + "\":1}"),
                              sub("1", 401, "{\"echo\":" + jsonString(header) + "}")}));
    };
  };
  std::vector<std::string> lines;
  // The order matters below: lines[0] is the refused batch and lines[1] the decoded one.
  for (int status : {401, 200}) {
    graph_.onAny(echo(status));
    lines.push_back(batch(withGrant));
  }
  EXPECT_EQ(lines[0], failed(R"(Batch request failed: {"echo":"Bearer [REDACTED]"})"));
  // The member name is redacted as well as the values. It sorts before "echo" because capital
  // letters come first.
  EXPECT_EQ(lines[1], batchLine(false, R"({"A":{"Bearer [REDACTED]":1,"echo":"Bearer [REDACTED]"},)"
                                       R"("B":{"error":{"echo":"Bearer [REDACTED]"}}})"));
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("GRAPH-TOKEN"), std::string::npos) << line;
    EXPECT_EQ(line.find("9f8e7d6c5b4a"), std::string::npos) << line;
  }
}

TEST_F(GraphBatchTest, LongListsGoOutAsConsecutiveBatchesOfAtMostTwenty) {
  // Counts on both sides of the limit: 20 fits in one batch, 21 and 40 need two, 41 needs three.
  for (const std::size_t count : {20u, 21u, 40u, 41u}) {
    graph_.on("POST", "/v1.0/$batch",
              [](const RecordedRequest& r) { return reply(200, answerEvery(r)); });
    // Requests add up over the rounds of this loop, so each round looks just at those recorded
    // after this count.
    const auto before = graph_.requests().size();
    std::map<std::string, std::string> events;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string id = "E" + std::to_string(i);
      events[id] = R"({"id":")" + id + "\"}";
    }
    EXPECT_EQ(batch(withToken(R"("userID":"u","eventIDs":)" + numberedIDs(count))),
              batchLine(true, objectText(events)))
        << count;

    // Each batch carries the next positions of the list, numbered as in the whole list.
    const auto seen = graph_.requests();
    // Division rounded up: for 41 identifiers (41 + 19) / 20 is 3, for 40 it is 59 / 20, which is
    // 2.
    ASSERT_EQ(seen.size() - before, (count + 19) / 20) << count;
    // Runs on across the batches without being reset, which is how the ids are checked to continue
    // from one batch to the next.
    std::size_t next = 0;
    for (std::size_t k = before; k < seen.size(); ++k) {
      const auto subs = subRequests(seen[k]);
      // Twenty, or what is left for the last batch: with 41 identifiers the third starts at 40 and
      // carries 1.
      EXPECT_EQ(subs.size(), std::min<std::size_t>(20, count - next)) << count;
      for (const auto& [id, eventID] : subs) {
        EXPECT_EQ(id, std::to_string(next)) << count;
        EXPECT_EQ(eventID, "E" + std::to_string(next)) << count;
        ++next;
      }
      EXPECT_EQ(seen[k].header("Authorization"), std::string("Bearer ") + kBatchToken);
    }
    // The positions seen add up to the whole list, so no identifier was left out at the end.
    EXPECT_EQ(next, count);
    // The second batch of 21 holds one sub-request, short enough to compare whole. Its id is "20",
    // not "0".
    if (count == 21) {
      EXPECT_EQ(
          seen.back().body,
          R"({"requests":[{"headers":{"Content-Type":"application/json"},"id":"20","method":"GET","url":"/users/u/events/E20"}]})");
    }
  }
}

// An id counts just for the batch that sent it, although the numbering runs through the whole
// list. With 21 identifiers, 0 to 19 belong to the first batch and 20 to the second.
TEST_F(GraphBatchTest, EachBatchMatchesOnlyItsOwnIDs) {
  const std::string event = R"({"id":"mine"})";
  const std::string stolen = R"({"id":"not mine"})";
  // The first batch's sub-responses, then the second's, for 21 identifiers.
  const struct {
    const char* name;
    std::string eventIDs;
    std::vector<std::string> first;
    std::vector<std::string> second;
    std::string line;
  } cases[] = {
      {"an id of the other batch names nothing",
       numberedIDs(21),
       [&] {
         std::vector<std::string> subs;
         // Id "0" is left out of the first answer, and "20", which belongs to the second batch, is
         // put in. Matching against the whole list would wrongly give E20 an event here.
         for (int i = 1; i < 20; ++i) subs.push_back(sub(std::to_string(i), 200, event));
         subs.push_back(sub("20", 200, stolen));
         return subs;
       }(),
       {sub("0", 200, stolen), sub("-0", 200, stolen), sub("+00", 200, stolen)},
       [&] {
         // E0 went unanswered in its own batch and E20 in the second, whose answer names position
         // 0 three times in different spellings. Both keep the "no response" entry.
         std::map<std::string, std::string> entries{{"E0", kNoResponse}, {"E20", kNoResponse}};
         for (int i = 1; i < 20; ++i) entries["E" + std::to_string(i)] = event;
         return batchLine(false, objectText(entries));
       }()},
      {"one identifier in both batches: the second batch's answer stays",
       R"(["A","B","C","D","E","F","G","H","I","J","K","L","M","N","O","P","Q","R","S","T","A"])",
       [&] {
         // A stands at positions 0 and 20. It is refused here and found in the second batch, so
         // the event replaces the error while the overall result stays a failure.
         std::vector<std::string> subs{sub("0", 404, kNotFound)};
         for (int i = 1; i < 20; ++i) subs.push_back(sub(std::to_string(i), 200, event));
         return subs;
       }(),
       {sub("20", 200, kAlpha)},
       [&] {
         std::string answer = R"({"A":)" + kAlpha;
         // B to T are the nineteen identifiers at positions 1 to 19, which the first batch
         // answered.
         for (char c = 'B'; c <= 'T'; ++c) answer += std::string(",\"") + c + "\":" + event;
         return batchLine(false, answer + "}");
       }()},
      {"one identifier in both batches, refused the second time",
       R"(["A","B","C","D","E","F","G","H","I","J","K","L","M","N","O","P","Q","R","S","T","A"])",
       [&] {
         std::vector<std::string> subs;
         // Here A succeeds in the first batch, and the refusal in the second replaces its event.
         for (int i = 0; i < 20; ++i)
           subs.push_back(sub(std::to_string(i), 200, i ? event : kAlpha));
         return subs;
       }(),
       {sub("20", 404, kNotFound)},
       [&] {
         std::string answer = R"({"A":{"error":)" + kNotFound + "}";
         for (char c = 'B'; c <= 'T'; ++c) answer += std::string(",\"") + c + "\":" + event;
         return batchLine(false, answer + "}");
       }()},
  };
  for (const auto& c : cases) {
    // The handler is stored in the fake server, so the counter is shared with it: the handler
    // counts up, and the test reads the number after the run.
    auto calls = std::make_shared<int>(0);
    const std::string first = responses(c.first);
    const std::string second = responses(c.second);
    graph_.on("POST", "/v1.0/$batch", [calls, first, second](const RecordedRequest&) {
      // The first call gets the first answer and any later one the second.
      return reply(200, ++*calls == 1 ? first : second);
    });
    EXPECT_EQ(batch(withToken(R"("userID":"u","eventIDs":)" + c.eventIDs)), c.line) << c.name;
    // The identifier repeated in the second batch is still asked for, so two requests are
    // expected.
    EXPECT_EQ(*calls, 2) << c.name;
  }
}

// The first of three batches succeeds and the second fails in a different way in each row. The
// line then holds just the failure, with none of the events already fetched.
TEST_F(GraphBatchTest, ABatchThatFailsAsAWholeEndsTheRun) {
  const std::string tooMany =
      R"({"error":{"code":"TooManyRequests","message":"Too many requests."}})";
  const struct {
    const char* name;
    int status;
    std::string body;
    Misbehaviour fault;
    std::string line;  // the whole line, or for a transport failure the message's prefix
  } cases[] = {
      {"refused", 429, tooMany, Misbehaviour::None, failed("Batch request failed: " + tooMany)},
      {"not a batch answer", 200, "<html>busy</html>", Misbehaviour::None,
       failed("Failed to parse batch response: invalid character '<' looking for beginning of "
              "value at offset 0")},
      {"a sub-response of the wrong shape", 200, R"({"responses":[{"id":20}]})", Misbehaviour::None,
       failed("Failed to parse batch response: responses[0].id is a number, not a string")},
      {"a body that broke off", 200, "", Misbehaviour::TruncatedBody, kReadFailed},
      {"no answer", 200, "", Misbehaviour::ResetConnection, kExecuteFailed},
  };
  for (const auto& c : cases) {
    auto calls = std::make_shared<int>(0);
    // A fault set during the row before would otherwise hit this row's first request.
    graph_.misbehave(Misbehaviour::None);
    // The row is captured by value because the handler stays registered after the loop has moved
    // on.
    graph_.on("POST", "/v1.0/$batch", [this, calls, c](const RecordedRequest& r) {
      if (++*calls == 1) {
        // The second request meets the fault.
        if (c.fault != Misbehaviour::None) graph_.misbehave(c.fault);
        return reply(200, answerEvery(r));
      }
      return reply(c.status, c.body);
    });
    const auto before = graph_.requests().size();
    // 41 identifiers make three batches, so there is one left to hold back after the second has
    // failed.
    const std::string line = batch(withToken(R"("userID":"u","eventIDs":)" + numberedIDs(41)));
    if (c.fault == Misbehaviour::None) {
      EXPECT_EQ(line, c.line) << c.name;
    } else {
      // The transport's wording is not fixed, so for these rows just the prefix and the presence
      // of some detail are checked.
      expectFailureWithDetail(line, c.line);
    }
    // The third batch is never sent.
    EXPECT_EQ(graph_.requests().size() - before, 2u) << c.name;
  }
  graph_.misbehave(Misbehaviour::None);
}

// The position rule on its own, where the run above cannot reach: overflow and large lists.
TEST(BatchPosition, NamesOnlyPositionsInsideTheList) {
  // A position must be smaller than count: "4999" of 5000 is the last one, "5000" is outside, and
  // with a count of 0 even "0" names nothing. The sign is allowed once, so "-00" is 0 while "-1"
  // and "--1" are refused. 18446744073709551617 is 2^64 + 1; if it wrapped round to 1, the huge
  // count in its row would let it through.
  const struct {
    const char* id;
    std::size_t count;
    // Empty when the id names no position, which the comparison keeps apart from position 0.
    std::optional<std::size_t> position;
  } cases[] = {
      {"0", 1, 0},
      {"-0", 1, 0},
      {"+0", 1, 0},
      {"000", 1, 0},
      {"4999", 5000, 4999},
      {"5000", 5000, std::nullopt},
      {"-1", 5000, std::nullopt},
      {"-00", 5000, 0},
      {"1", 0, std::nullopt},
      {"0", 0, std::nullopt},
      {"99999999999999999999999999", 5000, std::nullopt},
      {"18446744073709551617", static_cast<std::size_t>(-1), std::nullopt},
      {"1 ", 5, std::nullopt},
      {"0x1", 5, std::nullopt},
      {"١", 5, std::nullopt},
      {"--1", 5, std::nullopt},
      {"", 5, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::batchPosition(c.id, c.count), c.position) << c.id << " of " << c.count;
  }
}

}  // namespace
}  // namespace ov::testing
