// The worker against local fakes of every service it speaks to: each line prints what a single
// run with that command prints; tokens are kept for exactly their credential and let go of at
// expiry and on a 401; each host costs one connection for all the commands.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/run.h"
#include "cli/serve_lines.h"
#include "cli/stream.h"
#include "fakes/fake_server.h"
#include "platform/crypto/base64.h"
#include "platform/json/reader.h"
#include "platform/process/interrupt.h"
#include "support/service_fakes.h"
#include "support/test_support.h"

namespace {

using ov::fakes::FakeServer;
using ov::fakes::RecordedRequest;
using ov::fakes::Reply;
using ov::services::RunContext;
using ov::testing::command;
using ov::testing::jsonString;
using ov::testing::kMcpPath;
using ov::testing::readFixture;
using ov::testing::reply;

constexpr const char* kEventPath = "/calendar/v3/calendars/primary/events/e1";
constexpr const char* kGoogleEvent =
    R"({"kind":"calendar#event","id":"e1","status":"confirmed","summary":"Planning",)"
    R"("start":{"dateTime":"2024-05-01T09:00:00+02:00"},"end":{"dateTime":"2024-05-01T10:00:00+02:00"}})";
constexpr const char* kGraphEvent =
    R"({"id":"A","subject":"Alpha","start":{"dateTime":"2024-05-01T09:00:00","timeZone":"UTC"},"n":3.0})";
constexpr const char* kAnswerBoundary = "batch_answer_boundary";
constexpr const char* kGivenGraphToken = "given-graph-token-0001";

// The "iss" and "sub" claims of the assertion in a JWT-bearer token request.
std::string assertionIdentity(const RecordedRequest& request) {
  const auto at = request.body.find("assertion=");
  if (at == std::string::npos) return "?";
  const std::string jwt = request.body.substr(at + 10, request.body.find('&', at) - at - 10);
  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first + 1);
  auto payload = ov::crypto::base64UrlDecode(jwt.substr(first + 1, second - first - 1));
  auto claims = payload ? ov::json::parse(*payload) : tl::unexpected(ov::Error("no payload"));
  if (!claims) return "?";
  const auto* iss = claims->find("iss");
  const auto* sub = claims->find("sub");
  const auto* scope = claims->find("scope");
  return (iss ? iss->asString() : "") + "|" + (sub ? sub->asString() : "") + "|" +
         (scope ? scope->asString().substr(scope->asString().rfind('/') + 1) : "");
}

// A form field of a token request's body.
std::string formField(const std::string& body, const std::string& name) {
  const auto at = body.find(name + "=");
  if (at == std::string::npos) return "?";
  const auto start = at + name.size() + 1;
  return body.substr(start, body.find('&', start) - start);
}

