// Graph's JSON batch: the reader's limits and refusals, and the service answering each call as
// it answers the same call made directly.
#include "platform/json/writer.h"
#include "sandbox/microsoft/graph_batch.h"
#include "sandbox_fixture.h"

namespace ov::sandbox::testing {
namespace {

using microsoft::readBatchRequest;

// {"requests":[...]} with `count` GET calls as ov-cli writes them.
std::string getBatch(std::size_t count, const std::string& user = "ann@example.org") {
  std::string body = "{\"requests\":[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += ",";
    body += R"({"headers":{"Content-Type":"application/json"},"id":")" + std::to_string(i) +
            R"(","method":"GET","url":"/users/)" + segment(user) + "/events/id" +
            std::to_string(i) + "\"}";
  }
  return body + "]}";
}

TEST(GraphBatchReader, TakesWhatGraphTakesAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::string body;
    int status;           // 0: read
    std::string message;  // a part of the refusal's message
  };
  const std::string call = R"("method":"GET","url":"/users/a/events/1")";
  const Case cases[] = {
      {"one call", getBatch(1), 0, ""},
      {"twenty calls", getBatch(20), 0, ""},
      {"twenty-one calls", getBatch(21), 400, "exceeds the limit of 20"},
      {"lower-case method, url without slash, body with its type",
       R"({"requests":[{"id":"a","method":"patch","url":"users/a/events/1",)"
       R"("headers":{"content-type":"application/json"},"body":{"subject":"x"}},)"
       R"({"id":"b","method":"GET","url":"/users/a/events/1","dependsOn":["a"]}]})",
       0, ""},
      {"not JSON", "{\"requests\":[", 400, "Invalid batch payload format."},
      {"not an object", "[]", 400, "Invalid batch payload format."},
      {"requests missing", "{}", 400, "Invalid batch payload format."},
      {"requests an object", R"({"requests":{}})", 400, "Invalid batch payload format."},
      {"no calls", R"({"requests":[]})", 400, "at least one request"},
      {"call a string", R"({"requests":["GET /me"]})", 400, "Invalid batch payload format."},
      {"id a number", R"({"requests":[{"id":1,)" + call + "}]}", 400, "non-empty string id"},
      {"id empty", R"({"requests":[{"id":"",)" + call + "}]}", 400, "non-empty string id"},
      {"id repeated", R"({"requests":[{"id":"1",)" + call + R"(},{"id":"1",)" + call + "}]}", 400,
       "must be unique"},
      {"method unknown", R"({"requests":[{"id":"1","method":"FETCH","url":"/x"}]})", 400,
       "unknown method"},
      {"method missing", R"({"requests":[{"id":"1","url":"/x"}]})", 400, "has no method"},
      {"url missing", R"({"requests":[{"id":"1","method":"GET"}]})", 400, "has no url"},
      {"url absolute", R"({"requests":[{"id":"1","method":"GET","url":"https://example.org/x"}]})",
       400, "must be relative"},
      {"url with a line break", R"({"requests":[{"id":"1","method":"GET","url":"/a\r\nb"}]})", 400,
       "is not valid"},
      {"headers an array", R"({"requests":[{"id":"1",)" + call + R"(,"headers":[]}]})", 400,
       "Invalid batch payload format."},
      {"header value a number", R"({"requests":[{"id":"1",)" + call + R"(,"headers":{"a":1}}]})",
       400, "Invalid batch payload format."},
      {"body without Content-Type",
       R"({"requests":[{"id":"1","method":"POST","url":"/users/a/events","body":{}}]})", 400,
       "does not contain Content-Type"},
      {"dependsOn unknown", R"({"requests":[{"id":"1",)" + call + R"(,"dependsOn":["9"]}]})", 400,
       "dependsOn"},
      {"dependsOn itself", R"({"requests":[{"id":"1",)" + call + R"(,"dependsOn":["1"]}]})", 400,
       "dependsOn"},
      {"too large", "{\"requests\":[],\"pad\":\"" + std::string(4 * 1024 * 1024, 'x') + "\"}", 413,
       "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = readBatchRequest(c.body);
    if (c.status == 0) {
      ASSERT_FALSE(read.refusal) << read.refusal->message;
      EXPECT_FALSE(read.calls.empty());
      for (const auto& call : read.calls) {
        EXPECT_EQ(call.url.front(), '/');
        EXPECT_TRUE(call.method == "GET" || call.method == "PATCH") << call.method;
      }
      continue;
    }
    ASSERT_TRUE(read.refusal);
    EXPECT_TRUE(read.calls.empty());
    EXPECT_EQ(read.refusal->status, c.status);
    EXPECT_NE(read.refusal->message.find(c.message), std::string::npos) << read.refusal->message;
  }
}

