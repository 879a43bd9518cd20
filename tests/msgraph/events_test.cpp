// The four Graph event operations against local fakes of the token endpoint and Graph: every
// check in its order, the exact requests, the printed lines, and no credential in any of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgraph/graph_fixture.h"

namespace ov::testing {
namespace {

using fakes::Misbehaviour;
using fakes::RecordedRequest;

const std::string kReady = "\"accessToken\":\"ready\"";

std::string withReadyToken(const std::string& members) {
  return "{" + kReady + (members.empty() ? "" : "," + members) + "}";
}

TEST_F(GraphTest, ChecksComeInOrderAndStopBeforeGraphIsAsked) {
  const std::string userID = "userID is required and must be a non-empty string";
  const std::string eventID = "eventID is required and must be a non-empty string";
  const std::string notArray = "attendees must be an array of email strings";
  const std::string badAttendee = "attendees must be an array of non-empty email strings";
  const std::string create = "\"userID\":\"u\",\"subject\":\"s\",\"start\":\"a\",\"end\":\"b\",";
  const struct {
    const char* action;
    std::string data;
    std::string message;
  } cases[] = {
      {"createEvent", "[1]", "Invalid event data format"},
      {"modifyEvent", "null", "Invalid event data format"},
      {"deleteEvent", "\"x\"", "Invalid event data format"},
      {"getEvent", "7", "Invalid event data format"},
      {"createEvent", withReadyToken(""), userID},
      {"createEvent", withReadyToken("\"userID\":5,\"subject\":\"s\""), userID},
      {"modifyEvent", withReadyToken("\"userID\":\"\",\"eventID\":\"e\""), userID},
      {"deleteEvent", withReadyToken("\"eventID\":\"e\""), userID},
      {"getEvent", withReadyToken("\"userID\":null"), userID},
      {"createEvent", withReadyToken("\"userID\":\"u\""),
       "subject is required and must be a non-empty string"},
      {"createEvent", withReadyToken("\"userID\":\"u\",\"subject\":\"\",\"start\":\"a\""),
       "subject is required and must be a non-empty string"},
      {"createEvent", withReadyToken("\"userID\":\"u\",\"subject\":\" \",\"start\":5"),
       "start is required and must be a non-empty string"},
      {"createEvent",
       withReadyToken("\"userID\":\"u\",\"subject\":\"s\",\"start\":\"a\",\"end\":\"\""),
       "end is required and must be a non-empty string"},
      {"createEvent", withReadyToken(create + "\"attendees\":\"a@x.org\""), notArray},
      {"createEvent", withReadyToken(create + "\"attendees\":null"), notArray},
      {"createEvent", withReadyToken(create + "\"attendees\":{\"0\":\"a@x.org\"}"), notArray},
      {"createEvent", withReadyToken(create + "\"attendees\":[\"a@x.org\",\"\"]"), badAttendee},
      {"createEvent", withReadyToken(create + "\"attendees\":[\"a@x.org\",7,\"\"]"), badAttendee},
      {"modifyEvent", withReadyToken("\"userID\":\"u\""), eventID},
      {"modifyEvent", withReadyToken("\"userID\":\"u\",\"eventID\":\"\",\"subject\":\"s\""),
       eventID},
      {"deleteEvent", withReadyToken("\"userID\":\"u\",\"eventID\":[]"), eventID},
      {"getEvent", withReadyToken("\"userID\":\"u\",\"eventID\":5"), eventID},
      {"modifyEvent", withReadyToken("\"userID\":\"u\",\"eventID\":\"e\",\"attendees\":\"a@x\""),
       notArray},
      {"modifyEvent", withReadyToken("\"userID\":\"u\",\"eventID\":\"e\",\"attendees\":[{}]"),
       badAttendee},
      {"modifyEvent", withReadyToken("\"userID\":\"u\",\"eventID\":\"e\""), "No fields to update"},
      // A zone without its date and time adds nothing; nor do empty texts or mistyped flags.
      {"modifyEvent",
       withReadyToken("\"userID\":\"u\",\"eventID\":\"e\",\"endTimeZone\":\"UTC\","
                      "\"startTimeZone\":\"UTC\",\"subject\":\"\",\"body\":\"\",\"location\":\"\","
                      "\"start\":7,\"sensitivity\":\"\",\"showAs\":\"\",\"isAllDay\":\"true\","
                      "\"isReminderOn\":1"),
       "No fields to update"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.action, c.data), failed(c.message)) << c.action << " " << c.data;
  }
  EXPECT_TRUE(graph_.requests().empty());
  EXPECT_TRUE(login_.requests().empty());
}

TEST_F(GraphTest, TheTokenIsFetchedBeforeTheOperationsOwnKeysAreRead) {
  EXPECT_EQ(run("createEvent", "{" + kCredentials + ",\"subject\":\"s\"}"),
            failed("userID is required and must be a non-empty string"));
  EXPECT_EQ(run("modifyEvent", "{" + kCredentials + ",\"userID\":\"u\",\"eventID\":\"e\"}"),
            failed("No fields to update"));
  EXPECT_EQ(run("createEvent", "{" + kCredentials +
                                   ",\"userID\":\"u\",\"subject\":\"s\",\"start\":\"a\","
                                   "\"end\":\"b\",\"attendees\":null}"),
            failed("attendees must be an array of email strings"));
  EXPECT_EQ(login_.requests().size(), 3u);
  EXPECT_TRUE(graph_.requests().empty());
}

TEST_F(GraphTest, CreateSendsTheMinimalEventAndPrintsGraphsAnswer) {
  answerGraph("POST", "/users/ann@example.com/events", 201,
              "{\"id\":\"AAMkAD1=\",\"subject\":\"Planning\"}");
  EXPECT_EQ(run("createEvent", "{" + kCredentials +
                                   ",\"userID\":\"ann@example.com\",\"subject\":\"Planning\","
                                   "\"start\":\"2024-05-01T09:00:00\","
                                   "\"end\":\"2024-05-01T10:00:00\"}"),
            "{\"success\":true,\"message\":\"Event created successfully\",\"answer\":"
            "{\"id\":\"AAMkAD1=\",\"subject\":\"Planning\"}}\n");
  const auto seen = graph_.requests();
  ASSERT_EQ(seen.size(), 1u);
  const RecordedRequest& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1.0/users/ann@example.com/events");
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(ourHeaders(r), (std::set<std::string>{"authorization", "content-type"}));
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"end\":{\"dateTime\":\"2024-05-01T10:00:00\",\"timeZone\":\"UTC\"},"
            "\"start\":{\"dateTime\":\"2024-05-01T09:00:00\",\"timeZone\":\"UTC\"},"
            "\"subject\":\"Planning\"}");
  // The grant and Graph share one HTTPS client: one connection each.
  EXPECT_EQ(login_.connectionCount(), 1u);
  EXPECT_EQ(graph_.connectionCount(), 1u);
}

