// The Calendar batch read: its checks in order, the exact batch request, Google's multipart answer
// taken apart part by part (CR LF and bare LF), and the printed lines; then its pieces on their
// own (boundary, sub-responses, request lines, hosts).
#include "services/gcalendar/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/json_result.h"
#include "fakes/fake_server.h"
#include "platform/json/reader.h"
#include "services/gcalendar/gcalendar.h"
#include "support/google_service_test.h"
#include "support/test_support.h"

namespace {

using ov::fakes::FakeServer;
using ov::fakes::RecordedRequest;
using ov::fakes::Reply;
using ov::json::Value;
using namespace ov::services;

using ov::testing::readFixture;
using ov::testing::reply;

constexpr const char* kToken = "ya29.BATCH-TOKEN";
constexpr const char* kBatchPath = "/batch/calendar/v3";
// Google answers with a boundary of its own, unrelated to the request's.
constexpr const char* kAnswerBoundary = "batch_Zm9yIHRoZSB0ZXN0_AAM2vqXH0mE";

// An event as Google sends it: pretty-printed, with a member outside the published resource and
// an empty one, both of which the printed record leaves out.
std::string googleEvent(const std::string& id) {
  return "{\n \"kind\": \"calendar#event\",\n \"etag\": \"\\\"3421\\\"\",\n \"id\": \"" + id +
         "\",\n \"status\": \"confirmed\",\n \"summary\": \"Sync " + id +
         "\",\n \"description\": \"\",\n \"x-unknown\": 1,\n \"start\": {\n  \"dateTime\": "
         "\"2024-06-11T09:30:00+02:00\"\n }\n}\n";
}

std::string printedEvent(const std::string& id) {
  return "{\"etag\":\"\\\"3421\\\"\",\"id\":\"" + id +
         "\",\"kind\":\"calendar#event\",\"start\":{\"dateTime\":\"2024-06-11T09:30:00+02:00\"},"
         "\"status\":\"confirmed\",\"summary\":\"Sync " +
         id + "\"}";
}

const std::string kNotFoundBody =
    "{\n \"error\": {\n  \"errors\": [\n   {\n    \"domain\": \"global\",\n    \"reason\": "
    "\"notFound\",\n    \"message\": \"Not Found\"\n   }\n  ],\n  \"code\": 404,\n  \"message\": "
    "\"Not Found\"\n }\n}\n";
// The same body as the record prints it inside an error entry.
const std::string kNotFoundPrinted =
    "Failed to retrieve event: {\\n \\\"error\\\": {\\n  \\\"errors\\\": [\\n   {\\n    "
    "\\\"domain\\\": \\\"global\\\",\\n    \\\"reason\\\": \\\"notFound\\\",\\n    "
    "\\\"message\\\": \\\"Not Found\\\"\\n   }\\n  ],\\n  \\\"code\\\": 404,\\n  \\\"message\\\": "
    "\\\"Not Found\\\"\\n }\\n}\\n";

// One embedded HTTP response with the headers Google puts on it, lines ended by `eol`.
std::string embedded(const std::string& statusLine, const std::string& body,
                     const std::string& eol = "\r\n") {
  return statusLine + eol + "Content-Type: application/json; charset=UTF-8" + eol + "Vary: Origin" +
         eol + "Vary: X-Origin" + eol + "Vary: Referer" + eol + eol + body;
}

std::string found(const std::string& id, const std::string& eol = "\r\n") {
  return embedded("HTTP/1.1 200 OK", googleEvent(id), eol);
}

std::string notFound(const std::string& eol = "\r\n") {
  return embedded("HTTP/1.1 404 Not Found", kNotFoundBody, eol);
}

// A multipart/mixed answer body in Google's layout: each part's own headers, then its content.
std::string multipartAnswer(const std::vector<std::string>& contents,
                            const std::string& eol = "\r\n") {
  std::string body;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    body += std::string("--") + kAnswerBoundary + eol + "Content-Type: application/http" + eol +
            "Content-ID: <response-" + std::to_string(i + 1) + ">" + eol + eol + contents[i] + eol;
  }
  return body + "--" + kAnswerBoundary + "--" + eol;
}

std::string answerType() {
  return std::string("multipart/mixed; boundary=") + kAnswerBoundary;
}

std::string failed(const std::string& message) {
  return "{\"success\":false,\"message\":\"" + message + "\"}\n";
}