// A worker's input that hands over one line per read, so that the test sees how far ahead the
// worker reads: counts the lines read under `mutex`, and tells `moved` of each read when given.
std::function<std::size_t(char*, std::size_t)> oneLinePerRead(const std::string& input,
                                                              std::mutex& mutex, int& linesRead,
                                                              std::condition_variable* moved) {
  return [&input, &mutex, &linesRead, moved, offset = std::size_t{0}](
             char* buffer, std::size_t capacity) mutable {
    const std::size_t end = input.find('\n', offset);
    const std::size_t n = end == std::string::npos ? 0 : std::min(capacity, end + 1 - offset);
    std::memcpy(buffer, input.data() + offset, n);
    offset += n;
    std::lock_guard lock(mutex);
    if (n > 0) ++linesRead;
    if (moved != nullptr) moved->notify_all();
    return n;
  };
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    googleToken_.on("POST", "/token",
                    [this](const RecordedRequest& r) { return issue("g", assertionIdentity(r)); });
    login_.onAny([this](const RecordedRequest& r) {
      if (r.path != "/tenant-1/oauth2/v2.0/token") {
        return reply(400, R"({"error":"invalid_tenant"})");
      }
      return issue("m", formField(r.body, "client_id"));
    });
    google_.onAny([this](const RecordedRequest& r) {
      const InFlight counted(*this, "");
      return answerGoogle(r);
    });
    graph_.onAny([this](const RecordedRequest& r) {
      const InFlight counted(*this, graphMailbox(r.path));
      std::this_thread::sleep_for(std::chrono::milliseconds(graphPauseMs_.load()));
      return answerGraph(r);
    });
    chat_.on("POST", "/v1/chat/completions", [this](const RecordedRequest&) {
      const InFlight counted(*this, "");
      return reply(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Two."},)"
                        R"("finish_reason":"stop"}]})");
    });
    mcp_.on("POST", kMcpPath, [this](const RecordedRequest& r) {
      const InFlight counted(*this, "");
      return ov::testing::mcpHandshake(
          r, R"([{"name":"get_projects","description":"Find projects"}])");
    });

    ov::testing::pointAt(base_, {google_, login_, graph_, chat_, mcp_});
    base_.endpoints.googleTokenUri = googleToken_.baseUrl() + "/unused-default";
    base_.now = [this] { return clock_; };

    writeKey("a.json", "a@proj.iam.gserviceaccount.com");
    writeKey("b.json", "b@proj.iam.gserviceaccount.com");
  }

  // A service-account key file in the scratch folder; returns its path.
  std::string writeKey(const std::string& name, const std::string& email,
                       const std::string& keyFixture = "keys/rsa_pkcs8.pem",
                       const std::string& keyId = "kid1") {
    return dir_.write(name, "{\"type\":\"service_account\",\"client_email\":" + jsonString(email) +
                                ",\"private_key_id\":" + jsonString(keyId) +
                                ",\"private_key\":" + jsonString(readFixture(keyFixture)) +
                                ",\"token_uri\":" + jsonString(googleToken_.baseUrl() + "/token") +
                                "}");
  }
  std::string keyPath(const std::string& name) const { return (dir_.path() / name).string(); }

  // The users' mailbox a Graph path works on, in lower case ("" for $batch).
  static std::string graphMailbox(const std::string& path) {
    const std::string users = "/v1.0/users/";
    if (path.rfind(users, 0) != 0) return "";
    std::string name = path.substr(users.size(), path.find('/', users.size()) - users.size());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }

  // An API request while the fake works on it: counted (in all and per mailbox) and held for a
  // while that differs from one request to the next, so that commands running side by side
  // finish out of order.
  class InFlight {
   public:
    InFlight(WorkerTest& test, std::string mailbox) : test_(test), mailbox_(std::move(mailbox)) {
      std::size_t pauseMs = 0;
      {
        std::lock_guard lock(test_.mutex_);
        test_.mostInFlight_ = std::max(test_.mostInFlight_, ++test_.inFlight_);
        if (!mailbox_.empty()) {
          auto& count = test_.mailboxInFlight_[mailbox_];
          test_.mostPerMailbox_[mailbox_] = std::max(test_.mostPerMailbox_[mailbox_], ++count);
        }
        ++test_.apiRequests_;
        if (test_.pauseSpreadMs_ > 0) {
          pauseMs = test_.pauseMinMs_ + (test_.apiRequests_ * 7919) % test_.pauseSpreadMs_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    ~InFlight() {
      std::lock_guard lock(test_.mutex_);
      --test_.inFlight_;
      if (!mailbox_.empty()) --test_.mailboxInFlight_[mailbox_];
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

   private:
    WorkerTest& test_;
    std::string mailbox_;
  };

  // API answers are held from `minMs` to below `minMs + spreadMs`.
  void pauseAnswers(std::size_t minMs, std::size_t spreadMs) {
    std::lock_guard lock(mutex_);
    pauseMinMs_ = minMs;
    pauseSpreadMs_ = spreadMs;
  }

  // Tokens name whom they were issued to, so a request shows whose token it carried.
  Reply issue(const std::string& prefix, const std::string& who) {
    std::this_thread::sleep_for(std::chrono::milliseconds(tokenPauseMs_.load()));
    return tokens_.issue(prefix + "-" + who + "-");
  }
  std::string quoteTokens() {
    std::string out = "tokens:";
    for (const auto& token : tokens_.issued()) out += " " + token;
    return out;
  }

  Reply answerGoogle(const RecordedRequest& r) {
    if (!tokens_.authorised(r))
      return reply(401, R"({"error":{"code":401,"message":"Invalid Credentials"}})");
    const std::string call = r.method + " " + r.path;
    if (call == "GET " + std::string(kEventPath) || call == "PUT " + std::string(kEventPath) ||
        call == "POST /calendar/v3/calendars/primary/events") {
      return reply(200, kGoogleEvent);
    }
    if (call == "DELETE " + std::string(kEventPath)) return reply(204, "");
    if (call == "GET /calendar/v3/calendars/primary/events/quote") {
      return reply(403, "{\"error\":{\"code\":403,\"message\":" + jsonString(quoteTokens()) + "}}");
    }
    if (call == "POST /batch/calendar/v3") {
      const std::string part =
          std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n") + kGoogleEvent;
      return reply(200,
                   std::string("--") + kAnswerBoundary +
                       "\r\nContent-Type: application/http\r\nContent-ID: <response-1>\r\n\r\n" +
                       part + "\r\n--" + kAnswerBoundary + "--\r\n",
                   std::string("multipart/mixed; boundary=") + kAnswerBoundary);
    }
    if (call == "POST /gmail/v1/users/me/messages/send") return reply(200, R"({"id":"m1"})");
    return reply(404, R"({"error":{"code":404,"message":"Not Found"}})");
  }

  Reply answerGraph(const RecordedRequest& r) {
    if (!tokens_.authorised(r))
      return reply(401, R"({"error":{"code":"InvalidAuthenticationToken"}})");
    const std::string call = r.method + " " + r.path;
    if (call == "POST /v1.0/users/u/events") return reply(201, kGraphEvent);
    if (call == "GET /v1.0/users/u/events/A" || call == "PATCH /v1.0/users/u/events/A") {
      return reply(200, kGraphEvent);
    }
    if (call == "DELETE /v1.0/users/u/events/A") return reply(204, "");
    if (call == "GET /v1.0/users/u/events/Q") {
      // The tokens as member names and as escaped text.
      std::string body = "{\"id\":\"Q\"";
      for (const auto& token : tokens_.issued()) {
        body += "," + jsonString(token) + ":\"\\u00" + std::string(token[0] == 'g' ? "67" : "6d") +
                token.substr(1) + "\"";
      }
      return reply(200, body + "}");
    }
    if (call == "POST /v1.0/users/a@x.org/sendMail") return reply(202, "");
    if (call == "POST /v1.0/$batch") {
      return reply(200, std::string(R"({"responses":[{"id":"1","status":404,"body":{}},)") +
                            R"({"id":"0","status":200,"body":)" + kGraphEvent + "}]}");
    }
    return reply(404, R"({"error":{"code":"ErrorItemNotFound"}})");
  }

  // The lines through one worker whose kept state is `ctx`'s.
  static std::vector<std::string> serve(const RunContext& ctx,
                                        const std::vector<std::string>& lines) {
    return ov::testing::serveLines(ctx, lines);
  }

  std::string getEvent(const std::string& key, const std::string& more = "") const {
    return command(
        "gcalendar", "getEvent",
        "{\"jsonPrivateKeyPath\":" + jsonString(keyPath(key)) + ",\"eventID\":\"e1\"" + more + "}");
  }
  static std::string graphGet(const std::string& credentials) {
    return command("msgraph", "getEvent",
                   "{" + credentials + ",\"userID\":\"u\",\"eventID\":\"A\"}");
  }
  static std::string client(const std::string& id) {
    return "\"tenantID\":\"tenant-1\",\"clientID\":\"" + id +
           "\",\"clientSecret\":\"secret-0123456789\"";
  }

  int tokenRequests() const {
    return static_cast<int>(googleToken_.requests().size() + login_.requests().size());
  }
  // The bearer token of each API request, in order.
  static std::vector<std::string> bearers(const FakeServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.header("Authorization").substr(7));
    return out;
  }

  FakeServer googleToken_;
  FakeServer google_;
  FakeServer login_;
  FakeServer graph_;
  FakeServer chat_;
  FakeServer mcp_;
  RunContext base_;
  std::int64_t clock_ = 1700000000;
  ov::testing::TempDir dir_;
  ov::testing::IssuedTokens tokens_{{kGivenGraphToken}};
  std::mutex mutex_;
  std::atomic<int> tokenPauseMs_{0};
  std::atomic<int> graphPauseMs_{0};  // Graph's API answers are held that long besides
  // Guarded by mutex_: API requests under way and the most seen at once.
  std::size_t pauseMinMs_ = 0;
  std::size_t pauseSpreadMs_ = 0;
  std::size_t apiRequests_ = 0;
  std::size_t inFlight_ = 0;
  std::size_t mostInFlight_ = 0;
  std::map<std::string, std::size_t> mailboxInFlight_;
  std::map<std::string, std::size_t> mostPerMailbox_;
};

// The lines through a worker of `parallel` commands at once; `endOfInputFirst` tells whether
// the input had ended before the first answer was written.
std::vector<std::string> serveParallel(const RunContext& ctx, const std::vector<std::string>& lines,
                                       std::size_t parallel, bool* endOfInputFirst = nullptr) {
  return ov::testing::serveLines(ctx, lines, parallel, endOfInputFirst);
}

TEST_F(WorkerTest, EveryLinePrintsWhatASingleRunPrints) {
  const std::string key = "\"jsonPrivateKeyPath\":" + jsonString(keyPath("a.json"));
  const std::string graph = client("c1") + ",\"userID\":\"u\"";
  struct Case {
    std::string line;
    std::string start;  // how the line must begin, so that equal failures cannot pass
  };
  const std::vector<Case> cases = {
      {command("gcalendar", "createEvent",
               "{" + key + ",\"summary\":\"s\",\"start\":\"2024-05-01\",\"end\":\"2024-05-02\"}"),
       R"({"success":true,"message":"Event created successfully","answer":{)"},
      {command("gcalendar", "modifyEvent", "{" + key + ",\"eventID\":\"e1\",\"summary\":\"t\"}"),
       R"({"success":true,"message":"Event updated successfully","answer":{)"},
      {command("gcalendar", "deleteEvent", "{" + key + ",\"eventID\":\"e1\"}"),
       R"({"success":true,"message":"Event deleted successfully"})"},
      {getEvent("a.json"),
       R"({"success":true,"message":"Event retrieved successfully","answer":{)"},
      {command("gcalendar", "getEvent", "{" + key + ",\"eventID\":\"gone\"}"),
       R"({"success":false,"message":"Unable to retrieve event: )"},
      {command("gcalendar", "batchGetEvents", "{" + key + ",\"eventIDs\":[\"e1\"]}"),
       R"({"success":true,)"},
      {command("gcalendar", "getEvent", "[1]"), R"({"success":false,"message":"Invalid event)"},
      {command("gcalendar", "getEvent", "{\"jsonPrivateKeyPath\":\"/nonexistent/k.json\"}"),
       R"({"success":false,"message":"failed to read jsonPrivateKeyPath: )"},
      {command("gmail", "send",
               "{" + key +
                   ",\"impersonationEmail\":\"\",\"from\":\"a@x.org\",\"to\":\"b@x.org\","
                   "\"subject\":\"s\",\"body\":\"b\"}"),
       R"({"success":true,"message":"Email sent successfully"})"},
      {command(
           "msgraph", "createEvent",
           "{" + graph +
               ",\"subject\":\"s\",\"start\":\"2024-05-01T09:00\",\"end\":\"2024-05-01T10:00\"}"),
       R"({"success":true,"message":"Event created successfully","answer":{)"},
      {command("msgraph", "modifyEvent", "{" + graph + ",\"eventID\":\"A\",\"subject\":\"t\"}"),
       R"({"success":true,"message":"Event updated successfully"})"},
      {command("msgraph", "deleteEvent", "{" + graph + ",\"eventID\":\"A\"}"),
       R"({"success":true,"message":"Event deleted successfully"})"},
      {graphGet(client("c1")),
       R"({"success":true,"message":"Event retrieved successfully","answer":{)"},
      {graphGet(std::string("\"accessToken\":\"") + kGivenGraphToken + "\""),
       R"({"success":true,"message":"Event retrieved successfully","answer":{)"},
      {graphGet("\"tenantID\":\"bad\",\"clientID\":\"c1\",\"clientSecret\":\"secret-0123456789\""),
       R"({"success":false,"message":"failed to get access token, status: 400, )"},
      {command("msgraph", "batchGetEvents", "{" + graph + ",\"eventIDs\":[\"A\",\"B\"]}"),
       R"({"success":false,"message":"Some events failed to retrieve","answer":{)"},
      {command("msgraph", "sendMail",
               "{" + graph +
                   ",\"from\":\"a@x.org\",\"to\":\"b@x.org\",\"subject\":\"s\",\"body\":\"b\"}"),
       R"({"success":true,"message":"Email sent successfully"})"},
      {command("openai", "send", R"({"prompt":"How many?","apiKey":"sk-test-0123456789"})"),
       R"({"success":true,"message":"Prompt sent successfully","answer":"Two.")"},
      {"null", "Unknown service: \n"},
      {R"({"service":"gcalendar","action":"send"})", "Unknown action: send\n"},
      {R"({"service":"gmail",)", "Error parsing JSON argument: "},
      {"{\"data\":{\"clientSecret\":\"s3cret-value\",\"t\":\"\xFF\"}}",
       "The input is not valid UTF-8 encoded text: {\"data\":{\"clientSecret\":\"[REDACTED]\""},
  };

  std::vector<std::string> lines;
  std::vector<std::string> singles;
  for (const auto& c : cases) {
    lines.push_back(c.line);
    singles.push_back(ov::cli::run({c.line}, base_));
    EXPECT_EQ(singles.back().rfind(c.start, 0), 0u) << singles.back();
  }
  // Twice through one worker: the second time with every token and connection kept.
  const RunContext worker = ov::cli::workerContext(base_);
  for (int pass = 0; pass < 2; ++pass) {
    const auto answers = serve(worker, lines);
    ASSERT_EQ(answers.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(answers[i], singles[i]) << "pass " << pass << ": " << lines[i];
    }
  }
}

TEST_F(WorkerTest, TokensAreKeptForTheirOwnCredentialOnly) {
  struct Step {
    Step(std::string l, std::int64_t a = 0, bool r = false, std::string k = "")
        : line(std::move(l)), advance(a), revoke(r), rewriteKey(std::move(k)) {}
    std::string line;
    std::int64_t advance;    // seconds the clock moves on before the line
    bool revoke;             // the services refuse every token issued so far
    std::string rewriteKey;  // a.json gets this private key first
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int tokenRequests;
  };
  const std::string a = getEvent("a.json");
  const std::string b = getEvent("b.json");
  const std::string sendAsA =
      command("gmail", "send",
              "{\"jsonPrivateKeyPath\":" + jsonString(keyPath("a.json")) +
                  ",\"impersonationEmail\":\"\",\"from\":\"a@x.org\",\"to\":\"b@x.org\","
                  "\"subject\":\"s\",\"body\":\"b\"}");
  const std::vector<Case> cases = {
      {"one credential, three commands", {{a}, {a}, {a}}, 1},
      {"two accounts interleaved", {{a}, {b}, {a}, {b}}, 2},
      {"acting for a user is another identity",
       {{a}, {getEvent("a.json", ",\"impersonationEmail\":\"u@x.org\"")}, {a}},
       2},
      {"another scope is another identity", {{a}, {sendAsA}, {a}, {sendAsA}}, 2},
      {"still a minute left", {{a}, {a, 3539}}, 1},
      {"less than a minute left", {{a}, {a, 3540}}, 2},
      {"a 401 to a kept token", {{a}, {a, 0, true}, {a}}, 2},
      {"a changed key in the key file", {{a}, {a, 0, false, "keys/rsa_pkcs1.pem"}}, 2},
      {"Graph: two clients interleaved",
       {{graphGet(client("c1"))}, {graphGet(client("c2"))}, {graphGet(client("c1"))}},
       2},
      {"Graph: a 401 to a kept token",
       {{graphGet(client("c1"))}, {graphGet(client("c1")), 0, true}, {graphGet(client("c1"))}},
       2},
      {"Graph: another secret is another identity",
       {{graphGet(client("c1"))},
        {graphGet(
            "\"tenantID\":\"tenant-1\",\"clientID\":\"c1\",\"clientSecret\":\"other-secret-99\"")}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeKey("a.json", "a@proj.iam.gserviceaccount.com");
    const int before = tokenRequests();
    const RunContext worker = ov::cli::workerContext(base_);
    for (const auto& step : c.steps) {
      clock_ += step.advance;
      if (step.revoke) tokens_.revokeIssued();
      if (!step.rewriteKey.empty()) {
        writeKey("a.json", "a@proj.iam.gserviceaccount.com", step.rewriteKey);
      }
      const auto answers = serve(worker, {step.line});
      ASSERT_EQ(answers.size(), 1u);
      // Every command succeeds, the one after a refusal too.
      EXPECT_EQ(answers[0].rfind("{\"success\":true,", 0), 0u) << answers[0];
    }
    EXPECT_EQ(tokenRequests() - before, c.tokenRequests);
  }
}

TEST_F(WorkerTest, ACommandCarriesOnlyItsOwnCredentialsToken) {
  const RunContext worker = ov::cli::workerContext(base_);
  serve(worker, {getEvent("a.json"), getEvent("b.json"), getEvent("a.json"), getEvent("b.json")});
  const auto seen = bearers(google_);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].rfind("g-a@proj.iam.gserviceaccount.com|", 0), 0u) << seen[0];
  EXPECT_EQ(seen[1].rfind("g-b@proj.iam.gserviceaccount.com|", 0), 0u) << seen[1];
  EXPECT_EQ(seen[2], seen[0]);
  EXPECT_EQ(seen[3], seen[1]);
}

TEST_F(WorkerTest, EveryLineMasksTheTokensKeptForEveryIdentity) {
  const RunContext worker = ov::cli::workerContext(base_);
  // Two Google accounts and a Graph client: three tokens kept.
  for (const auto& answer : serve(worker, {getEvent("a.json"), graphGet(client("client-one"))})) {
    EXPECT_EQ(answer.rfind("{\"success\":true,", 0), 0u) << answer;
  }
  const auto googleBearers = bearers(google_);
  ASSERT_EQ(googleBearers.size(), 1u);
  const std::string tokenA = googleBearers[0];
  const std::string graphToken = bearers(graph_).at(0);

  const auto answers =
      serve(worker, {command("gcalendar", "getEvent",
                             "{\"jsonPrivateKeyPath\":" + jsonString(keyPath("b.json")) +
                                 ",\"eventID\":\"quote\"}"),
                     command("msgraph", "getEvent",
                             "{" + client("client-two") + ",\"userID\":\"u\",\"eventID\":\"Q\"}"),
                     command("gcalendar", "no-such-" + tokenA, "{}")});
  ASSERT_EQ(answers.size(), 3u);
  const auto issued = tokens_.issued();
  ASSERT_EQ(issued.size(), 4u);  // a, b and the two Graph clients
  for (const auto& answer : answers) {
    for (const auto& token : issued) {
      EXPECT_EQ(answer.find(token.substr(1)), std::string::npos) << token << " in " << answer;
    }
  }
  // Google quoted the three issued so far: the command's own token and the two kept for the
  // others.
  EXPECT_EQ(answers[0],
            "{\"success\":false,\"message\":\"Unable to retrieve event: googleapi: Error 403: "
            "tokens: [REDACTED] [REDACTED] [REDACTED]\"}\n");
  // Graph quoted them as names and values: the four names masked meet, and one member stays.
  EXPECT_EQ(answers[1],
            "{\"success\":true,\"message\":\"Event retrieved successfully\",\"answer\":"
            "{\"[REDACTED]\":\"[REDACTED]\",\"id\":\"Q\"}}\n");
  EXPECT_EQ(answers[2], "Unknown action: no-such-[REDACTED]\n");

  // A single run holds no kept tokens: the same Graph answer shows the others' tokens.
  const std::string single =
      ov::cli::run({command("msgraph", "getEvent",
                            "{" + client("client-two") + ",\"userID\":\"u\",\"eventID\":\"Q\"}")},
                   base_);
  EXPECT_NE(single.find(tokenA), std::string::npos) << single;
  EXPECT_NE(single.find(graphToken), std::string::npos) << single;
}

TEST_F(WorkerTest, AFreshTokenThatIsRefusedIsNotTriedAgain) {
  const RunContext worker = ov::cli::workerContext(base_);
  google_.onAny([](const RecordedRequest&) { return reply(401, R"({"error":"no"})"); });
  const auto answers = serve(worker, {getEvent("a.json")});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], ov::cli::run({getEvent("a.json")}, base_));
  EXPECT_EQ(googleToken_.requests().size(), 2u);  // one for the worker, one for the single run
  EXPECT_EQ(google_.requests().size(), 2u);
}