TEST_F(GraphTest, CreateBuildsEveryMemberFromItsKey) {
  graph_.onAny([](const RecordedRequest&) { return reply(201, "{}"); });
  const struct {
    std::string data;
    std::string body;
  } cases[] = {
      {"\"subject\":\" \",\"start\":\"2024-05-01\",\"end\":\"2024-05-02\","
       "\"startTimeZone\":\"\",\"endTimeZone\":7,\"body\":\"Line 1\\nLine <2>\","
       "\"location\":\"Room 1\",\"attendees\":[],\"isAllDay\":\"true\",\"isReminderOn\":false,"
       "\"sensitivity\":\"private\",\"showAs\":\"busy\"",
       "{\"attendees\":[],\"body\":{\"content\":\"Line 1\\nLine \\u003c2\\u003e\","
       "\"contentType\":\"Text\"},\"end\":{\"dateTime\":\"2024-05-02\",\"timeZone\":\"UTC\"},"
       "\"isReminderOn\":false,\"location\":{\"displayName\":\"Room 1\"},"
       "\"sensitivity\":\"private\",\"showAs\":\"busy\","
       "\"start\":{\"dateTime\":\"2024-05-01\",\"timeZone\":\"UTC\"},\"subject\":\" \"}"},
      // Zones and values go out unchecked and untrimmed; attendees keep order and duplicates.
      {"\"subject\":\"S\",\"start\":\"tomorrow\",\"end\":\"later\","
       "\"startTimeZone\":\"Europe/Berlin\",\"endTimeZone\":\" \",\"body\":\"\",\"location\":\"\","
       "\"attendees\":[\"b@x.org\",\"not an address\",\"b@x.org\"],\"isAllDay\":true,"
       "\"isReminderOn\":null,\"sensitivity\":7,\"showAs\":\"\"",
       "{\"attendees\":[{\"emailAddress\":{\"address\":\"b@x.org\"},\"type\":\"required\"},"
       "{\"emailAddress\":{\"address\":\"not an address\"},\"type\":\"required\"},"
       "{\"emailAddress\":{\"address\":\"b@x.org\"},\"type\":\"required\"}],"
       "\"end\":{\"dateTime\":\"later\",\"timeZone\":\" \"},\"isAllDay\":true,"
       "\"start\":{\"dateTime\":\"tomorrow\",\"timeZone\":\"Europe/Berlin\"},\"subject\":\"S\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("createEvent", withReadyToken("\"userID\":\"u\"," + c.data)),
              "{\"success\":true,\"message\":\"Event created successfully\",\"answer\":{}}\n");
    ASSERT_FALSE(graph_.requests().empty());
    EXPECT_EQ(graph_.requests().back().body, c.body);
  }
}