class BatchTest : public ov::testing::GoogleServiceTest {
 protected:
  BatchTest() : GoogleServiceTest(kToken) {}

  // `dataText` is JSON text; "$KEY" stands for the key file's path.
  std::string run(const std::string& dataText) {
    const Value data = parseWithKey(dataText);
    // Each run has a secret set of its own, as each command of the front end has.
    ctx_.secrets = std::make_shared<ov::services::Secrets>();
    GCalendarService service = NewGCalendarService(ctx_);
    return ov::cli::JsonResult(service.BatchGetEvents(data), *ctx_.secrets);
  }

  std::string runIds(const std::string& idsJson) {
    return run("{\"jsonPrivateKeyPath\":\"$KEY\",\"eventIDs\":" + idsJson + "}");
  }

  void answer(int status, std::string body, std::string contentType = answerType()) {
    api_.on("POST", kBatchPath, [status, body, contentType](const RecordedRequest&) {
      return reply(status, body, contentType);
    });
  }

  // The one batch request the fake saw, and the boundary it announced.
  RecordedRequest batchRequest() {
    const auto requests = api_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.back();
  }
};

TEST_F(BatchTest, ChecksComeInOrderAndStopBeforeAnyRequest) {
  struct Case {
    const char* data;
    std::string line;
  };
  const std::string keyPathMsg = "jsonPrivateKeyPath is required and must be a non-empty string";
  const std::string idsMsg = "eventIDs is required and must be a non-empty array";
  const std::vector<Case> cases = {
      {"[\"a\"]", failed("Invalid event data format")},
      {"\"a\"", failed("Invalid event data format")},
      {"{\"eventIDs\":[\"a\"]}", failed(keyPathMsg)},
      {"{\"jsonPrivateKeyPath\":\"\",\"eventIDs\":[]}", failed(keyPathMsg)},
      {"{\"jsonPrivateKeyPath\":\"$KEY\"}", failed(idsMsg)},
      {"{\"jsonPrivateKeyPath\":\"$KEY\",\"eventIDs\":[]}", failed(idsMsg)},
      {"{\"jsonPrivateKeyPath\":\"$KEY\",\"eventIDs\":\"a\"}", failed(idsMsg)},
      {"{\"jsonPrivateKeyPath\":\"$KEY\",\"eventIDs\":{\"0\":\"a\"}}", failed(idsMsg)},
      {"{\"jsonPrivateKeyPath\":\"$KEY\",\"eventIDs\":null}", failed(idsMsg)},
      {"{\"jsonPrivateKeyPath\":\"$KEY\",\"eventIDs\":[5,\"\",null,[\"a\"],{\"id\":\"a\"}]}",
       failed("No valid eventIDs provided")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.data), c.line) << c.data;
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_TRUE(token_.requests().empty());

  const auto missing = run("{\"jsonPrivateKeyPath\":\"/nonexistent/key.json\",\"eventIDs\":[]}");
  EXPECT_EQ(
      missing.rfind("{\"success\":false,\"message\":\"failed to read jsonPrivateKeyPath: ", 0), 0u)
      << missing;
}

TEST_F(BatchTest, SendsOneMultipartRequestAndPrintsEveryEvent) {
  answer(200, multipartAnswer({found("a"), found("b"), found("ev/1"), found("a")}));
  const auto line =
      run("{\"jsonPrivateKeyPath\":\"$KEY\",\"calendarId\":\"team/room 1\","
          "\"eventIDs\":[\"a\",5,\"\",null,\"b\",\"ev/1\",\"a\"]}");
  EXPECT_EQ(line,
            "{\"success\":true,\"message\":\"Batch events processed successfully\","
            "\"answer\":{\"a\":" +
                printedEvent("a") + ",\"b\":" + printedEvent("b") +
                ",\"ev/1\":" + printedEvent("ev/1") + "}}\n");

  const RecordedRequest r = batchRequest();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kBatchPath);
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
  const std::string contentType = r.header("Content-Type");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(contentType, m,
                               std::regex("multipart/mixed; boundary=(batch_[0-9]+_[0-9]+)")))
      << contentType;
  const std::string b = m[1];
  const std::string host = "127.0.0.1:" + std::to_string(api_.port());
  auto part = [&](const std::string& encodedId) {
    return "--" + b +
           "\r\nContent-Type: application/http\r\nContent-Transfer-Encoding: binary\r\n\r\n"
           "GET /calendar/v3/calendars/team%2Froom%201/events/" +
           encodedId + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  };
  EXPECT_EQ(r.body, part("a") + part("b") + part("ev%2F1") + part("a") + "--" + b + "--\r\n");
}