TEST_F(WorkerTest, EachHostCostsOneConnectionForAllCommands) {
  const RunContext worker = ov::cli::workerContext(base_);
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) {
    lines.push_back(getEvent(i % 2 ? "a.json" : "b.json"));
    lines.push_back(graphGet(client(i % 2 ? "c1" : "c2")));
  }
  for (const auto& answer : serve(worker, lines)) {
    EXPECT_EQ(answer.rfind("{\"success\":true,", 0), 0u) << answer;
  }
  for (const FakeServer* server : {&googleToken_, &google_, &login_, &graph_}) {
    EXPECT_EQ(server->connectionCount(), 1u);
  }
  EXPECT_EQ(google_.requests().size(), 4u);

  // A single run keeps nothing: each opens its own.
  for (int i = 0; i < 2; ++i) ov::cli::run({getEvent("a.json")}, base_);
  EXPECT_EQ(google_.connectionCount(), 3u);
}

// Commands of every action, with answers that arrive out of order: each line is written in
// input order, byte for byte what a single run prints, whatever the number at once.
TEST_F(WorkerTest, InParallelEveryLinePrintsWhatASingleRunPrintsInInputOrder) {
  const std::string key = "\"jsonPrivateKeyPath\":" + jsonString(keyPath("a.json"));
  const std::string graph = client("c1") + ",\"userID\":\"u\"";
  const std::vector<std::string> actions = {
      command("gcalendar", "createEvent",
              "{" + key + ",\"summary\":\"s\",\"start\":\"2024-05-01\",\"end\":\"2024-05-02\"}"),
      command("gcalendar", "modifyEvent", "{" + key + ",\"eventID\":\"e1\",\"summary\":\"t\"}"),
      command("gcalendar", "deleteEvent", "{" + key + ",\"eventID\":\"e1\"}"),
      getEvent("a.json"),
      getEvent("b.json"),
      command("gcalendar", "getEvent", "{" + key + ",\"eventID\":\"gone\"}"),
      command("gcalendar", "batchGetEvents", "{" + key + ",\"eventIDs\":[\"e1\"]}"),
      command("gmail", "send",
              "{" + key +
                  ",\"impersonationEmail\":\"\",\"from\":\"a@x.org\",\"to\":\"b@x.org\","
                  "\"subject\":\"s\",\"body\":\"b\"}"),
      command(
          "msgraph", "createEvent",
          "{" + graph +
              ",\"subject\":\"s\",\"start\":\"2024-05-01T09:00\",\"end\":\"2024-05-01T10:00\"}"),
      command("msgraph", "modifyEvent", "{" + graph + ",\"eventID\":\"A\",\"subject\":\"t\"}"),
      command("msgraph", "deleteEvent", "{" + graph + ",\"eventID\":\"A\"}"),
      graphGet(client("c1")),
      graphGet(std::string("\"accessToken\":\"") + kGivenGraphToken + "\""),
      graphGet("\"tenantID\":\"bad\",\"clientID\":\"c1\",\"clientSecret\":\"secret-0123456789\""),
      command("msgraph", "batchGetEvents", "{" + graph + ",\"eventIDs\":[\"A\",\"B\"]}"),
      command("msgraph", "sendMail",
              "{" + graph +
                  ",\"from\":\"a@x.org\",\"to\":\"b@x.org\",\"subject\":\"s\",\"body\":\"b\"}"),
      command("openai", "send", R"({"prompt":"How many?","apiKey":"sk-test-0123456789"})"),
      "null",
      R"({"service":"gmail",)",
      "{\"data\":{\"clientSecret\":\"s3cret-value\",\"t\":\"\xFF\"}}",
  };
  std::vector<std::string> lines;
  for (int round = 0; round < 3; ++round) lines.insert(lines.end(), actions.begin(), actions.end());
  std::vector<std::string> singles;
  for (const auto& line : lines) singles.push_back(ov::cli::run({line}, base_));

  pauseAnswers(5, 40);
  for (const std::size_t parallel : {1u, 4u, 16u}) {
    {
      std::lock_guard lock(mutex_);
      mostInFlight_ = 0;
    }
    const RunContext worker = ov::cli::workerContext(base_, parallel);
    const auto answers = serveParallel(worker, lines, parallel);
    ASSERT_EQ(answers.size(), lines.size()) << parallel;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(answers[i], singles[i]) << parallel << " at once: " << lines[i];
    }
    std::lock_guard lock(mutex_);
    if (parallel == 1) {
      EXPECT_EQ(mostInFlight_, 1u);
    } else {
      EXPECT_GT(mostInFlight_, 1u) << parallel;
      EXPECT_LE(mostInFlight_, parallel);
    }
  }
}

