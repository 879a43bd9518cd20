// Kept connections after a pause: a request reaches the server exactly once, whether the server
// kept the connection, ended it while it sat unused, or ends it after reading the request; a
// connection unused for too long is not used again; a clean-up request outlives the stop
// signal it follows, within its own time limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fakes/fake_server.h"
#include "http/fake_client.h"
#include "platform/http/client.h"
#include "platform/process/interrupt.h"

namespace ov::http {
namespace {

using fakes::FakeServer;
using fakes::Misbehaviour;
using fakes::RecordedRequest;
using fakes::Reply;
using Clock = std::chrono::steady_clock;
using testing::testTrust;

// The fake ends connections unused for this long; the pauses below sit on either side of it.
constexpr long kServerIdleMs = 300;
constexpr auto kShortPause = std::chrono::milliseconds(50);
constexpr auto kLongPause = std::chrono::milliseconds(kServerIdleMs + 400);

Reply created(const RecordedRequest&) {
  return Reply{201, R"({"id":"1"})", "application/json", {}};
}

// A body that libcurl reads piece by piece, and that must start over for a second sending.
BodySource streamed(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  BodySource source;
  source.size = shared->size();
  source.open = [shared]() -> Result<BodyReader> {
    auto at = std::make_shared<std::size_t>(0);
    return BodyReader([shared, at](char* buffer, std::size_t capacity) -> Result<std::size_t> {
      const std::size_t n = std::min(capacity, shared->size() - *at);
      std::memcpy(buffer, shared->data() + *at, n);
      *at += n;
      return n;
    });
  };
  return source;
}

std::string requestBody() {
  return R"({"subject":"Planning","n":)" + std::string(2000, '7') + "}";
}

struct RequestCase {
  std::string name;
  std::string method;
  bool streamedBody;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

Request make(const RequestCase& c, const std::string& url) {
  Request request;
  request.method = c.method;
  request.url = url;
  if (c.method == "GET" || c.method == "DELETE") return request;
  request.headers = {{"Content-Type", "application/json"}};
  const std::string body = requestBody();
  if (c.streamedBody) {
    request.bodySource = streamed(body);
  } else {
    request.body = body;
  }
  return request;
}

class AfterAPauseTest : public ::testing::TestWithParam<RequestCase> {};

// The server ends the kept connection as front ends do (close_notify, then close) and the
// client writes nothing on it: the request goes out once, on a fresh connection. Without the
// pause past the server's limit, the kept connection carries it.
TEST_P(AfterAPauseTest, EveryRequestArrivesExactlyOnce) {
  const RequestCase& c = GetParam();
  // A pool for one thread, and one whose transfers its own thread carries.
  for (const auto& [concurrent, pause] :
       {std::pair<std::size_t, std::chrono::milliseconds>{0, kShortPause},
        {0, kLongPause},
        {4, kShortPause},
        {4, kLongPause}}) {
    const bool pastTheServersLimit = pause == kLongPause;
    SCOPED_TRACE(std::string(pastTheServersLimit ? "past the server's idle limit" : "within it") +
                 (concurrent > 0 ? ", pool for many threads" : ""));
    FakeServer server;
    server.onAny(created);
    server.closeIdleConnections(kServerIdleMs);
    auto pool = std::make_shared<ConnectionPool>(concurrent);
    {
      Client warm(testTrust(), ClientOptions{}, pool);
      ASSERT_TRUE(warm.send(make({"", "GET", false}, server.baseUrl() + "/warm")));
    }
    std::this_thread::sleep_for(pause);

    Client client(testTrust(), ClientOptions{}, pool);
    auto answer = client.send(make(c, server.baseUrl() + "/events"));

    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 201);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method);
    if (c.method != "GET" && c.method != "DELETE") {
      EXPECT_EQ(seen[1].body, requestBody());
    }
    EXPECT_EQ(server.connectionCount(), pastTheServersLimit ? 2u : 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AfterAPauseTest,
    ::testing::Values(RequestCase{"Post", "POST", false}, RequestCase{"PostStreamed", "POST", true},
                      RequestCase{"PutStreamed", "PUT", true}, RequestCase{"Patch", "PATCH", false},
                      RequestCase{"Delete", "DELETE", false}, RequestCase{"Get", "GET", false}),
    [](const auto& info) { return info.param.name; });

// A server that reads the whole request and then ends the connection without a word may have
// acted on it: the request is not sent again, on a kept connection or a fresh one.
TEST(KeptConnection, ARequestTheServerReadIsNeverSentAgain) {
  for (const auto m : {Misbehaviour::CloseWithoutAnswer, Misbehaviour::ResetConnection}) {
    for (const bool kept : {true, false}) {
      SCOPED_TRACE(std::string(m == Misbehaviour::ResetConnection ? "reset" : "close") +
                   (kept ? ", kept connection" : ", fresh connection"));
      FakeServer server;
      server.onAny(created);
      auto pool = std::make_shared<ConnectionPool>();
      Client client(testTrust(), ClientOptions{}, pool);
      if (kept) {
        ASSERT_TRUE(client.send(make({"", "GET", false}, server.baseUrl() + "/warm")));
      }
      server.misbehave(m);

      auto answer = client.send(make({"", "POST", true}, server.baseUrl() + "/events"));

      ASSERT_FALSE(answer);
      EXPECT_FALSE(answer.error().answerStarted);
      const auto seen = server.requests();
      ASSERT_EQ(seen.size(), kept ? 2u : 1u);
      EXPECT_EQ(seen.back().method, "POST");
    }
  }
}

// A connection unused for longer than the client's limit is not used again, even where the
// server would have kept it.
TEST(KeptConnection, OneUnusedForTooLongIsReplaced) {
  FakeServer server;
  server.onAny(created);
  auto pool = std::make_shared<ConnectionPool>();
  ClientOptions options;
  options.maxIdleSeconds = 0;  // unused for a whole second is too long
  Client client(testTrust(), options, pool);
  ASSERT_TRUE(client.send(make({"", "GET", false}, server.baseUrl() + "/1")));
  ASSERT_TRUE(client.send(make({"", "POST", false}, server.baseUrl() + "/2")));
  EXPECT_EQ(server.connectionCount(), 1u);

  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  auto answer = client.send(make({"", "POST", false}, server.baseUrl() + "/3"));

  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(server.connectionCount(), 2u);
  EXPECT_EQ(server.requests().size(), 3u);
}

// A client without a pool keeps its connections for its own requests only; an ended one is
// replaced there too.
TEST(KeptConnection, AClientOfItsOwnReplacesAnEndedConnection) {
  FakeServer server;
  server.onAny(created);
  server.closeIdleConnections(kServerIdleMs);
  Client client(testTrust(), ClientOptions{});
  ASSERT_TRUE(client.send(make({"", "POST", false}, server.baseUrl() + "/1")));
  std::this_thread::sleep_for(kLongPause);

  auto answer = client.send(make({"", "POST", true}, server.baseUrl() + "/2"));

  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.connectionCount(), 2u);
}

TEST(RequestTimeLimit, EndsTheExchangeWithinIt) {
  FakeServer server;
  server.misbehave(Misbehaviour::Stall, 10'000);
  Client client(testTrust(), ClientOptions{});
  Request request = make({"", "DELETE", false}, server.baseUrl() + "/draft");
  request.timeLimitMs = 400;
  const auto started = Clock::now();

  auto answer = client.send(request);

  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text.rfind("timeout was reached: ", 0), 0u) << answer.error().text;
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(server.requests().size(), 1u);
}

class CleanUpAfterStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sigaction(SIGTERM, nullptr, &saved_);
    process::installInterruptHandlers();
    process::clearInterrupt();
  }
  void TearDown() override {
    if (sender_.joinable()) sender_.join();
    sigaction(SIGTERM, &saved_, nullptr);
    process::clearInterrupt();
  }
  void signalLater(long delayMs) {
    sender_ = std::thread([delayMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      ::kill(::getpid(), SIGTERM);
    });
  }