TEST_F(BatchTest, CalendarDefaultsToPrimaryInEveryRequestLine) {
  answer(200, multipartAnswer({found("e@1")}));
  for (const std::string calendar : {"", ",\"calendarId\":\"\"", ",\"calendarId\":7"}) {
    run("{\"jsonPrivateKeyPath\":\"$KEY\",\"eventIDs\":[\"e@1\",\"x\"]" + calendar + "}");
    const std::string body = api_.requests().back().body;
    EXPECT_NE(body.find("\r\nGET /calendar/v3/calendars/primary/events/e@1 HTTP/1.1\r\n"),
              std::string::npos)
        << calendar;
    EXPECT_NE(body.find("\r\nGET /calendar/v3/calendars/primary/events/x HTTP/1.1\r\n"),
              std::string::npos)
        << calendar;
  }
}

TEST_F(BatchTest, EachPartIsFiledUnderTheIdOfTheRequestItAnswers) {
  struct Case {
    const char* name;
    const char* ids;
    std::vector<std::string> parts;
    std::string line;
  };
  const std::string someFailed =
      "{\"success\":false,\"message\":\"Some events failed to retrieve\"";
  const std::string allFine =
      "{\"success\":true,\"message\":\"Batch events processed successfully\"";
  const std::vector<Case> cases = {
      {"a 404 between two events goes under the second id",
       "[\"a\",\"b/2\",\"c\"]",
       {found("a"), notFound(), found("c")},
       someFailed + ",\"answer\":{\"a\":" + printedEvent("a") + ",\"b/2\":{\"error\":\"" +
           kNotFoundPrinted + "\"},\"c\":" + printedEvent("c") + "}}\n"},
      {"a missing last part leaves success alone and fills the id in",
       "[\"a\",\"b\",\"c\"]",
       {found("a"), found("b")},
       allFine + ",\"answer\":{\"a\":" + printedEvent("a") + ",\"b\":" + printedEvent("b") +
           ",\"c\":{\"error\":\"No response received for this eventID\"}}}\n"},
      {"an answer without parts fills every id in",
       "[\"b\",\"a\"]",
       {},
       allFine + ",\"answer\":{\"a\":{\"error\":\"No response received for this eventID\"},"
                 "\"b\":{\"error\":\"No response received for this eventID\"}}}\n"},
      {"the same id twice yields one entry",
       "[\"a\",\"a\"]",
       {found("a"), found("a")},
       allFine + ",\"answer\":{\"a\":" + printedEvent("a") + "}}\n"},
      {"a later part for the same id replaces the earlier entry",
       "[\"a\",\"a\"]",
       {found("a"), notFound()},
       someFailed + ",\"answer\":{\"a\":{\"error\":\"" + kNotFoundPrinted + "\"}}}\n"},
      {"parts beyond the requests: a failure under unknown_event_id, an event under its id",
       "[\"a\"]",
       {found("a"), notFound(), found("z")},
       someFailed + ",\"answer\":{\"a\":" + printedEvent("a") +
           ",\"unknown_event_id\":{\"error\":\"" + kNotFoundPrinted +
           "\"},\"z\":" + printedEvent("z") + "}}\n"},
      {"an event answered for another id goes under its own id",
       "[\"a\"]",
       {found("other")},
       allFine +
           ",\"answer\":{\"a\":{\"error\":\"No response received for this eventID\"},"
           "\"other\":" +
           printedEvent("other") + "}}\n"},
      {"an event that does not decode goes under the id its body names",
       "[\"a\",\"b\"]",
       {found("a"),
        embedded("HTTP/1.1 200 OK", "{\"id\":\"b\",\"summary\":5,\"start\":{\"date\":\"d\"}}")},
       someFailed + ",\"answer\":{\"a\":" + printedEvent("a") +
           ",\"b\":{\"error\":\"Failed to unmarshal event data: cannot decode number into event "
           "member \\\"summary\\\" of type string\"}}}\n"},
      {"a body that is not JSON goes under the empty key",
       "[\"a\"]",
       {embedded("HTTP/1.1 200 OK", "<html>")},
       someFailed + ",\"answer\":{\"\":{\"error\":\"Failed to unmarshal event data: "
                    "cannot decode the event: "},
      {"a 500 with an empty body and a signed, padded status line",
       "[\"a\"]",
       {"  HTTP/1.1 +500 Backend Error  \r\n\r\n"},
       someFailed + ",\"answer\":{\"a\":{\"error\":\"Failed to retrieve event: \"}}}\n"},
  };
  for (const auto& c : cases) {
    for (const std::string eol : {"\r\n", "\n"}) {
      std::vector<std::string> parts = c.parts;
      // Bare-LF answers use bare LF inside the embedded responses too.
      if (eol == "\n") {
        for (auto& p : parts) {
          for (auto at = p.find("\r\n"); at != std::string::npos; at = p.find("\r\n", at)) {
            p.erase(at, 1);
          }
        }
      }
      answer(200, multipartAnswer(parts, eol));
      const auto line = runIds(c.ids);
      if (c.line.back() == '\n') {
        EXPECT_EQ(line, c.line) << c.name << (eol == "\n" ? " (LF)" : " (CR LF)");
      } else {
        EXPECT_EQ(line.rfind(c.line, 0), 0u) << c.name << "\n" << line;
      }
    }
  }
}

