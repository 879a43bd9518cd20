// Every HTTPS client of the command, each as a whole command run: a redirect to another origin
// reaches nobody, and a peer that falls silent ends the run with the operation's own failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/run.h"
#include "fakes/fake_server.h"
#include "platform/json/reader.h"
#include "platform/process/interrupt.h"
#include "services/error_detail.h"
#include "support/service_fakes.h"
#include "support/test_support.h"

namespace {

using ov::fakes::FakeServer;
using ov::fakes::Misbehaviour;
using ov::fakes::RecordedRequest;
using ov::fakes::Reply;
using ov::services::RunContext;
using ov::testing::jsonString;
using ov::testing::kMcpPath;
using ov::testing::reply;

// Holds the tenant-1 that graphGet sends as its tenantID. The two have to agree, or helperAnswer
// would meet the token request with its 404.
constexpr const char* kGraphTokenPath = "/tenant-1/oauth2/v2.0/token";
// This key and the two identifiers below go into the assistantSend command. The redirect test
// requires that the other origin gets no request at all, so none of them can reach it.
constexpr const char* kMcpKey = "mcp-KEY-THAT-STAYS-HOME";
constexpr const char* kSessionId = "session-THAT-STAYS-HOME";
constexpr const char* kUserId = "user-THAT-STAYS-HOME";

// Answers every request that the client under test does not make: both token endpoints, the
// MCP endpoint and the chat API, each with a plain success.
Reply helperAnswer(const RecordedRequest& r) {
  // ClientRun appends this same path to the base URL it writes into the key file.
  if (r.path == "/token") {
    return reply(200,
                 "{\"access_token\":\"ya29.tok\",\"token_type\":\"Bearer\",\"expires_in\":3600}");
  }
  if (r.path == kGraphTokenPath) {
    return reply(200, "{\"token_type\":\"Bearer\",\"expires_in\":3599,\"access_token\":\"tok\"}");
  }
  if (r.path == kMcpPath) return ov::testing::mcpHandshake(r);
  if (r.path == "/v1/chat/completions") {
    return reply(200,
                 "{\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\","
                 "\"content\":\"Hi\"},\"finish_reason\":\"stop\"}]}");
  }
  // Calendar, Gmail and Graph calls are not answered here. A case that means to exercise one of
  // them has to point it at its own target.
  return reply(404, "{}");
}

// One client of the command: which endpoint `target` stands for, and the command that makes it
// send a request there.
struct ClientCase {
  // Becomes part of the gtest test name, so it may hold only letters and digits. providerError
  // also selects its body by this text.
  std::string name;
  // Points the run's endpoints at `target` for this client and at `helper` for the rest.
  std::function<void(RunContext&, const FakeServer& target, const FakeServer& helper)> arrange;
  // The command; `keyFile` is the path of a service-account key file whose token endpoint is
  // `tokenUri`.
  std::function<std::string(const std::string& keyFile)> command;
  // What the run prints for an answer of status "{S}" with the body "moved away", and what
  // precedes the detail of a failed transfer.
  std::string statusMessage;
  std::string transportMessage;
  // The Google token endpoint is read from the key file and not from the run's endpoints.
  // ClientRun therefore acts on this flag, and that client's arrange does nothing.
  bool targetIsGoogleToken = false;
};

// gtest finds this through argument-dependent lookup, so it must stay in the namespace of
// ClientCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ClientCase& c, std::ostream* os) {
  *os << c.name;
}

// Sends all five endpoints to one helper and stops the clock at a fixed second. It has to come
// before a case's arrange, which then replaces the single endpoint under test. The Retry-After
// dates in the tests below are reckoned from this clock.
void pointAllAt(RunContext& ctx, const FakeServer& helper) {
  ov::testing::pointAt(ctx, {helper, helper, helper, helper, helper});
  ctx.now = [] { return std::int64_t{1700000000}; };
}