 private:
  struct sigaction saved_ = {};
  std::thread sender_;
};

// After a stop signal an ordinary request is not sent; one made to clean up after it is, and a
// further signal abandons that one too.
TEST_F(CleanUpAfterStopTest, OnlyAFurtherSignalEndsIt) {
  FakeServer server;
  server.onAny(created);
  Client client(testTrust(), ClientOptions{});
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(process::interruptCount(), 1);

  auto ordinary = client.send(make({"", "DELETE", false}, server.baseUrl() + "/draft"));
  ASSERT_FALSE(ordinary);
  EXPECT_EQ(ordinary.error().text, "interrupted by SIGTERM");
  EXPECT_EQ(server.requests().size(), 0u);

  Request cleanUp = make({"", "DELETE", false}, server.baseUrl() + "/draft");
  cleanUp.signalsOutlived = process::interruptCount();
  auto deleted = client.send(cleanUp);
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(server.requests().size(), 1u);

  server.misbehave(Misbehaviour::Stall, 10'000);
  signalLater(300);
  const auto started = Clock::now();
  auto cut = client.send(cleanUp);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text, "interrupted by SIGTERM");
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
}

// libcurl would send a user name or password of an address as a Basic credential.
TEST(AddressWithUserInfo, IsRefusedBeforeAnyConnection) {
  FakeServer server;
  server.onAny(created);
  Client client(testTrust(), ClientOptions{});
  for (const std::string userInfo : {"user:pw@", "user@", ":pw@"}) {
    auto answer = client.send(
        make({"", "PUT", true},
             "https://" + userInfo + "127.0.0.1:" + std::to_string(server.port()) + "/upload"));
    ASSERT_FALSE(answer) << userInfo;
  }
  EXPECT_EQ(server.connectionCount(), 0u);
}

}  // namespace
}  // namespace ov::http