TEST_F(WorkerTest, InParallelEachIdentityFetchesOneTokenForCommandsThatWantItAtOnce) {
  tokenPauseMs_ = 200;
  std::vector<std::string> lines;
  for (int i = 0; i < 16; ++i) {
    lines.push_back(i % 4 == 3 ? getEvent("b.json") : getEvent("a.json"));
    lines.push_back(graphGet(client("c1")));
  }
  const RunContext worker = ov::cli::workerContext(base_, 16);
  const auto answers = serveParallel(worker, lines, 16);
  ASSERT_EQ(answers.size(), lines.size());
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.rfind(R"({"success":true,"message":"Event retrieved successfully")", 0), 0u)
        << answer;
  }
  std::multiset<std::string> google;
  for (const auto& r : googleToken_.requests()) google.insert(assertionIdentity(r));
  EXPECT_EQ(google, (std::multiset<std::string>{"a@proj.iam.gserviceaccount.com||calendar",
                                                "b@proj.iam.gserviceaccount.com||calendar"}));
  EXPECT_EQ(login_.requests().size(), 1u);
}

TEST_F(WorkerTest, InParallelAGraphMailboxServesAtMostFourCommandsAtOnce) {
  pauseAnswers(60, 1);
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) {
    // Mailbox names are compared without regard to case, as Graph compares them.
    const std::string user = i % 3 == 0 ? "U" : "u";
    lines.push_back(
        command("msgraph", "getEvent",
                "{" + client("c1") + ",\"userID\":\"" + user + "\",\"eventID\":\"A\"}"));
    if (i % 2 == 0) {
      lines.push_back(command("msgraph", "getEvent",
                              "{" + client("c1") + ",\"userID\":\"v\",\"eventID\":\"A\"}"));
    }
  }
  lines.push_back(command(
      "msgraph", "sendMail",
      "{" + client("c1") + ",\"from\":\"U\",\"to\":\"b@x.org\",\"subject\":\"s\",\"body\":\"b\"}"));
  std::vector<std::string> singles;
  for (const auto& line : lines) singles.push_back(ov::cli::run({line}, base_));
  {
    std::lock_guard lock(mutex_);
    mostPerMailbox_.clear();
    mostInFlight_ = 0;
  }

  const RunContext worker = ov::cli::workerContext(base_, 16);
  EXPECT_EQ(serveParallel(worker, lines, 16), singles);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(mostPerMailbox_["u"], 4u);
  EXPECT_LE(mostPerMailbox_["v"], 4u);
  // The other mailbox went on beside the full one.
  EXPECT_GT(mostInFlight_, 4u);
}