// Creates an event and returns its id.
std::string createEvent(Sandbox& sandbox, const std::string& user, const std::string& subject) {
  Response r = sandbox.graph("POST", "/users/" + segment(user) + "/events",
                             R"({"subject":")" + subject + "\"}");
  EXPECT_EQ(r.status, 201);
  return member(parsed(r), "id");
}

TEST(MicrosoftBatch, EachCallIsAnsweredAsItWouldBeDirectly) {
  Sandbox sandbox;
  const std::string user = "ann@example.org";
  const std::string first = createEvent(sandbox, user, "One");
  const std::string second = createEvent(sandbox, user, "Two");
  // As ov-cli writes it: found, missing, found again, and the same id twice.
  std::string body = "{\"requests\":[";
  const std::string ids[] = {first, "AAMkAmissing=", second, first};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) body += ",";
    body += R"({"headers":{"Content-Type":"application/json"},"id":")" + std::to_string(i) +
            R"(","method":"GET","url":"/users/)" + segment(user) + "/events/" + segment(ids[i]) +
            "\"}";
  }
  body += "]}";
  Response r = sandbox.graph("POST", "/$batch", body);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value answer = parsed(r);
  const json::Value* responses = answer.find("responses");
  ASSERT_TRUE(responses && responses->isArray());
  ASSERT_EQ(responses->asArray().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const json::Value& sub = responses->asArray()[i];
    EXPECT_EQ(member(sub, "id"), std::to_string(i));
    Response direct = sandbox.graph("GET", "/users/" + user + "/events/" + segment(ids[i]));
    EXPECT_EQ(sub.find("status")->asNumber(), direct.status);
    if (direct.status == 200) {
      EXPECT_EQ(*sub.find("body"), parsed(direct));
    } else {
      EXPECT_EQ(member(sub, "body/error/code"), "ErrorItemNotFound");
    }
    EXPECT_FALSE(member(sub, "headers/Content-Type").empty());
  }
}

TEST(MicrosoftBatch, WritesGoThroughTheSameCode) {
  Sandbox sandbox;
  const std::string id = createEvent(sandbox, "ann@example.org", "One");
  Response r = sandbox.graph(
      "POST", "/$batch",
      R"({"requests":[{"id":"c","method":"POST","url":"/users/ann@example.org/events",)"
      R"("headers":{"Content-Type":"application/json"},"body":{"subject":"Made"}},)"
      R"({"id":"p","method":"PATCH","url":"/users/ann@example.org/events/)" +
          segment(id) +
          R"(","headers":{"Content-Type":"application/json"},"body":{"subject":"Changed"}},)"
          R"({"id":"n","method":"POST","url":"/$batch","headers":{"Content-Type":"application/json"},"body":{}}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value answer = parsed(r);
  const auto& responses = answer.find("responses")->asArray();
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].find("status")->asNumber(), 201);
  EXPECT_EQ(responses[1].find("status")->asNumber(), 200);
  EXPECT_EQ(responses[2].find("status")->asNumber(), 400);  // no batch inside a batch
  const std::string made = member(responses[0], "body/id");
  EXPECT_EQ(member(parsed(sandbox.graph("GET", "/users/ann@example.org/events/" + segment(made))),
                   "subject"),
            "Made");
  EXPECT_EQ(member(parsed(sandbox.graph("GET", "/users/ann@example.org/events/" + segment(id))),
                   "subject"),
            "Changed");
}

TEST(MicrosoftBatch, LimitAndRefusalsAsAWhole) {
  Sandbox sandbox;
  Response twenty = sandbox.graph("POST", "/$batch", getBatch(20));
  EXPECT_EQ(twenty.status, 200);
  EXPECT_EQ(parsed(twenty).find("responses")->asArray().size(), 20u);
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"twenty-one", getBatch(21), 400},
      {"malformed", "{\"requests\":[{", 400},
      {"wrong types", R"({"requests":[{"id":7,"method":true,"url":[]}]})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = sandbox.graph("POST", "/$batch", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(member(parsed(r), "error/code"), "BadRequest");
  }
  EXPECT_EQ(member(parsed(sandbox.graph("POST", "/$batch", getBatch(21))), "error/message"),
            "Number of batch requests exceeds the limit of 20.");
  EXPECT_EQ(sandbox.graph("GET", "/$batch").status, 405);
}

TEST(MicrosoftBatch, AnswerOrderCanBeReversedOnRequest) {
  Sandbox sandbox{R"({"batchResponseOrder":"reverse"})"};
  const json::Value answer = parsed(sandbox.graph("POST", "/$batch", getBatch(3)));
  const auto& responses = answer.find("responses")->asArray();
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(member(responses[0], "id"), "2");
  EXPECT_EQ(member(responses[2], "id"), "0");
}

}  // namespace
}  // namespace ov::sandbox::testing