// The path goes through jsonString, which supplies the quotes around the value as well.
std::string calendarGet(const std::string& keyFile) {
  return "{\"service\":\"gcalendar\",\"action\":\"getEvent\",\"data\":{\"jsonPrivateKeyPath\":" +
         jsonString(keyFile) + ",\"eventID\":\"ev1\"}}";
}

std::string gmailSend(const std::string& keyFile) {
  return "{\"service\":\"gmail\",\"action\":\"send\",\"data\":{\"from\":\"ann@example.com\","
         "\"to\":\"bob@example.com\",\"subject\":\"Hi\",\"body\":\"See you.\","
         "\"jsonPrivateKeyPath\":" +
         jsonString(keyFile) + ",\"impersonationEmail\":\"ann@example.com\"}}";
}

// Takes the key file only to match the signature of ClientCase::command, as Graph signs in with
// the client secret. The GraphToken and Graph cases share this command and differ only in which of
// its two requests reaches the target.
std::string graphGet(const std::string&) {
  return "{\"service\":\"msgraph\",\"action\":\"getEvent\",\"data\":{\"tenantID\":\"tenant-1\","
         "\"clientID\":\"client-1\",\"clientSecret\":\"secret-1\",\"userID\":\"u1\","
         "\"eventID\":\"e1\"}}";
}

// The first literal is wrapped in std::string because two plain character pointers cannot be
// added. The Chat and Mcp cases share this command: with the MCP endpoint on the helper the
// handshake succeeds and the run goes on to the chat request.
std::string assistantSend(const std::string&) {
  return std::string("{\"service\":\"openai\",\"action\":\"send\",\"data\":{\"prompt\":\"Hi\",") +
         "\"apiKey\":\"sk-KEY\",\"mcpApiKey\":\"" + kMcpKey + "\",\"mcpSessionID\":\"" +
         kSessionId + "\",\"mcpUserID\":\"" + kUserId + "\"}}";
}

// The table is built on first use and lives until the program ends, so references to its elements
// stay valid. Its order matters: tests pick Calendar by index 1, Graph by 4, Chat by 5 and Mcp by
// 6, so a new client belongs at the end unless those indexes change too.
const std::vector<ClientCase>& everyClient() {
  static const std::vector<ClientCase> cases = {
      {"GoogleToken", [](RunContext&, const FakeServer&, const FakeServer&) {}, calendarGet,
       "Unable to retrieve event: oauth2: cannot fetch token: token endpoint answered status {S}: "
       "moved away",
       "Unable to retrieve event: oauth2: cannot fetch token: ", true},
      {"Calendar",
       [](RunContext& ctx, const FakeServer& t, const FakeServer&) {
         ctx.endpoints.googleApisBase = t.baseUrl();
       },
       calendarGet,
       "Unable to retrieve event: googleapi: got HTTP response code {S} with body: moved away",
       "Unable to retrieve event: "},
      {"Gmail",
       [](RunContext& ctx, const FakeServer& t, const FakeServer&) {
         // The Gmail base carries a closing slash, unlike the other bases here.
         ctx.endpoints.gmailBase = t.baseUrl() + "/";
       },
       gmailSend,
       "Unable to send email: googleapi: got HTTP response code {S} with body: moved away",
       "Unable to send email: "},
      {"GraphToken",
       [](RunContext& ctx, const FakeServer& t, const FakeServer&) {
         ctx.endpoints.microsoftLoginBase = t.baseUrl();
       },
       graphGet, "failed to get access token, status: {S}, body: moved away",
       "failed to get access token: "},
      // Graph's failures echo the body alone.
      {"Graph",
       [](RunContext& ctx, const FakeServer& t, const FakeServer&) {
         ctx.endpoints.graphBase = t.baseUrl() + "/v1.0";
       },
       graphGet, "Failed to retrieve event: moved away", "Failed to retrieve event: "},
      {"Chat",
       [](RunContext& ctx, const FakeServer& t, const FakeServer&) {
         // The base includes the version segment, so the request arrives as /v1/chat/completions,
         // the path helperAnswer looks for.
         ctx.endpoints.openAIBase = t.baseUrl() + "/v1";
       },
       assistantSend, "Failed to get response from OpenAI: status {S}: moved away",
       "Failed to get response from OpenAI: chat completion request failed: "},
      {"Mcp",
       [](RunContext& ctx, const FakeServer& t, const FakeServer&) {
         // This is a complete URL with its path, not a base to which the client adds one.
         ctx.endpoints.mcpDefaultEndpoint = t.baseUrl() + kMcpPath;
       },
       assistantSend, "Failed to initialize MCP client: MCP HTTP error {S}: moved away",
       "Failed to initialize MCP client: MCP request failed: "},
  };
  return cases;
}