TEST_F(WorkerTest, InParallelTheEndOfInputLetsTheCommandsUnderWayFinish) {
  pauseAnswers(100, 50);
  const std::vector<std::string> lines = {getEvent("a.json"), graphGet(client("c1")),
                                          getEvent("b.json")};
  std::vector<std::string> singles;
  for (const auto& line : lines) singles.push_back(ov::cli::run({line}, base_));
  bool endOfInputFirst = false;
  const RunContext worker = ov::cli::workerContext(base_, 4);
  EXPECT_EQ(serveParallel(worker, lines, 4, &endOfInputFirst), singles);
  EXPECT_TRUE(endOfInputFirst);
}

// The first line's command finishes last: the lines after it wait, answered, and go out right
// behind it, in order, written by the thread that finished the first.
TEST_F(WorkerTest, InParallelTheFirstLineFinishingLastHoldsBackTheOthersInOrder) {
  std::vector<std::string> lines = {graphGet(client("c1"))};
  for (int i = 0; i < 6; ++i) lines.push_back(getEvent("a.json", ",\"n\":" + std::to_string(i)));
  std::vector<std::string> singles;
  for (const auto& line : lines) singles.push_back(ov::cli::run({line}, base_));
  graphPauseMs_ = 600;
  const std::size_t googleBefore = google_.requests().size();
  std::size_t answeredBeforeFirstWrite = 0;
  std::vector<std::string> answers;
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  std::size_t offset = 0;
  ov::cli::StreamIo io;
  io.read = [&](char* buffer, std::size_t capacity) {
    const std::size_t n = std::min(capacity, input.size() - offset);
    std::memcpy(buffer, input.data() + offset, n);
    offset += n;
    return n;
  };
  io.write = [&](std::string_view bytes) {
    if (answers.empty()) answeredBeforeFirstWrite = google_.requests().size() - googleBefore;
    answers.emplace_back(bytes);
    return true;
  };
  const RunContext worker = ov::cli::workerContext(base_, 4);
  ov::cli::serveStreamParallel(io, worker, 4);
  graphPauseMs_ = 0;

  EXPECT_EQ(answers, singles);
  // The window of 4 held the three commands after the first, all answered before it.
  EXPECT_EQ(answeredBeforeFirstWrite, 3u);
}