TEST_F(BatchTest, AnswersThatFailTheWholeBatch) {
  struct Case {
    const char* name;
    int status;
    std::string contentType;
    std::string body;
    std::string line;  // a whole line, or the start of one when it does not end in "\n"
  };
  const std::string parts = multipartAnswer({found("a")});
  const std::vector<Case> cases = {
      {"207", 207, answerType(), parts, failed("Batch request returned status 207")},
      {"404", 404, "application/json", "{}", failed("Batch request returned status 404")},
      {"type in other letter case", 200,
       "Multipart/Mixed; boundary=" + std::string(kAnswerBoundary), parts,
       failed("Unexpected Content-Type in batch response")},
      {"JSON answer", 200, "application/json", "{}",
       failed("Unexpected Content-Type in batch response")},
      {"no boundary", 200, "multipart/mixed", parts,
       failed("Failed to extract boundary from Content-Type")},
      {"empty boundary", 200, "multipart/mixed; boundary=", parts,
       failed("Failed to extract boundary from Content-Type")},
      {"status line with only the version", 200, answerType(),
       multipartAnswer({"HTTP/1.1\r\n\r\n{}"}),
       failed("Failed to parse sub-response: invalid status line: HTTP/1.1")},
      {"letters for the status code", 200, answerType(),
       multipartAnswer({"HTTP/1.1 OK Fine\r\n\r\n{}"}),
       failed("Failed to parse sub-response: invalid status code: OK")},
      {"a part of one line without a line break", 200, answerType(),
       multipartAnswer({"HTTP/1.1 200 OK"}),
       failed("Failed to parse sub-response: failed to read status line: the part has no line "
              "break")},
      {"headers never end", 200, answerType(), multipartAnswer({"HTTP/1.1 200 OK\r\nVary: x"}),
       failed("Failed to parse sub-response: failed to read headers: the part ends before the "
              "empty line after its headers")},
      {"no delimiter line", 200, answerType(), "{\"id\":\"a\"}",
       failed("Failed to read batch response parts: multipart: no delimiter line for boundary "
              "found")},
      {"answer cut off inside a part", 200, answerType(), parts.substr(0, parts.size() / 2),
       failed("Failed to read sub-response: multipart: part content ends before its closing "
              "delimiter")},
      // A batch of one id takes up to 101 parts; the 102nd is no answer to it.
      {"more parts than the limit", 200, answerType(),
       multipartAnswer(std::vector<std::string>(102, found("a"))),
       failed("Failed to read batch response parts: multipart: more than 101 parts")},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body, c.contentType);
    EXPECT_EQ(runIds("[\"a\"]"), c.line) << c.name;
  }
}