TEST_F(GraphTest, CreateSendsTheTransactionKeyOnlyWhenGiven) {
  graph_.onAny([](const RecordedRequest&) { return reply(201, "{\"transactionId\":\"t\"}"); });
  const std::string event =
      "{\"end\":{\"dateTime\":\"b\",\"timeZone\":\"UTC\"},"
      "\"start\":{\"dateTime\":\"a\",\"timeZone\":\"UTC\"},\"subject\":\"s\"";
  const struct {
    std::string key;   // the data member, or empty for none
    std::string sent;  // what the body carries besides the event
  } cases[] = {
      {"\"transactionID\":\"booking-7f3c2a91-0001\"",
       ",\"transactionId\":\"booking-7f3c2a91-0001\""},
      // Sent as given: Graph sets no form for it.
      {"\"transactionID\":\" A/b <c> \"", ",\"transactionId\":\" A/b \\u003cc\\u003e \""},
      {"", ""},
      {"\"transactionID\":\"\"", ""},
      {"\"transactionID\":42", ""},
      {"\"transactionId\":\"other-spelling\"", ""},
  };
  for (const auto& c : cases) {
    const std::string data = "\"userID\":\"u\",\"subject\":\"s\",\"start\":\"a\",\"end\":\"b\"" +
                             (c.key.empty() ? "" : "," + c.key);
    EXPECT_EQ(run("createEvent", withReadyToken(data)),
              "{\"success\":true,\"message\":\"Event created successfully\",\"answer\":"
              "{\"transactionId\":\"t\"}}\n")
        << c.key;
    const auto seen = graph_.requests();
    ASSERT_FALSE(seen.empty());
    const std::string& body = seen.back().body;
    // The key sorts after every member of the event.
    EXPECT_EQ(body, event + c.sent + "}") << c.key;
  }
  // A modification does not read it: Graph does not let it change.
  run("modifyEvent", withReadyToken("\"userID\":\"u\",\"eventID\":\"e1\",\"subject\":\"s\","
                                    "\"transactionID\":\"booking-7f3c2a91-0001\""));
  EXPECT_EQ(graph_.requests().back().body, "{\"subject\":\"s\"}");
}

