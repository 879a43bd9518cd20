#include "platform/mime/multipart_reader.h"
#include "sandbox/google/batch_request.h"
#include "sandbox_google/google_sandbox.h"

namespace ov::sandbox::testing {
namespace {

using google::readBatchRequest;

constexpr const char* kApi = "www.googleapis.com";
constexpr const char* kBoundary = "1714550400000000000_42";

// The body exactly as ov-cli writes it: no Content-ID, no blank line after the Host line
// inside the part (the line break before the next delimiter belongs to the delimiter).
std::string cliBatchBody(const std::vector<std::string>& ids,
                         const std::string& calendar = "primary") {
  std::string body;
  for (const auto& id : ids) {
    body += std::string("--") + kBoundary +
            "\r\nContent-Type: application/http\r\nContent-Transfer-Encoding: binary\r\n\r\n"
            "GET /calendar/v3/calendars/" +
            calendar + "/events/" + id + " HTTP/1.1\r\nHost: www.googleapis.com\r\n\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

std::string cliContentType() {
  return std::string("multipart/mixed; boundary=") + kBoundary;
}

struct AnswerPart {
  std::string contentId;
  int status = 0;
  std::string body;
};

// Takes the answer apart with the platform's multipart reader and a plain status-line read.
std::vector<AnswerPart> answerParts(const Response& r) {
  const std::string contentType(headerValue(r.headers, "Content-Type"));
  EXPECT_EQ(contentType.rfind("multipart/mixed; boundary=", 0), 0u) << contentType;
  const std::string boundary = contentType.substr(contentType.find('=') + 1);
  mime::MultipartReader reader(r.body, boundary);
  std::vector<AnswerPart> parts;
  mime::Part part;
  for (;;) {
    auto more = reader.nextPart(part);
    EXPECT_TRUE(more.has_value());
    if (!more || !*more) break;
    EXPECT_EQ(part.header("Content-Type"), "application/http");
    auto content = reader.content();
    EXPECT_TRUE(content.has_value());
    const std::string_view text = *content;
    AnswerPart a;
    a.contentId = std::string(part.header("Content-ID"));
    EXPECT_EQ(text.substr(0, 9), "HTTP/1.1 ");
    a.status = std::stoi(std::string(text.substr(9, 3)));
    const std::size_t bodyStart = text.find("\r\n\r\n");
    EXPECT_NE(bodyStart, std::string_view::npos);
    a.body = std::string(text.substr(bodyStart + 4));
    parts.push_back(std::move(a));
  }
  return parts;
}

TEST(GoogleBatchReader, ReadsWhatClientsWrite) {
  auto calls = readBatchRequest(cliContentType(), cliBatchBody({"aaaaa1", "bb%40b2"}));
  ASSERT_TRUE(calls.has_value()) << calls.error().text;
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].method, "GET");
  EXPECT_EQ((*calls)[0].target, "/calendar/v3/calendars/primary/events/aaaaa1");
  EXPECT_EQ(headerValue((*calls)[0].headers, "Host"), "www.googleapis.com");
  EXPECT_TRUE((*calls)[0].body.empty());
  EXPECT_EQ((*calls)[1].target, "/calendar/v3/calendars/primary/events/bb%40b2");

  // Another client's form: quoted boundary, bare LF, Content-IDs, a call with a body.
  const std::string body =
      "preamble\n--b\"x\nContent-Type: application/http\nContent-ID: <item1>\n\n"
      "PUT /calendar/v3/calendars/primary/events/ccccc3 HTTP/1.1\nContent-Type: application/json\n"
      "If-Match: \"7\"\n\n{\"summary\":\"s\"}\n--b\"x--\nepilogue";
  auto other = readBatchRequest(R"(Multipart/Mixed; charset=x; boundary="b\"x")", body);
  ASSERT_TRUE(other.has_value()) << other.error().text;
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*other)[0].contentId, "<item1>");
  EXPECT_EQ((*other)[0].method, "PUT");
  EXPECT_EQ(headerValue((*other)[0].headers, "If-Match"), "\"7\"");
  EXPECT_EQ((*other)[0].body, "{\"summary\":\"s\"}");
}

