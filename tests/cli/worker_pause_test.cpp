// A worker that sat idle: every service ends connections unused for a short while, the way
// front ends do (close_notify, then close), and each command after a pause shorter or longer
// than that reaches its service exactly once and succeeds. A service that ends the connection
// after reading a request, without an answer, sees that request once and the command fails.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli/serve_lines.h"
#include "cli/stream.h"
#include "fakes/fake_server.h"
#include "support/service_fakes.h"
#include "support/test_support.h"

namespace {

using ov::fakes::FakeServer;
using ov::fakes::Misbehaviour;
using ov::fakes::RecordedRequest;
using ov::services::RunContext;
using ov::testing::command;
using ov::testing::jsonString;
using ov::testing::reply;

constexpr long kServerIdleMs = 300;
constexpr auto kShortPause = std::chrono::milliseconds(50);
constexpr auto kLongPause = std::chrono::milliseconds(kServerIdleMs + 400);

class WorkerAfterAPauseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    googleToken_.on("POST", "/token",
                    [this](const RecordedRequest&) { return tokens_.issue("token-"); });
    login_.onAny([this](const RecordedRequest&) { return tokens_.issue("token-"); });
    google_.onAny([this](const RecordedRequest& r) {
      if (!tokens_.authorised(r)) return reply(401, R"({"error":{"code":401,"message":"no"}})");
      if (r.path == "/gmail/v1/users/me/messages/send") return reply(200, R"({"id":"m1"})");
      return reply(200, R"({"kind":"calendar#event","id":"e1","summary":"s"})");
    });
    graph_.onAny([this](const RecordedRequest& r) {
      if (!tokens_.authorised(r)) {
        return reply(401, R"({"error":{"code":"InvalidAuthenticationToken"}})");
      }
      if (r.method == "DELETE") return reply(204, "");
      return reply(r.method == "POST" ? 201 : 200, R"({"id":"A","subject":"s"})");
    });
    chat_.on("POST", "/v1/chat/completions", [](const RecordedRequest&) {
      return reply(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Two."},)"
                        R"("finish_reason":"stop"}]})");
    });
    mcp_.on("POST", ov::testing::kMcpPath,
            [](const RecordedRequest& r) { return ov::testing::mcpHandshake(r); });
    for (FakeServer* server : servers()) server->closeIdleConnections(kServerIdleMs);

    ov::testing::pointAt(base_, {google_, login_, graph_, chat_, mcp_});
    key_ = dir_.write("key.json",
                      ov::testing::serviceAccountKeyFile(googleToken_.baseUrl() + "/token"));
  }

  std::vector<FakeServer*> servers() {
    return {&googleToken_, &google_, &login_, &graph_, &chat_, &mcp_};
  }

  std::string keyData(const std::string& more) const {
    return "{\"jsonPrivateKeyPath\":" + jsonString(key_.string()) + more + "}";
  }
  static std::string graphData(const std::string& more) {
    return R"({"tenantID":"tenant-1","clientID":"c1","clientSecret":"secret-0123456789",)"
           R"("userID":"u")" +
           more + "}";
  }

  // How many requests each fake has seen so far, by its position in servers().
  std::vector<std::size_t> counts() {
    std::vector<std::size_t> out;
    for (FakeServer* server : servers()) out.push_back(server->requests().size());
    return out;
  }

  // One line through the worker whose kept state is `ctx`'s (made for `parallel` commands).
  static std::string serveOne(const RunContext& ctx, const std::string& line,
                              std::size_t parallel = 0) {
    const auto answers = ov::testing::serveLines(ctx, {line}, parallel);
    return answers.size() == 1 ? answers[0] : "no single answer";
  }

  void checkTwice(const std::string& line, const std::string& start,
                  std::chrono::milliseconds pause, std::size_t parallel);

  FakeServer googleToken_;
  FakeServer google_;
  FakeServer login_;
  FakeServer graph_;
  FakeServer chat_;
  FakeServer mcp_;
  RunContext base_;
  ov::testing::TempDir dir_;
  std::filesystem::path key_;
  ov::testing::IssuedTokens tokens_;
};