TEST_F(GraphTest, AnswersArePrintedUnderOurOwnRules) {
  // Members out of order, numbers in Graph's own forms, characters that our writer escapes.
  const std::string answer =
      "{\"subject\":\"<b>Plan & \\\"go\\\"</b>\",\"id\":\"AAMkAD=\",\"start\":"
      "{\"timeZone\":\"UTC\",\"dateTime\":\"2024-05-01T09:00:00.0000000\"},\"count\":3.0,"
      "\"big\":1e21,\"tiny\":1e-7,\"neg\":-0.0,\"list\":[1.50,null,true,\"x\\u2028y\"],"
      "\"raw\":\"a\xe2\x80\xa8"
      "b\",\"escaped\":\"\\/\\u00e9\",\"B\":{}}";
  const std::string printed =
      "{\"B\":{},\"big\":1e+21,\"count\":3,\"escaped\":\"/\xc3\xa9\",\"id\":\"AAMkAD=\","
      "\"list\":[1.5,null,true,\"x\\u2028y\"],\"neg\":-0,\"raw\":\"a\\u2028b\","
      "\"start\":{\"dateTime\":\"2024-05-01T09:00:00.0000000\",\"timeZone\":\"UTC\"},"
      "\"subject\":\"\\u003cb\\u003ePlan \\u0026 \\\"go\\\"\\u003c/b\\u003e\",\"tiny\":1e-7}";
  answerGraph("POST", "/users/u/events", 201, answer);
  answerGraph("GET", "/users/u/events/e1", 200, answer);
  EXPECT_EQ(
      run("createEvent", withReadyToken("\"userID\":\"u\",\"subject\":\"s\","
                                        "\"start\":\"a\",\"end\":\"b\"")),
      "{\"success\":true,\"message\":\"Event created successfully\",\"answer\":" + printed + "}\n");
  EXPECT_EQ(run("getEvent", withReadyToken("\"userID\":\"u\",\"eventID\":\"e1\"")),
            "{\"success\":true,\"message\":\"Event retrieved successfully\",\"answer\":" + printed +
                "}\n");
}

TEST_F(GraphTest, IdentifiersAreSinglePathSegments) {
  graph_.onAny([](const RecordedRequest&) { return reply(200, "{}"); });
  const std::string ids = "\"userID\":\"room/1?x#y z%@example.com\",\"eventID\":\"AAMk/+=?..\"";
  const std::string path =
      "/v1.0/users/room%2F1%3Fx%23y%20z%25@example.com/events/AAMk%2F%2B%3D%3F..";
  run("getEvent", withReadyToken(ids));
  run("deleteEvent", withReadyToken(ids));
  run("modifyEvent", withReadyToken(ids + ",\"subject\":\"s\""));
  run("createEvent", withReadyToken(ids + ",\"subject\":\"s\",\"start\":\"a\",\"end\":\"b\""));
  const auto seen = graph_.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i].path, path) << seen[i].method;
  EXPECT_EQ(seen[3].path, "/v1.0/users/room%2F1%3Fx%23y%20z%25@example.com/events");
}

TEST_F(GraphTest, ModifySendsOnlyWhatIsGivenAndPrintsNoAnswer) {
  graph_.onAny([](const RecordedRequest&) { return reply(200, "not even json"); });
  const struct {
    std::string data;
    std::string body;
  } cases[] = {
      {"\"start\":\"2024-05-01T09:00:00\"",
       "{\"start\":{\"dateTime\":\"2024-05-01T09:00:00\",\"timeZone\":\"UTC\"}}"},
      {"\"end\":\"2024-05-01T10:00:00\",\"endTimeZone\":\"Asia/Tokyo\",\"startTimeZone\":\"X\"",
       "{\"end\":{\"dateTime\":\"2024-05-01T10:00:00\",\"timeZone\":\"Asia/Tokyo\"}}"},
      {"\"attendees\":[]", "{\"attendees\":[]}"},
      {"\"isAllDay\":false", "{\"isAllDay\":false}"},
      {"\"subject\":\"S\",\"body\":\"B\",\"start\":\"a\",\"startTimeZone\":\"Z\",\"end\":\"b\","
       "\"location\":\"L\",\"attendees\":[\"a@x.org\"],\"isAllDay\":true,"
       "\"sensitivity\":\"normal\",\"showAs\":\"free\",\"isReminderOn\":true",
       "{\"attendees\":[{\"emailAddress\":{\"address\":\"a@x.org\"},\"type\":\"required\"}],"
       "\"body\":{\"content\":\"B\",\"contentType\":\"Text\"},"
       "\"end\":{\"dateTime\":\"b\",\"timeZone\":\"UTC\"},\"isAllDay\":true,"
       "\"isReminderOn\":true,\"location\":{\"displayName\":\"L\"},\"sensitivity\":\"normal\","
       "\"showAs\":\"free\",\"start\":{\"dateTime\":\"a\",\"timeZone\":\"Z\"},\"subject\":\"S\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("modifyEvent", withReadyToken("\"userID\":\"u\",\"eventID\":\"e1\"," + c.data)),
              "{\"success\":true,\"message\":\"Event updated successfully\"}\n");
    const auto seen = graph_.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "PATCH");
    EXPECT_EQ(seen.back().path, "/v1.0/users/u/events/e1");
    EXPECT_EQ(ourHeaders(seen.back()), (std::set<std::string>{"authorization", "content-type"}));
    EXPECT_EQ(seen.back().header("Content-Type"), "application/json");
    EXPECT_EQ(seen.back().body, c.body);
  }
}