// The run of one case with `target` standing for its client's endpoint.
class ClientRun {
 public:
  // The order counts. Everything points at the helper first, then arrange moves one endpoint to
  // the target. The key file needs a server's base URL, and the command needs the key file's path.
  // The target is not owned and must outlive each run.
  ClientRun(const ClientCase& c, const FakeServer& target) {
    helper_.onAny(helperAnswer);
    pointAllAt(ctx_, helper_);
    c.arrange(ctx_, target, helper_);
    // For GoogleToken the key file names the target, so the run's first request already meets it.
    // For the other clients the helper issues the token, and the target sees only the request
    // under test.
    const std::string tokenUri =
        (c.targetIsGoogleToken ? target.baseUrl() : helper_.baseUrl()) + "/token";
    keyFile_ = dir_.write("key.json", ov::testing::serviceAccountKeyFile(tokenUri));
    command_ = c.command(keyFile_);
  }

  // Open to change, so that a test can set limits and options after construction and between two
  // runs.
  RunContext& ctx() { return ctx_; }
  std::size_t helperRequests() const { return helper_.requests().size(); }
  // Carries out the whole command anew on each call and returns its output, line end included.
  std::string run() const { return ov::cli::run({command_}, ctx_); }

 private:
  FakeServer helper_;
  RunContext ctx_;
  ov::testing::TempDir dir_;
  std::string keyFile_;
  std::string command_;
};

// Builds the complete expected output. Comparing against it also catches an additional member or a
// second line, not just a wrong message.
std::string failure(const std::string& message) {
  return "{\"success\":false,\"message\":" + jsonString(message) + "}\n";
}

struct RedirectCase {
  ClientCase client;
  int status;
};

void PrintTo(const RedirectCase& c, std::ostream* os) {
  *os << c.client.name << " " << c.status;
}

class OtherOriginRedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(OtherOriginRedirectTest, ReachesNobodyAndFailsWithItsStatus) {
  const RedirectCase& c = GetParam();
  FakeServer target;
  FakeServer elsewhere;
  // Token, MCP and chat requests would succeed here, so a client that followed the redirect would
  // not fail with the expected message. Any request that arrives is recorded in either case.
  elsewhere.onAny(helperAnswer);
  target.onAny([&](const RecordedRequest& r) {
    // Path and query are kept, so the redirect differs from the original request in its origin
    // alone.
    const std::string query = r.query.empty() ? "" : "?" + r.query;
    return Reply{
        c.status, "moved away", "text/plain", {{"Location", elsewhere.baseUrl() + r.path + query}}};
  });
  ClientRun run(c.client, target);

  const std::string line = run.run();

  std::string message = c.client.statusMessage;
  // Graph's message has no {S} and stays as it is. For GraphToken with 307 the text becomes
  // "failed to get access token, status: 307, body: moved away".
  if (auto at = message.find("{S}"); at != std::string::npos) {
    message.replace(at, 3, std::to_string(c.status));
  }
  EXPECT_EQ(line, failure(message));
  EXPECT_TRUE(elsewhere.requests().empty()) << line;
  // Exactly one request: the redirect is neither followed nor answered by trying the target again.
  EXPECT_EQ(target.requests().size(), 1u) << line;
}