TEST_F(WorkerAfterAPauseTest, EachCommandReachesItsServiceExactlyOnce) {
  struct Case {
    std::string name;
    std::string line;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"gcalendar createEvent",
       command("gcalendar", "createEvent",
               keyData(R"(,"summary":"s","start":"2024-05-01","end":"2024-05-02")")),
       R"({"success":true,"message":"Event created successfully")"},
      {"msgraph createEvent",
       command("msgraph", "createEvent",
               graphData(R"(,"subject":"s","start":"2024-05-01T09:00","end":"2024-05-01T10:00")")),
       R"({"success":true,"message":"Event created successfully")"},
      {"gmail send",
       command("gmail", "send",
               keyData(R"(,"impersonationEmail":"","from":"a@x.org","to":"b@x.org",)"
                       R"("subject":"s","body":"b")")),
       R"({"success":true,"message":"Email sent successfully"})"},
      {"msgraph deleteEvent", command("msgraph", "deleteEvent", graphData(R"(,"eventID":"A")")),
       R"({"success":true,"message":"Event deleted successfully"})"},
      {"assistant", command("openai", "send", R"({"prompt":"How many?","apiKey":"sk-test-0123"})"),
       R"({"success":true,"message":"Prompt sent successfully")"},
  };
  // One command at a time, and with the transfers of many commands carried by one thread.
  for (const std::size_t parallel : {0, 4}) {
    for (const auto pause : {kShortPause, kLongPause}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (pause == kLongPause ? ", past the servers' idle limit" : "") +
                     (parallel > 0 ? ", in parallel" : ""));
        checkTwice(c.line, c.start, pause, parallel);
      }
    }
  }
}

// Through a fresh worker: the line, a pause, the line again.
void WorkerAfterAPauseTest::checkTwice(const std::string& line, const std::string& start,
                                       std::chrono::milliseconds pause, std::size_t parallel) {
  const RunContext worker = ov::cli::workerContext(base_, parallel);
  const auto before = counts();
  const std::string first = serveOne(worker, line, parallel);
  ASSERT_EQ(first.rfind(start, 0), 0u) << first;
  const auto afterFirst = counts();

  std::this_thread::sleep_for(pause);
  const std::string second = serveOne(worker, line, parallel);

  EXPECT_EQ(second.rfind(start, 0), 0u) << second;
  const auto afterSecond = counts();
  for (std::size_t i = 0; i < afterSecond.size(); ++i) {
    // The same requests as the first time, the token requests aside (the token is kept).
    const std::size_t expected = i == 0 || i == 2 ? 0 : afterFirst[i] - before[i];
    EXPECT_EQ(afterSecond[i] - afterFirst[i], expected) << "server " << i;
  }
}

// The services restarted meanwhile: the kept token is refused, and the token request that
// follows goes out on a connection of its own as well.
TEST_F(WorkerAfterAPauseTest, AKeptTokenRefusedAfterThePauseIsRenewed) {
  const std::vector<std::string> lines = {
      command("gcalendar", "getEvent", keyData(R"(,"eventID":"e1")")),
      command("msgraph", "getEvent", graphData(R"(,"eventID":"A")")),
  };
  const RunContext worker = ov::cli::workerContext(base_);
  for (const auto& line : lines) {
    ASSERT_EQ(serveOne(worker, line).rfind("{\"success\":true,", 0), 0u);
  }
  const auto before = counts();
  std::this_thread::sleep_for(kLongPause);
  tokens_.revokeIssued();

  for (const auto& line : lines) {
    const std::string answer = serveOne(worker, line);
    EXPECT_EQ(answer.rfind("{\"success\":true,", 0), 0u) << answer;
  }
  const auto after = counts();
  EXPECT_EQ(after[0] - before[0], 1u);  // one token request to Google
  EXPECT_EQ(after[1] - before[1], 2u);  // refused, then with the new token
  EXPECT_EQ(after[2] - before[2], 1u);  // one to Microsoft
  EXPECT_EQ(after[3] - before[3], 2u);
}

// The service may have acted on a request it read: it is not sent a second time.
TEST_F(WorkerAfterAPauseTest, ARequestReadButNeverAnsweredIsNotRepeated) {
  const std::string create =
      command("msgraph", "createEvent",
              graphData(R"(,"subject":"s","start":"2024-05-01T09:00","end":"2024-05-01T10:00")"));
  for (const auto m : {Misbehaviour::CloseWithoutAnswer, Misbehaviour::ResetConnection}) {
    const RunContext worker = ov::cli::workerContext(base_);
    ASSERT_EQ(serveOne(worker, create).rfind("{\"success\":true,", 0), 0u);
    const std::size_t before = graph_.requests().size();
    graph_.misbehave(m);

    const std::string answer = serveOne(worker, create);

    graph_.misbehave(Misbehaviour::None);
    EXPECT_EQ(answer.rfind(R"({"success":false,"message":"Failed to create event: )", 0), 0u)
        << answer;
    EXPECT_EQ(graph_.requests().size() - before, 1u);
  }
}

}  // namespace