TEST_F(BatchTest, FailuresBeforeAnyAnswer) {
  // The token endpoint refusing: the batch is never sent.
  token_.on("POST", "/token", [](const RecordedRequest&) {
    return reply(400, "{\"error\":\"unauthorized_client\"}");
  });
  const auto refused = runIds("[\"a\"]");
  EXPECT_EQ(refused.rfind("{\"success\":false,\"message\":\"Batch request failed: oauth2: cannot "
                          "fetch token: ",
                          0),
            0u)
      << refused;
  EXPECT_NE(refused.find("unauthorized_client"), std::string::npos) << refused;
  EXPECT_TRUE(api_.requests().empty());

  issueToken();

  // A base address with no host cannot name one in the embedded requests.
  const std::size_t seen = api_.requests().size();
  ctx_.endpoints.googleApisBase = "127.0.0.1";
  EXPECT_EQ(runIds("[\"a\"]"),
            failed("Failed to create batch request: the address has no host: \\\"127.0.0.1\\\""));
  EXPECT_EQ(api_.requests().size(), seen);
}

// A transfer that breaks before the answer's status line brought no answer; one that breaks
// after it brought an answer that could not be read.
TEST_F(BatchTest, TransferFaultsBeforeAndAfterTheStatusLine) {
  struct Case {
    ov::fakes::Misbehaviour fault;
    const char* messageStart;
  };
  const std::vector<Case> cases = {
      {ov::fakes::Misbehaviour::ResetConnection, "Batch request failed: "},
      {ov::fakes::Misbehaviour::Garbage, "Batch request failed: "},
      {ov::fakes::Misbehaviour::TruncatedBody, "Failed to read batch response: "},
  };
  for (const auto& c : cases) {
    api_.misbehave(c.fault);
    const auto line = runIds("[\"a\"]");
    EXPECT_EQ(line.rfind(std::string("{\"success\":false,\"message\":\"") + c.messageStart, 0), 0u)
        << line;
    // Only the transport's detail follows, never anything of the answer or the request.
    EXPECT_EQ(line.find("\\\"partial\\\""), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
}

// What the fake answers to a batch request: one part per embedded request, in order, decided by
// the id. An id that starts with "gone" is not found, one that starts with "skip" gets no part,
// and "dup" is not found the first time it is asked for and found after that. `seen` counts
// the asks across the requests of one read.
std::vector<std::string> partsFor(const std::vector<std::string>& ids,
                                  std::map<std::string, int>& seen) {
  std::vector<std::string> parts;
  for (const auto& id : ids) {
    const int asked = seen[id]++;
    if (id.rfind("skip", 0) == 0) continue;
    const bool missing = id.rfind("gone", 0) == 0 || (id == "dup" && asked == 0);
    // A small event: the parts are many, and their size is not what is tried here.
    parts.push_back(missing
                        ? notFound()
                        : embedded("HTTP/1.1 200 OK", "{\"id\":\"" + id + "\",\"summary\":\"s\"}"));
  }
  return parts;
}

// The event ids a batch request asks for, in order.
std::vector<std::string> askedIds(const std::string& body) {
  std::vector<std::string> ids;
  for (std::size_t at = body.find("\r\nGET "); at != std::string::npos;
       at = body.find("\r\nGET ", at + 2)) {
    const std::size_t end = body.find("\r\n", at + 2);
    ids.push_back(extractEventIDFromRequest(body.substr(at + 2, end - at - 2)));
  }
  return ids;
}

// Google takes at most 1000 calls in one batch: a longer list goes out in consecutive batches,
// each built as a batch of its own, and the record is the one a single batch of every id,
// answered part for part, would have given.
TEST_F(BatchTest, LongListsGoOutInBatchesOfAtMostAThousand) {
  struct Case {
    std::size_t ids;
    std::vector<std::size_t> batchSizes;
  };
  const std::vector<Case> cases = {
      {1000, {1000}},
      {1001, {1000, 1}},
      {2345, {1000, 1000, 345}},
  };
  for (const auto& c : cases) {
    // Ids spread over every batch, with a failure in each, one id asked for in the first and the
    // third batch (the later answer wins), and the last one never answered.
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.ids; ++i) {
      if (i % 400 == 7) {
        ids.push_back("gone" + std::to_string(i));
      } else if (i == 3 || i == 2100) {
        ids.push_back("dup");
      } else if (i + 1 == c.ids) {
        ids.push_back("skip");
      } else {
        ids.push_back("e" + std::to_string(i));
      }
    }
    std::map<std::string, int> seen;
    api_.on("POST", kBatchPath, [&seen](const RecordedRequest& r) {
      return reply(200, multipartAnswer(partsFor(askedIds(r.body), seen)), answerType());
    });
    std::string idsJson = "[";
    for (const auto& id : ids) idsJson += (idsJson.size() > 1 ? ",\"" : "\"") + id + "\"";
    idsJson += "]";
    const std::size_t before = api_.requests().size();
    const std::string line = runIds(idsJson);

    std::map<std::string, int> fresh;
    const std::string oneBatch = ov::cli::JsonResult(readBatchAnswer(
        200, answerType(), multipartAnswer(partsFor(ids, fresh)), embedRequests("primary", ids)));
    EXPECT_EQ(line, oneBatch) << c.ids << " ids";
    EXPECT_EQ(line.rfind("{\"success\":false,\"message\":\"Some events failed to retrieve\"", 0),
              0u);
    EXPECT_NE(line.find("\"skip\":{\"error\":\"No response received for this eventID\"}"),
              std::string::npos);

    const auto requests = api_.requests();
    ASSERT_EQ(requests.size() - before, c.batchSizes.size()) << c.ids << " ids";
    const std::string host = "127.0.0.1:" + std::to_string(api_.port());
    std::size_t first = 0;
    std::set<std::string> boundaries;
    for (std::size_t b = 0; b < c.batchSizes.size(); ++b) {
      const RecordedRequest& r = requests[before + b];
      EXPECT_EQ(r.path, kBatchPath);
      EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
      std::smatch m;
      const std::string contentType = r.header("Content-Type");
      ASSERT_TRUE(std::regex_match(contentType, m,
                                   std::regex("multipart/mixed; boundary=(batch_[0-9]+_[0-9]+)")))
          << contentType;
      boundaries.insert(m[1]);
      const std::vector<std::string> chunk(ids.begin() + first,
                                           ids.begin() + first + c.batchSizes[b]);
      EXPECT_EQ(r.body, batchBody(m[1].str(), host, embedRequests("primary", chunk).lines))
          << c.ids << " ids, batch " << b;
      first += c.batchSizes[b];
    }
    EXPECT_EQ(boundaries.size(), c.batchSizes.size()) << "each batch draws its own boundary";
  }
  // One sign-in serves every batch of a read.
  EXPECT_EQ(token_.requests().size(), cases.size());
}

// A batch that fails as a whole ends the read with its message, whichever batch it is; nothing
// the batches before it brought is printed, and no batch after it is sent.
TEST_F(BatchTest, ABatchThatFailsAsAWholeEndsTheRead) {
  // Given the server and the batch's position, the answer to put in place of the normal one.
  using Fault = std::function<std::optional<Reply>(FakeServer&, std::size_t batch)>;
  struct Case {
    const char* name;
    Fault fault;
    std::string line;  // or its start, when it does not end in "\n"
    std::size_t sent;  // batch requests that reach the server
  };
  const std::vector<Case> cases = {
      {"the second batch answers 503",
       [](FakeServer&, std::size_t batch) -> std::optional<Reply> {
         if (batch == 1) return reply(503, "busy", "text/plain");
         return std::nullopt;
       },
       failed("Batch request returned status 503"), 2},
      {"the first batch answers JSON",
       [](FakeServer&, std::size_t batch) -> std::optional<Reply> {
         if (batch == 0) return reply(200, "{}");
         return std::nullopt;
       },
       failed("Unexpected Content-Type in batch response"), 1},
      {"the third batch's part is not HTTP",
       [](FakeServer&, std::size_t batch) -> std::optional<Reply> {
         if (batch == 2) return reply(200, multipartAnswer({"HTTP/1.1\r\n\r\n"}), answerType());
         return std::nullopt;
       },
       failed("Failed to parse sub-response: invalid status line: HTTP/1.1"), 3},
      // The first batch is answered whole; from then on the server breaks off every answer after
      // its status line.
      {"the second batch's body breaks off",
       [](FakeServer& api, std::size_t batch) -> std::optional<Reply> {
         if (batch == 0) api.misbehave(ov::fakes::Misbehaviour::TruncatedBody);
         return std::nullopt;
       },
       "{\"success\":false,\"message\":\"Failed to read batch response: ", 2},
  };
  std::string idsJson = "[";
  for (std::size_t i = 0; i < 2001; ++i) {
    idsJson += (i ? ",\"e" : "\"e") + std::to_string(i) + "\"";
  }
  idsJson += "]";
  for (const auto& c : cases) {
    FakeServer api;
    ctx_.endpoints.googleApisBase = api.baseUrl();
    std::atomic<std::size_t> batches{0};
    api.on("POST", kBatchPath, [&](const RecordedRequest& r) {
      if (auto instead = c.fault(api, batches++)) return *instead;
      std::map<std::string, int> seen;
      return reply(200, multipartAnswer(partsFor(askedIds(r.body), seen)), answerType());
    });
    const std::string line = runIds(idsJson);
    if (c.line.back() == '\n') {
      EXPECT_EQ(line, c.line) << c.name;
    } else {
      EXPECT_EQ(line.rfind(c.line, 0), 0u) << c.name << "\n" << line;
    }
    EXPECT_EQ(api.requests().size(), c.sent) << c.name;
  }
}

// The part limit grows with the batch: a large batch keeps every part, and as many surplus
// parts again, but not one more.
TEST(ReadBatchAnswer, PartLimitGrowsWithTheBatch) {
  constexpr std::size_t kIds = 3000;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kIds; ++i) ids.push_back("e" + std::to_string(i));
  const EmbeddedRequests requests = embedRequests("primary", ids);
  auto partsOf = [](std::size_t n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += "--b\n\nHTTP/1.1 410 Gone\n\n\n";
    return body + "--b--\n";
  };
  const auto full = ov::cli::JsonResult(
      readBatchAnswer(200, "multipart/mixed; boundary=b", partsOf(2 * kIds), requests));
  EXPECT_EQ(full.rfind("{\"success\":false,\"message\":\"Some events failed to retrieve\","
                       "\"answer\":{\"e0\":{\"error\":\"Failed to retrieve event: \"},",
                       0),
            0u)
      << full.substr(0, 200);
  EXPECT_NE(full.find(",\"unknown_event_id\":{\"error\":\"Failed to retrieve event: \"}}}"),
            std::string::npos);
  EXPECT_EQ(ov::cli::JsonResult(readBatchAnswer(200, "multipart/mixed; boundary=b",
                                                partsOf(2 * kIds + 1), requests)),
            failed("Failed to read batch response parts: multipart: more than 6000 parts"));
}