TEST_F(GraphTest, DeleteAndGetSendNoBody) {
  const std::string ids = withReadyToken("\"userID\":\"u\",\"eventID\":\"e1\"");
  answerGraph("DELETE", "/users/u/events/e1", 204, "");
  answerGraph("GET", "/users/u/events/e1", 200, "{\"id\":\"e1\"}");
  EXPECT_EQ(run("deleteEvent", ids),
            "{\"success\":true,\"message\":\"Event deleted successfully\"}\n");
  EXPECT_EQ(run("getEvent", ids),
            "{\"success\":true,\"message\":\"Event retrieved successfully\",\"answer\":"
            "{\"id\":\"e1\"}}\n");
  // Whatever a 2xx answer to a delete holds, it is not read.
  answerGraph("DELETE", "/users/u/events/e1", 200, "<garbage>");
  EXPECT_EQ(run("deleteEvent", ids),
            "{\"success\":true,\"message\":\"Event deleted successfully\"}\n");
  const auto seen = graph_.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(ourHeaders(r), std::set<std::string>{"authorization"}) << r.method;
    EXPECT_EQ(r.header("Authorization"), "Bearer ready");
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[1].method, "GET");
}

TEST_F(GraphTest, RefusalsCarryGraphsBodyUnchanged) {
  const std::string notFound =
      "{\"error\":{\"code\":\"ErrorItemNotFound\",\"message\":\"The specified object was not "
      "found in the store.\"}}";
  const std::string ids = "\"userID\":\"u\",\"eventID\":\"e1\"";
  const std::string create = "\"userID\":\"u\",\"subject\":\"s\",\"start\":\"a\",\"end\":\"b\"";
  const struct {
    const char* action;
    std::string data;
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {"deleteEvent", ids, 404, notFound, "Failed to delete event: " + notFound},
      {"deleteEvent", ids, 410, "", "Failed to delete event: "},
      {"deleteEvent", ids, 302, "moved", "Failed to delete event: moved"},
      {"getEvent", ids, 404, notFound, "Failed to retrieve event: " + notFound},
      {"getEvent", ids, 500, "<h1>oops</h1>\n", "Failed to retrieve event: <h1>oops</h1>\n"},
      {"modifyEvent", ids + ",\"subject\":\"s\"", 409, "{\"error\":{\"code\":\"Conflict\"}}",
       "Failed to update event: {\"error\":{\"code\":\"Conflict\"}}"},
      {"createEvent", create, 400, "{\"error\":{\"code\":\"TimeZoneNotSupportedException\"}}",
       "Failed to create event: {\"error\":{\"code\":\"TimeZoneNotSupportedException\"}}"},
      {"createEvent", create, 503, "busy", "Failed to create event: busy"},
  };
  for (const auto& c : cases) {
    const int status = c.status;
    const std::string body = c.body;
    graph_.onAny([status, body](const RecordedRequest&) { return reply(status, body); });
    EXPECT_EQ(run(c.action, withReadyToken(c.data)), failed(c.message)) << c.action << c.status;
  }
}

TEST_F(GraphTest, ASuccessfulAnswerThatIsNotAnObjectIsAParseFailure) {
  const struct {
    const char* action;
    std::string body;
    std::string message;
  } cases[] = {
      {"createEvent", "", "Failed to parse response: unexpected end of json input at offset 0"},
      {"createEvent", "[]", "Failed to parse response: response is a json array, not an object"},
      {"getEvent", "null", "Failed to parse response: response is a json null, not an object"},
      {"getEvent", "{\"id\":1} x",
       "Failed to parse response: invalid character 'x' after top-level value at offset 9"},
  };
  for (const auto& c : cases) {
    const std::string body = c.body;
    graph_.onAny([body](const RecordedRequest&) { return reply(201, body); });
    EXPECT_EQ(run(c.action, withReadyToken("\"userID\":\"u\",\"eventID\":\"e\",\"subject\":\"s\","
                                           "\"start\":\"a\",\"end\":\"b\"")),
              failed(c.message))
        << c.action << " " << c.body;
  }
}