// The output fails while commands are under way: nothing more is written or read, and the
// worker returns once the commands it holds are done.
TEST_F(WorkerTest, InParallelAFailedWriteEndsTheWritingAndTheReading) {
  constexpr std::size_t kParallel = 4;
  pauseAnswers(5, 40);
  std::string input;
  for (int i = 0; i < 20; ++i) input += getEvent("a.json", ",\"n\":" + std::to_string(i)) + "\n";
  std::mutex mutex;
  int linesRead = 0;
  int writes = 0;
  ov::cli::StreamIo io;
  io.read = oneLinePerRead(input, mutex, linesRead, nullptr);
  io.write = [&](std::string_view) {
    std::lock_guard lock(mutex);
    return ++writes == 1;  // the reader goes away after the first line
  };
  const RunContext worker = ov::cli::workerContext(base_, kParallel);
  ov::cli::serveStreamParallel(io, worker, kParallel);

  std::lock_guard lock(mutex);
  EXPECT_EQ(writes, 2);
  // The line written, the window's commands and the one line that waited for room.
  EXPECT_LE(linesRead, static_cast<int>(kParallel) + 2);
  EXPECT_GE(linesRead, 2);
}

// Nobody reads the output: the commands under way run to their end, but no more lines are read
// than the window holds (N commands, answered or not, and the line waiting for room), so the
// worker's memory stays bounded however long the input is. Once the output moves, every line
// is answered, in order.
TEST_F(WorkerTest, InParallelAnOutputNobodyReadsBoundsTheReadAhead) {
  constexpr std::size_t kParallel = 4;
  constexpr int kLines = 40;
  std::string input;
  for (int i = 0; i < kLines; ++i)
    input += getEvent("a.json", ",\"n\":" + std::to_string(i)) + "\n";
  std::mutex mutex;
  std::condition_variable moved;
  bool outputFlows = false;
  int linesRead = 0;
  std::vector<std::string> answers;
  ov::cli::StreamIo io;
  io.read = oneLinePerRead(input, mutex, linesRead, &moved);
  io.write = [&](std::string_view bytes) {
    std::unique_lock lock(mutex);
    moved.wait(lock, [&] { return outputFlows; });
    answers.emplace_back(bytes);
    return true;
  };
  const RunContext worker = ov::cli::workerContext(base_, kParallel);
  std::thread serving([&] { ov::cli::serveStreamParallel(io, worker, kParallel); });

  // The first N commands are answered (the token request and N API requests) while the writer
  // is stuck on the first answer; then nothing more moves.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (google_.requests().size() < kParallel && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(google_.requests().size(), kParallel);
    EXPECT_EQ(linesRead, static_cast<int>(kParallel) + 1);
    EXPECT_TRUE(answers.empty());
    outputFlows = true;
  }
  moved.notify_all();
  serving.join();
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(linesRead, kLines);
  EXPECT_EQ(google_.requests().size(), static_cast<std::size_t>(kLines));
  const std::string single = ov::cli::run({getEvent("a.json")}, base_);
  for (const auto& answer : answers) EXPECT_EQ(answer, single);
}