std::vector<RedirectCase> redirectCases() {
  std::vector<RedirectCase> out;
  for (const ClientCase& c : everyClient()) {
    // A 302 lets a client turn a POST into a GET, while a 307 keeps method and body. Both are
    // tried because a client could treat them differently. Seven clients give fourteen cases.
    for (int status : {302, 307}) out.push_back({c, status});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryClient, OtherOriginRedirectTest, ::testing::ValuesIn(redirectCases()),
                         [](const auto& info) {
                           // The status keeps the two cases of a client apart, as in Calendar302
                           // and Calendar307, since gtest requires unique names.
                           return info.param.client.name + std::to_string(info.param.status);
                         });

class SilentPeerTest : public ::testing::TestWithParam<ClientCase> {};

// The limit shortened, a peer that takes the request and answers nothing: the run ends with its
// operation's failure, the silence and the host as the detail.
TEST_P(SilentPeerTest, EndsTheRunWithTheOperationsFailure) {
  FakeServer target;
  target.misbehave(Misbehaviour::Stall, 20'000);
  const ClientCase& c = GetParam();
  ClientRun run(c, target);
  // Must be set before run(), which reads the limit from this context.
  run.ctx().silenceLimitMs = 300;
  const auto started = std::chrono::steady_clock::now();

  const std::string line = run.run();

  // A loose bound against the 300 ms limit, so that a slow machine does not fail the test while a
  // run that ignores the limit still does.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  EXPECT_EQ(line, failure(c.transportMessage + "no data moved for 300 ms: 127.0.0.1"));
  EXPECT_EQ(target.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryClient, SilentPeerTest, ::testing::ValuesIn(everyClient()),
                         [](const auto& info) { return info.param.name; });

// SIGTERM ends the run through the operation's own failure: before the first request nothing
// is sent; a run stuck on a silent peer abandons it. Either way one line, naming the signal.
TEST(InterruptedRun, PrintsTheOperationsFailureWithTheSignal) {
  struct Case {
    std::string name;
    long delayMs;  // 0: the signal has come before the run starts
    std::string message;
  };
  const ClientCase& graph = everyClient()[4];
  // The run asks for its token before it calls Graph. A signal that came earlier is therefore
  // reported as a token failure, and one that comes during the Graph call as a failure to retrieve
  // the event.
  const std::vector<Case> cases = {
      {"before the first request", 0, "failed to get access token: interrupted by SIGTERM"},
      {"while Graph is silent", 500, graph.transportMessage + "interrupted by SIGTERM"},
  };
  // Passing no new action only reads the current one, which is put back at the end so that the
  // handlers do not stay on for later tests.
  struct sigaction saved = {};
  sigaction(SIGTERM, nullptr, &saved);
  // Must precede the first kill: SIGTERM's default action would end the whole test program.
  ov::process::installInterruptHandlers();
  for (const Case& c : cases) {
    // Clears the signal recorded by the previous case, which would otherwise end this run before
    // it began.
    ov::process::clearInterrupt();
    FakeServer target;
    target.misbehave(Misbehaviour::Stall, 20'000);
    ClientRun run(graph, target);
    if (c.delayMs == 0) ::kill(::getpid(), SIGTERM);
    // Started in both cases so that the join below needs no condition. With a delay of 0 it
    // returns at once, the signal having been sent already.
    std::thread sender([&c] {
      if (c.delayMs == 0) return;
      // Leaves time for the helper to issue the token and for the run to be waiting on the silent
      // target.
      std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
      ::kill(::getpid(), SIGTERM);
    });

    const std::string line = run.run();

    // Joined before the next case clears the interrupt, as a signal arriving after that would end
    // the wrong run.
    sender.join();
    EXPECT_EQ(line, failure(c.message)) << c.name;
    // The interrupted wait accounts for two requests, the token from the helper and the event from
    // the target. A signal before the start leaves both servers without any.
    EXPECT_EQ(run.helperRequests() + target.requests().size(), c.delayMs == 0 ? 0u : 2u) << c.name;
  }
  sigaction(SIGTERM, &saved, nullptr);
  ov::process::clearInterrupt();
}

// The record's members in order: name and value text.
std::vector<std::pair<std::string, std::string>> members(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> out;
  auto parsed = ov::json::parseRawMembers(line);
  // An unreadable line comes back as a single pair that carries its text. It fails the callers'
  // size checks or comparison and shows up in the report.
  if (!parsed) return {{"not a record", line}};
  // Both texts are copied, so the result does not depend on the parsed record.
  for (const auto& m : *parsed) out.emplace_back(m.name, std::string(m.raw));
  return out;
}

// The service's own error body of each client, and the code it names.
struct ProviderError {
  std::string body;
  // Always text, even for MCP where the body has a number: -32000 is expected as "-32000" in the
  // detail.
  std::string code;
};

// Any name not listed gets the JSON-RPC body at the end, so a new client needs its own branch.
ProviderError providerError(const std::string& client) {
  if (client == "GoogleToken") {
    return {R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})",
            "invalid_grant"};
  }
  // The code expected here is the reason inside "errors", neither the number 403 nor the "status"
  // text beside it.
  if (client == "Calendar" || client == "Gmail") {
    return {
        R"({"error":{"code":403,"message":"Rate Limit Exceeded","errors":[{"domain":"usageLimits",)"
        R"("reason":"rateLimitExceeded","message":"Rate Limit Exceeded"}],"status":"PERMISSION_DENIED"}})",
        "rateLimitExceeded"};
  }
  if (client == "GraphToken") {
    return {
        R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret.",)"
        R"("error_codes":[7000215]})",
        "invalid_client"};
  }
  if (client == "Graph") {
    return {R"({"error":{"code":"TooManyRequests","message":"Too many requests."}})",
            "TooManyRequests"};
  }
  // Of the two candidates in this body, "code" is the one expected and "type" is not.
  if (client == "Chat") {
    return {R"({"error":{"message":"Rate limit reached","type":"requests","param":null,)"
            R"("code":"rate_limit_exceeded"}})",
            "rate_limit_exceeded"};
  }
  return {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Overloaded"}})", "-32000"};
}

// A failure record with --error-detail: the members of the run without it, and "error" right
// after "message", for every client and every kind of failure.
TEST(ErrorDetail, EveryClientsFailuresTellStatusCodeWaitAndWhetherToRetry) {
  struct Kind {
    std::string name;
    int status;  // 0: the fake misbehaves instead
    // When false the body is "moved away", which names no code, and the expected value has no
    // "code" member.
    bool providerBody;
    std::vector<std::pair<std::string, std::string>> headers;
    Misbehaviour misbehaviour;
    // The expected value; {C} stands for the provider's code.
    std::string expected;
  };
  // The runs' clock is 1700000000 = Tue, 14 Nov 2023 22:13:20 GMT.
  const std::vector<Kind> kinds = {
      {"throttled",
       429,
       true,
       {{"Retry-After", "7"}},
       Misbehaviour::None,
       R"({"status":429,"code":"{C}","retryAfterSeconds":7,"retryable":true})"},
      {"unavailable with a date",
       503,
       true,
       {{"Retry-After", "Tue, 14 Nov 2023 22:13:40 GMT"}},
       Misbehaviour::None,
       R"({"status":503,"code":"{C}","retryAfterSeconds":20,"retryable":true})"},
      {"a date already past",
       503,
       false,
       {{"Retry-After", "Tue, 14 Nov 2023 22:00:00 GMT"}},
       Misbehaviour::None,
       R"({"status":503,"retryAfterSeconds":0,"retryable":true})"},
      {"refused",
       403,
       true,
       {},
       Misbehaviour::None,
       R"({"status":403,"code":"{C}","retryable":{R}})"},
      {"not found, no code",
       404,
       false,
       {},
       Misbehaviour::None,
       R"({"status":404,"retryable":false})"},
      {"gateway timeout",
       504,
       false,
       {{"Retry-After", "soon"}},
       Misbehaviour::None,
       R"({"status":504,"retryable":true})"},
      {"connection reset before any answer",
       0,
       false,
       {},
       Misbehaviour::ResetConnection,
       R"({"retryable":true})"},
      {"answer cut after its status line",
       0,
       false,
       {},
       Misbehaviour::TruncatedBody,
       R"({"retryable":false})"},
  };
  for (const ClientCase& c : everyClient()) {
    const ProviderError provider = providerError(c.name);
    for (const Kind& kind : kinds) {
      FakeServer target;
      if (kind.status == 0) {
        target.misbehave(kind.misbehaviour);
      } else {
        target.onAny([&](const RecordedRequest&) {
          return Reply{kind.status, kind.providerBody ? provider.body : "moved away",
                       "application/json", kind.headers};
        });
      }
      // Both runs below get the same answers from the same target, so any difference between their
      // lines comes from the option.
      ClientRun run(c, target);
      const std::string plain = run.run();
      run.ctx().errorDetail = true;
      const std::string detailed = run.run();

      std::string expected = kind.expected;
      if (auto at = expected.find("{C}"); at != std::string::npos) {
        expected.replace(at, 3, provider.code);
      }
      // A 403 is worth retrying only when its code is Google's rate limit. {R} thus becomes true
      // for Calendar and Gmail and false for the other clients.
      if (auto at = expected.find("{R}"); at != std::string::npos) {
        expected.replace(at, 3, provider.code == "rateLimitExceeded" ? "true" : "false");
      }
      // The expectation grows out of the plain run: its members in order, with "error" put in at
      // index 2. A member that the option changed, dropped or moved elsewhere in the record would
      // therefore show.
      auto want = members(plain);
      // Stops the test here if there are fewer than two members, since the insertion at begin() +
      // 2 would be out of range.
      ASSERT_GE(want.size(), 2u) << plain;
      ASSERT_EQ(want[1].first, "message") << plain;
      want.insert(want.begin() + 2, {"error", expected});
      EXPECT_EQ(members(detailed), want) << c.name << ", " << kind.name << ": " << detailed;
      // Checked separately because the member lists do not show whether the line still ends
      // properly.
      EXPECT_EQ(detailed.back(), '\n');
    }
  }
}

TEST(ErrorDetail, AJsonRpcErrorInASuccessIsTheFailure) {
  FakeServer target;
  target.onAny([](const RecordedRequest&) {
    return reply(200,
                 R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no such method"}})");
  });
  // Index 6 is the Mcp client. The HTTP exchange succeeds, so the failure can be seen only in the
  // JSON-RPC body, and the detail keeps the status 200 next to the code.
  ClientRun run(everyClient()[6], target);
  run.ctx().errorDetail = true;
  const auto got = members(run.run());
  // Guards the access to got[2] below.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{
                        "error", R"({"status":200,"code":"-32601","retryable":false})"}));
}