TEST(GoogleBatchReader, RefusesMalformedBodies) {
  const std::string part = "--b\r\nContent-Type: application/http\r\n\r\n";
  struct Case {
    const char* name;
    std::string contentType, body;
  };
  const std::vector<Case> cases = {
      {"not multipart", "application/json", "{}"},
      {"no boundary", "multipart/mixed", part + "GET /x HTTP/1.1\r\n--b--"},
      {"mixed in name only", "multipart/mixedup; boundary=b", part + "GET /x HTTP/1.1\r\n--b--"},
      {"no parts", "multipart/mixed; boundary=b", "--b--\r\n"},
      {"never closed", "multipart/mixed; boundary=b", part + "GET /x HTTP/1.1\r\n"},
      {"empty part", "multipart/mixed; boundary=b", part + "\r\n--b--"},
      {"request line without version", "multipart/mixed; boundary=b", part + "GET /x\r\n--b--"},
      {"request line with spaces", "multipart/mixed; boundary=b",
       part + "GET /x y HTTP/1.1\r\n--b--"},
      {"not http", "multipart/mixed; boundary=b", part + "GET /x FTP/1\r\n--b--"},
      {"bad header", "multipart/mixed; boundary=b",
       part + "GET /x HTTP/1.1\r\nno colon\r\n\r\n--b--"},
      {"part of another type", "multipart/mixed; boundary=b",
       "--b\r\nContent-Type: text/plain\r\n\r\nGET /x HTTP/1.1\r\n--b--"},
      {"boundary too long", "multipart/mixed; boundary=" + std::string(71, 'b'),
       "--" + std::string(71, 'b') + "\r\n\r\nGET /x HTTP/1.1\r\n--" + std::string(71, 'b') + "--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = readBatchRequest(c.contentType, c.body);
    ASSERT_FALSE(calls.has_value());
    EXPECT_FALSE(calls.error().tooManyCalls);
    EXPECT_FALSE(calls.error().text.empty());
  }
  google::BatchLimits small;
  small.maxPartBytes = 40;
  auto big = readBatchRequest(cliContentType(), cliBatchBody({std::string(40, 'a')}), small);
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().text.find("larger than 40 bytes"), std::string::npos);
}

TEST(GoogleBatchReader, AThousandCallsAndNoMore) {
  std::vector<std::string> ids(1000, "abcde");
  auto thousand = readBatchRequest(cliContentType(), cliBatchBody(ids));
  ASSERT_TRUE(thousand.has_value());
  EXPECT_EQ(thousand->size(), 1000u);
  ids.push_back("abcde");
  auto more = readBatchRequest(cliContentType(), cliBatchBody(ids));
  ASSERT_FALSE(more.has_value());
  EXPECT_TRUE(more.error().tooManyCalls);
}

class Batch : public ::testing::Test {
 protected:
  std::string insert() {
    auto r = sandbox.call(
        makeRequest("POST", kApi, "/calendar/v3/calendars/primary/events",
                    R"({"summary":"s","start":{"date":"2024-05-01"},"end":{"date":"2024-05-02"}})",
                    sandbox.bearer(token)));
    EXPECT_EQ(r.status, 200);
    return parsed(r).find("id")->asString();
  }
  Response batch(const std::string& body, Headers headers) {
    headers.emplace_back("Content-Type", cliContentType());
    return sandbox.call(makeRequest("POST", kApi, "/batch/calendar/v3", body, std::move(headers)));
  }

  GoogleSandbox sandbox;
  std::string token = sandbox.token();
};