TEST(BatchBoundary, HasTheTimeAndADrawThatASeedFixes) {
  const std::regex form("([0-9]+)_([0-9]+)");
  std::smatch first, again, next;
  seedBoundaryGenerator(7);
  const std::string b1 = generateBoundary();
  const std::string b2 = generateBoundary();
  seedBoundaryGenerator(7);
  const std::string b3 = generateBoundary();
  ASSERT_TRUE(std::regex_match(b1, first, form)) << b1;
  ASSERT_TRUE(std::regex_match(b2, next, form)) << b2;
  ASSERT_TRUE(std::regex_match(b3, again, form)) << b3;
  EXPECT_EQ(first[2], again[2]);
  EXPECT_NE(first[2], next[2]);
  for (const std::smatch* m : {&first, &next, &again}) {
    // The draw never exceeds 2^63 - 1; the time is nanoseconds of today, not seconds.
    EXPECT_LE(std::stoull((*m)[2]), 9223372036854775807ull);
    EXPECT_GT(std::stoll((*m)[1]), 1'600'000'000'000'000'000LL);
  }
}

TEST(ParseSubResponse, StatusLineHeadersAndBody) {
  struct Case {
    const char* name;
    std::string part;
    std::int64_t status;  // when `error` is empty
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"CR LF", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n{\"id\":\"x\"}\r\n", 200, "{\"id\":\"x\"}\r\n", ""},
      {"bare LF, no headers, empty body", "HTTP/1.1 204 No Content\n\n", 204, "", ""},
      {"blank line of spaces ends the headers", "HTTP/1.1 404 NF\nA: b\n \t \nbody", 404, "body",
       ""},
      {"reason phrase is not needed", "HTTP/1.1 -1\n\n", -1, "", ""},
      {"leading zeros", "X 0200 Y\n\nz", 200, "z", ""},
      {"empty part", "", 0, "", "failed to read status line: the part has no line break"},
      {"blank status line", "\r\n\r\n", 0, "", "invalid status line: "},
      {"two spaces before the code", "HTTP/1.1  200 OK\n\n", 0, "", "invalid status code: "},
      {"code too large", "HTTP/1.1 9223372036854775808 OK\n\n", 0, "",
       "invalid status code: 9223372036854775808"},
      {"sign without digits", "HTTP/1.1 + OK\n\n", 0, "", "invalid status code: +"},
      {"two signs", "HTTP/1.1 +-5 OK\n\n", 0, "", "invalid status code: +-5"},
      {"headers end without the empty line", "HTTP/1.1 200 OK\nA: b\n  ", 0, "",
       "failed to read headers: the part ends before the empty line after its headers"},
  };
  for (const auto& c : cases) {
    HTTPResponse r;
    r.Request = "kept";
    const auto ok = parseSubResponse(c.part, r);
    if (c.error.empty()) {
      ASSERT_TRUE(ok.has_value()) << c.name << ": " << ok.error().text;
      EXPECT_EQ(r.StatusCode, c.status) << c.name;
      EXPECT_EQ(r.Body, c.body) << c.name;
    } else {
      ASSERT_FALSE(ok.has_value()) << c.name;
      EXPECT_EQ(ok.error().text, c.error) << c.name;
    }
    EXPECT_EQ(r.Request, "kept") << c.name;
  }
}