TEST(ErrorDetail, SuccessAndFrontEndLinesDoNotChange) {
  FakeServer target;
  target.onAny(helperAnswer);
  ClientRun run(everyClient()[5], target);
  const std::string plain = run.run();
  // rfind with position 0 tests for a prefix. It makes sure that the comparison below is between
  // two successes and not two equal failures.
  ASSERT_EQ(plain.rfind("{\"success\":true", 0), 0u) << plain;
  run.ctx().errorDetail = true;
  EXPECT_EQ(run.run(), plain);
  for (const std::string& payload :
       {std::string("null"), std::string("{\"service\":\"x\"}"), std::string("{\"service\":")}) {
    // These payloads are expected to be turned down before any request, so an empty context
    // without fake servers is enough.
    EXPECT_EQ(ov::cli::run({"--error-detail", payload}, RunContext{}),
              ov::cli::run({payload}, RunContext{}));
  }
  // A failure before any request: nothing to tell but that it is not worth trying again.
  EXPECT_EQ(ov::cli::run({"--error-detail", R"({"service":"gcalendar","action":"getEvent"})"},
                         RunContext{}),
            "{\"success\":false,\"message\":\"Invalid event data "
            "format\",\"error\":{\"retryable\":false}}\n");
}

// A throttled request is sent again after the wait the service asks for, at most three times,
// and only with the option; the line is then what a single run prints for the last answer.
TEST(RetryThrottled, WaitsWhatTheServiceAsksThenGivesUpAfterThreeMore) {
  struct Case {
    std::string name;
    std::vector<Reply> answers;  // in turn; the last one repeats
    std::vector<long> waits;     // what the worker waited, in milliseconds
    std::size_t requests;
  };
  const std::string graphBody = R"({"error":{"code":"TooManyRequests","message":"Slow down."}})";
  const Reply ok = reply(200, R"({"id":"e1","subject":"s"})");
  // The body is the same for each status, so the cases differ only in status and headers.
  auto throttled = [&](int status, std::vector<std::pair<std::string, std::string>> headers) {
    return Reply{status, graphBody, "application/json", std::move(headers)};
  };
  // Dates count from the fixed clock: 22:13:23 is 3 s after 22:13:20. An hour is cut to 60000 ms.
  // Without the header a 429 backs off by 1000, 2000 and 4000 ms, and the jitter of 0.5 adds a
  // quarter: 1250, 2500, 5000. A 503 is repeated only if it has the header, a 404 not even then.
  // In the last case the fourth answer's 4 s is never waited.
  const std::vector<Case> cases = {
      {"seconds", {throttled(429, {{"Retry-After", "7"}}), ok}, {7000}, 2},
      {"a date",
       {throttled(429, {{"Retry-After", "Tue, 14 Nov 2023 22:13:23 GMT"}}), ok},
       {3000},
       2},
      {"capped at a minute", {throttled(503, {{"Retry-After", "3600"}}), ok}, {60000}, 2},
      {"back-off without one", {throttled(429, {})}, {1250, 2500, 5000}, 4},
      {"503 without one stands", {throttled(503, {})}, {}, 1},
      {"other failures stand", {throttled(404, {{"Retry-After", "1"}})}, {}, 1},
      {"three times, then the last answer",
       {throttled(429, {{"Retry-After", "1"}}), throttled(429, {{"Retry-After", "2"}}),
        throttled(429, {{"Retry-After", "3"}}), throttled(503, {{"Retry-After", "4"}})},
       {1000, 2000, 3000},
       4},
  };
  const ClientCase& graph = everyClient()[4];
  for (const Case& c : cases) {
    // Without the option the same answers must lead to one request, no wait and the first answer's
    // line.
    for (const bool option : {false, true}) {
      FakeServer target;
      std::mutex mutex;
      std::size_t next = 0;
      target.onAny([&](const RecordedRequest&) {
        // Protects next, which successive requests share and which the server may handle on
        // different threads.
        std::lock_guard lock(mutex);
        // Once the list is used up its last entry repeats, so the single 429 of the back-off case
        // serves all four requests.
        const Reply answer = c.answers[std::min(next, c.answers.size() - 1)];
        ++next;
        return answer;
      });
      FakeServer lastOnly;
      lastOnly.onAny([&](const RecordedRequest&) {
        // Finds the answer on which the retries end. With the option, "seconds" gives min(2, 2) -
        // 1 = 1, the success, and the back-off case min(4, 1) - 1 = 0. Without it the result is
        // index 0, the first answer.
        const std::size_t served = option ? c.requests : 1;
        return c.answers[std::min(served, c.answers.size()) - 1];
      });
      ClientRun run(graph, target);
      std::vector<long> waits;
      run.ctx().retryThrottled = option;
      // Stands in for the real wait: it records the length and returns true to let the run go on,
      // so a case asking for a minute takes no time.
      run.ctx().throttleWait = [&](long ms) {
        waits.push_back(ms);
        return true;
      };
      // A fixed draw makes the back-off lengths exact enough to compare.
      run.ctx().throttleJitter = [] { return 0.5; };
      const std::string line = run.run();

      // What a single run prints for the answer the retries ended with.
      ClientRun single(graph, lastOnly);
      EXPECT_EQ(line, single.run()) << c.name << (option ? " with" : " without") << " the option";
      EXPECT_EQ(waits, option ? c.waits : std::vector<long>{}) << c.name;
      EXPECT_EQ(target.requests().size(), option ? c.requests : 1u) << c.name;
    }
  }
}