// SIGTERM ends every command under way with its failure line, in input order, and reads no
// further line.
TEST_F(WorkerTest, InParallelSigtermEndsEveryCommandUnderWayWithItsFailureLine) {
  // Every command holds a token before the API stalls, so each fails in its transfer.
  const RunContext worker = ov::cli::workerContext(base_, 4);
  ASSERT_EQ(serve(worker, {getEvent("a.json")}).size(), 1u);
  google_.misbehave(ov::fakes::Misbehaviour::Stall, 10'000);
  std::vector<std::string> lines;
  for (int i = 0; i < 7; ++i) lines.push_back(getEvent("a.json", ",\"n\":" + std::to_string(i)));

  struct sigaction saved = {};
  sigaction(SIGTERM, nullptr, &saved);
  ov::process::installInterruptHandlers();
  ov::process::clearInterrupt();
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::kill(::getpid(), SIGTERM);
  });
  const auto started = std::chrono::steady_clock::now();
  const auto answers = serveParallel(worker, lines, 4);
  const auto took = std::chrono::steady_clock::now() - started;
  sender.join();
  sigaction(SIGTERM, &saved, nullptr);
  ov::process::clearInterrupt();

  // The four read (the window is full) end; the three behind them were never read.
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& answer : answers) {
    EXPECT_EQ(answer, R"({"success":false,"message":"Unable to retrieve event: )"
                      R"(interrupted by SIGTERM"})"
                      "\n");
  }
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