TEST(ExtractEventIDFromRequest, ReadsBackWhatEmbedRequestsWrote) {
  const std::vector<std::string> ids = {"a",      "ev/1",      "x y%z",   "\r\n--batch_1_2--",
                                        "\xff@~", "HTTP/1.1 ", "/events/"};
  const auto requests = embedRequests("team/room 1", ids);
  ASSERT_EQ(requests.lines.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(extractEventIDFromRequest(requests.lines[i]), ids[i]) << requests.lines[i];
  }
  for (const std::string other : {"", "GET /calendar/v3/calendars/primary/events/ HTTP/1.1",
                                  "GET /calendar/v3/calendars//events/a HTTP/1.1",
                                  "GET /calendar/v3/calendars/primary/events/a HTTP/1.0",
                                  "POST /calendar/v3/calendars/primary/events/a HTTP/1.1",
                                  "GET /calendar/v3/calendars/primary/events/a/b HTTP/1.1",
                                  "GET /calendar/v3/calendars/primary/other/a HTTP/1.1",
                                  "GET /calendar/v3/calendars/primary/events/a%2 HTTP/1.1",
                                  "GET /calendar/v3/calendars/primary/events/%G1 HTTP/1.1"}) {
    EXPECT_EQ(extractEventIDFromRequest(other), "") << other;
  }
}