// All three answers are a 403, so only the reason in the body can decide whether the request is
// sent again.
TEST(RetryThrottled, GooglesRateLimitReasonsAreThrottlingOtherRefusalsAreNot) {
  for (const std::string reason : {"rateLimitExceeded", "userRateLimitExceeded", "forbidden"}) {
    FakeServer target;
    target.onAny([&](const RecordedRequest&) {
      return reply(
          403, R"({"error":{"code":403,"message":"x","errors":[{"reason":")" + reason + R"("}]}})");
    });
    ClientRun run(everyClient()[1], target);
    std::vector<long> waits;
    run.ctx().retryThrottled = true;
    run.ctx().throttleWait = [&](long ms) {
      waits.push_back(ms);
      return true;
    };
    // With no jitter the bare doubling shows: 1000, 2000, 4000.
    run.ctx().throttleJitter = [] { return 0.0; };
    run.run();
    const bool throttling = reason != "forbidden";
    EXPECT_EQ(waits, (throttling ? std::vector<long>{1000, 2000, 4000} : std::vector<long>{}))
        << reason;
    // Four is the first request and three repeats. A refusal for another reason is sent once.
    EXPECT_EQ(target.requests().size(), throttling ? 4u : 1u) << reason;
  }
}

TEST(RetryThrottled, ASignalDuringTheWaitEndsTheCommandWithItsFailure) {
  FakeServer target;
  target.onAny([](const RecordedRequest&) {
    return Reply{429, "{}", "application/json", {{"Retry-After", "30"}}};
  });
  const ClientCase& graph = everyClient()[4];
  ClientRun run(graph, target);
  run.ctx().retryThrottled = true;
  // Raises the signal at the moment the wait begins and then performs the real wait, whose result
  // tells the run whether to continue.
  run.ctx().throttleWait = [](long ms) {
    ::kill(::getpid(), SIGTERM);
    return ov::services::interruptibleWait(ms);
  };
  struct sigaction saved = {};
  sigaction(SIGTERM, nullptr, &saved);
  // Needed before run(), because the signal raised in the wait would otherwise end the test
  // program.
  ov::process::installInterruptHandlers();
  ov::process::clearInterrupt();
  const auto started = std::chrono::steady_clock::now();
  const std::string line = run.run();
  // The service asks for 30 s, so ending within 5 shows that the signal cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  sigaction(SIGTERM, &saved, nullptr);
  ov::process::clearInterrupt();
  // The interruption is reported in place of the 429 that led to the wait, and the count below
  // shows that no repeat followed.
  EXPECT_EQ(line, failure(graph.transportMessage + "interrupted by SIGTERM"));
  EXPECT_EQ(target.requests().size(), 1u);
}

}  // namespace