TEST_F(Batch, AnswersEachCallInOrder) {
  const std::string first = insert();
  const std::string second = insert();
  const std::string gone = insert();
  ASSERT_EQ(sandbox
                .call(makeRequest("DELETE", kApi, "/calendar/v3/calendars/primary/events/" + gone,
                                  "", sandbox.bearer(token)))
                .status,
            204);
  const std::vector<std::string> ids = {first, "missing0001", second, gone, first};
  auto r = batch(cliBatchBody(ids), sandbox.bearer(token));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto parts = answerParts(r);
  ASSERT_EQ(parts.size(), ids.size());
  const std::vector<int> statuses = {200, 404, 200, 410, 200};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i].status, statuses[i]);
    EXPECT_EQ(parts[i].contentId, "response-" + std::to_string(i + 1));
    auto body = json::parse(parts[i].body);
    ASSERT_TRUE(body.has_value()) << parts[i].body;
    if (statuses[i] == 200) {
      EXPECT_EQ(body->find("id")->asString(), ids[i]);
      // The same bytes a direct call gives.
      auto direct =
          sandbox.call(makeRequest("GET", kApi, "/calendar/v3/calendars/primary/events/" + ids[i],
                                   "", sandbox.bearer(token)));
      EXPECT_EQ(parts[i].body, direct.body);
    } else {
      EXPECT_EQ(body->find("error")->find("code")->asNumber(), statuses[i]);
    }
  }
}

TEST_F(Batch, InnerCallsCarryTheOuterAuthorization) {
  const std::string id = insert();
  auto none = batch(cliBatchBody({id}), {});
  ASSERT_EQ(none.status, 200);
  auto parts = answerParts(none);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].status, 401);

  // Writes go through a batch as well, Content-IDs answered in Google's form; a nested batch or
  // another API is not reached from inside.
  const std::string body =
      "--b\r\nContent-Type: application/http\r\nContent-ID: <w1>\r\n\r\n"
      "PATCH /calendar/v3/calendars/primary/events/" +
      id +
      "?sendUpdates=none HTTP/1.1\r\nContent-Type: "
      "application/json\r\n\r\n{\"summary\":\"new\"}\r\n"
      "--b\r\nContent-Type: application/http\r\nContent-ID: <w2>\r\n\r\n"
      "POST /batch/calendar/v3 HTTP/1.1\r\n\r\n\r\n"
      "--b\r\nContent-Type: application/http\r\n\r\n"
      "GET https://www.googleapis.com/calendar/v3/calendars/primary/events/" +
      id +
      " HTTP/1.1\r\n"
      "--b--\r\n";
  auto writes = sandbox.call(
      makeRequest("POST", kApi, "/batch/calendar/v3", body,
                  sandbox.bearer(token, {{"Content-Type", "multipart/mixed; boundary=b"}})));
  ASSERT_EQ(writes.status, 200) << writes.body;
  parts = answerParts(writes);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].contentId, "<response-w1>");
  EXPECT_EQ(parts[0].status, 200);
  EXPECT_EQ(json::parse(parts[0].body)->find("summary")->asString(), "new");
  EXPECT_EQ(parts[1].contentId, "<response-w2>");
  EXPECT_EQ(parts[1].status, 404);
  EXPECT_EQ(parts[2].status, 200);
  EXPECT_EQ(json::parse(parts[2].body)->find("sequence")->asNumber(), 1);
}

TEST_F(Batch, RefusedAsAWhole) {
  std::vector<std::string> ids(1001, "abcde");
  auto tooMany = batch(cliBatchBody(ids), sandbox.bearer(token));
  EXPECT_EQ(tooMany.status, 400);
  EXPECT_NE(errorMessage(tooMany).find("1000"), std::string::npos) << tooMany.body;
  ids.pop_back();
  auto thousand = batch(cliBatchBody(ids), sandbox.bearer(token));
  EXPECT_EQ(thousand.status, 200);
  EXPECT_EQ(answerParts(thousand).size(), 1000u);

  auto broken = batch("--" + std::string(kBoundary) + "\r\n\r\nGET /x", sandbox.bearer(token));
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(errorMessage(broken).rfind("Failed to parse batch request", 0), 0u) << broken.body;
  auto get =
      sandbox.call(makeRequest("GET", kApi, "/batch/calendar/v3", "", sandbox.bearer(token)));
  EXPECT_EQ(get.status, 405);
}

}  // namespace
}  // namespace ov::sandbox::testing