TEST_F(GraphTest, NoAnswerFromGraph) {
  const std::string data = withReadyToken(
      "\"userID\":\"u\",\"eventID\":\"e\",\"subject\":\"s\",\"start\":\"a\",\"end\":\"b\"");
  const struct {
    const char* action;
    const char* prefix;
  } actions[] = {
      {"createEvent", "Failed to create event: "},
      {"modifyEvent", "Failed to update event: "},
      {"deleteEvent", "Failed to delete event: "},
      {"getEvent", "Failed to retrieve event: "},
  };
  for (auto fault :
       {Misbehaviour::ResetConnection, Misbehaviour::Garbage, Misbehaviour::TruncatedBody}) {
    graph_.misbehave(fault);
    for (const auto& a : actions) {
      const auto line = run(a.action, data);
      const std::string start = std::string("{\"success\":false,\"message\":\"") + a.prefix;
      EXPECT_EQ(line.rfind(start, 0), 0u) << line;
      EXPECT_GT(line.size(), start.size() + 3) << line;
    }
  }
  graph_.misbehave(Misbehaviour::None);

  ctx_.endpoints.graphBase = "https://127.0.0.1:1/v1.0";
  for (const auto& a : actions) {
    const auto line = run(a.action, data);
    EXPECT_EQ(line.rfind(std::string("{\"success\":false,\"message\":\"") + a.prefix +
                             "couldn't connect to server",
                         0),
              0u)
        << line;
  }

  // A base that is not https is refused before anything is sent: the token stays off the wire.
  ctx_.endpoints.graphBase = "http://" + graph_.baseUrl().substr(8) + "/v1.0";
  const auto before = graph_.requests().size();
  for (const auto& a : actions) {
    EXPECT_EQ(run(a.action, data),
              failed("Failed to create request: graph base is not an https url"));
  }
  EXPECT_EQ(graph_.requests().size(), before);
}

TEST_F(GraphTest, NoCredentialReachesAnyPrintedLine) {
  const std::string ids =
      ",\"userID\":\"u\",\"eventID\":\"e\",\"subject\":\"s\",\"start\":\"a\","
      "\"end\":\"b\"";
  const std::string withGrant = "{" + kCredentials + ids + "}";
  // Endpoints that echo everything they were sent: the form body, the bearer header.
  auto echo = [](int status) {
    return [status](const RecordedRequest& r) {
      std::string all = r.method + " " + r.path + " " + r.body;
      for (const auto& [name, value] : r.headers) all += " " + name + ": " + value;
      return reply(status, "{\"echo\":" + jsonString(all) + "," + jsonString(all) + ":1}");
    };
  };
  std::vector<std::string> lines;
  login_.on("POST", kTokenPath, echo(400));
  lines.push_back(run("getEvent", withGrant));
  login_.on("POST", kTokenPath, echo(302));
  lines.push_back(run("getEvent", withGrant));
  answerToken(200, std::string("{\"access_token\":\"") + kToken + "\"}");
  for (int status : {401, 201}) {
    graph_.onAny(echo(status));
    for (const char* action : {"createEvent", "modifyEvent", "deleteEvent", "getEvent"}) {
      lines.push_back(run(action, withGrant));
    }
  }
  graph_.misbehave(Misbehaviour::Garbage);
  lines.push_back(run("getEvent", withGrant));
  login_.misbehave(Misbehaviour::ResetConnection);
  lines.push_back(run("getEvent", withGrant));

  int masked = 0;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(kSecretFormEncoded), std::string::npos) << line;
    EXPECT_EQ(line.find("9f8e7d6c5b4a"), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("GRAPH-TOKEN"), std::string::npos) << line;
    if (line.find("[REDACTED]") != std::string::npos) ++masked;
  }
  // The echoes did reach the lines, masked: the token endpoint's refusal and redirect, Graph's
  // four refusals and its two answers with an event (modify and delete print none).
  EXPECT_EQ(masked, 8);
}

}  // namespace
}  // namespace ov::testing