TEST(ExtractBoundary, TakesTheTextUpToTheNextBoundaryParameter) {
  struct Case {
    std::string contentType;
    std::string boundary;
  };
  const std::vector<Case> cases = {
      {"multipart/mixed; boundary=batch_1", "batch_1"},
      {"multipart/mixed; boundary=\"q\"", "\"q\""},
      {"multipart/mixed; boundary=a; charset=x", "a; charset=x"},
      {"multipart/mixed; boundary=a; boundary=b", "a; "},
      {"multipart/mixed; Boundary=a", ""},
      {"multipart/mixed", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extractBoundary(c.contentType), c.boundary) << c.contentType;
}

TEST(HostOf, KeepsThePortOnlyWhenGiven) {
  struct Case {
    std::string url;
    std::string host;  // empty: an error
  };
  const std::vector<Case> cases = {
      {"https://www.googleapis.com", "www.googleapis.com"},
      {"https://www.googleapis.com/", "www.googleapis.com"},
      {"https://www.googleapis.com:443/base?x#y", "www.googleapis.com:443"},
      {"https://user:secret@127.0.0.1:8443", "127.0.0.1:8443"},
      {"https://[::1]:8443", "[::1]:8443"},
      {"www.googleapis.com", ""},
      {"https://", ""},
      {"https://:443", ""},
      {"https://bad host", ""},
      {"https://a\r\nX: y", ""},
  };
  for (const auto& c : cases) {
    const auto host = hostOf(c.url);
    if (c.host.empty()) {
      EXPECT_FALSE(host.has_value()) << c.url;
    } else {
      ASSERT_TRUE(host.has_value()) << c.url << ": " << host.error().text;
      EXPECT_EQ(*host, c.host);
    }
  }
}

}  // namespace
