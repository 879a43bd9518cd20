// What ends an exchange that would otherwise never end or never stop growing: a peer that falls
// silent, a signal asking the run to end, an answer past the size limit; and which redirects a
// request follows.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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
using testing::get;
using testing::testTrust;

// SilenceTest spells this value out in its expected text, so the two must change together. The
// slow-transfer test moves one byte every 100 ms, so the limit has to stay well above that gap.
constexpr long kShortSilenceMs = 300;
// Far above what any case here should take; a case that reaches it has hung.
constexpr auto kBound = std::chrono::seconds(8);

// A plain value the caller may still alter: RedirectTest replaces the method and adds a header
// before it sends the request.
Request post(const std::string& url, std::string body) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// A TCP port on 127.0.0.1 that takes connections (the kernel completes them) and never says a
// word: a TLS handshake with it waits for ever.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero here, which asks the kernel to pick a free one; getsockname then writes
    // the chosen port back into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The chain stops at the first step that fails. ADD_FAILURE records the failure without
    // returning, which a constructor needs because the fatal ASSERT macros do not compile there.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    // The kernel reports the port in network byte order, so it is converted before it goes into
    // the address text.
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct SilenceCase {
  std::string name;
  Misbehaviour misbehaviour;  // None: the peer never completes the TLS handshake
  bool answerStarted;
};

// GoogleTest finds this overload by argument type and shows the case name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const SilenceCase& c, std::ostream* os) {
  *os << c.name;
}

class SilenceTest : public ::testing::TestWithParam<SilenceCase> {};

// A silent peer must be cut off by the client's own limit, at whichever stage the silence begins.
// If the fake's 20'000 counts milliseconds, as the 2000 of the trickling answer below does, it is
// longer than kBound, so a client that merely waited for the peer would fail the elapsed-time
// check.
TEST_P(SilenceTest, EndsTheTransferAndNamesTheHost) {
  const SilenceCase& c = GetParam();
  FakeServer server;
  SilentListener silent;
  server.misbehave(c.misbehaviour, 20'000);
  ClientOptions options;
  options.silenceLimitMs = kShortSilenceMs;
  Client client(testTrust(), options);
  // Both peers exist in each case, but the request goes to just one of them: None selects the mute
  // listener, the other values the fake server told to stall.
  const std::string base =
      c.misbehaviour == Misbehaviour::None ? silent.baseUrl() : server.baseUrl();
  const auto started = Clock::now();

  auto response = client.send(post(base + "/events", "{\"summary\":\"x\"}"));

  EXPECT_LT(Clock::now() - started, kBound);
  ASSERT_FALSE(response);
  // The message carries the configured limit and the host without its port.
  EXPECT_EQ(response.error().text, "no data moved for 300 ms: 127.0.0.1");
  // The flag turns true once the answer's headers have come; silence during the handshake or
  // before the status line leaves it false.
  EXPECT_EQ(response.error().answerStarted, c.answerStarted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilenceTest,
    ::testing::Values(SilenceCase{"DuringTheHandshake", Misbehaviour::None, false},
                      SilenceCase{"BeforeTheStatusLine", Misbehaviour::Stall, false},
                      SilenceCase{"AfterTheHeaders", Misbehaviour::StallAfterHeaders, true}),
    [](const auto& info) { return info.param.name; });

// The limit is on silence, not on time: answers and uploads that take many times the limit but
// keep moving complete.
TEST(Silence, NeverCutsASlowTransferThatKeepsMoving) {
  FakeServer server;
  server.onAny([](const RecordedRequest& r) {
    // The answer is the number of body bytes received, so the upload check below compares against
    // the text "20".
    return Reply{200, std::to_string(r.body.size()), "text/plain", {}};
  });
  ClientOptions options;
  options.silenceLimitMs = kShortSilenceMs;
  Client client(testTrust(), options);

  // An upload whose source gives one byte every 100 ms.
  constexpr std::size_t kSlowBytes = 20;
  Request upload;
  upload.method = "PUT";
  upload.url = server.baseUrl() + "/upload";
  // The reader hands over one byte per call and does not report an end, so the announced size of
  // 20 is what bounds the body. At 100 ms a byte the upload takes about 2 s, more than six times
  // the silence limit, while each single gap stays at a third of it.
  upload.bodySource = BodySource{kSlowBytes, [] {
                                   return Result<BodyReader>([](char* buffer, std::size_t) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                     buffer[0] = 'u';
                                     return Result<std::size_t>(1);
                                   });
                                 }};
  auto uploaded = client.send(upload);
  ASSERT_TRUE(uploaded) << uploaded.error().text;
  EXPECT_EQ(uploaded->body, std::to_string(kSlowBytes));

  // An answer that arrives one byte every 100 ms, for 2 s.
  server.misbehave(Misbehaviour::TrickleBody, 2000);
  const auto started = Clock::now();
  auto trickled = client.send(get(server.baseUrl() + "/slow"));
  ASSERT_TRUE(trickled) << trickled.error().text;
  // 2000 ms at one byte every 100 ms gives 20 bytes.
  EXPECT_EQ(trickled->body, std::string(20, 't'));
  // Shows that the answer really was slow. Had the fake sent it all at once, the test would pass
  // without having tried the limit.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1900));
}

TEST(Silence, ZeroMeansNoLimitAndTheTimeLimitStillHolds) {
  FakeServer server;
  server.misbehave(Misbehaviour::StallAfterHeaders, 20'000);
  ClientOptions options;
  options.silenceLimitMs = 0;
  // With the silence limit off, this is the limit that must end the stalled answer.
  options.timeoutMs = 1500;
  Client client(testTrust(), options);

  auto response = client.send(get(server.baseUrl() + "/slow"));

  ASSERT_FALSE(response);
  // rfind with position 0 is a starts-with test; the wording after the prefix is left open.
  EXPECT_EQ(response.error().text.rfind("timeout was reached: ", 0), 0u) << response.error().text;
  EXPECT_TRUE(response.error().answerStarted);
}

// The handlers are the process's own while a test runs, and the record is cleared after it.
class InterruptTest : public ::testing::Test {
 protected:
  // The order matters: the old handlers are read before the install replaces them, and the record
  // is cleared last so that a signal noted earlier does not stop this test's requests.
  void SetUp() override {
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, nullptr, &saved_[index(s)]);
    process::installInterruptHandlers();
    process::clearInterrupt();
  }
  // The sender is joined first. If its signal came after the old handlers were back, the default
  // action of SIGTERM, SIGINT or SIGHUP would kill the test process; and destroying a thread that
  // is still joinable calls std::terminate.
  void TearDown() override {
    if (sender_.joinable()) sender_.join();
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &saved_[index(s)], nullptr);
    process::clearInterrupt();
  }
  // Any signal other than SIGTERM and SIGINT maps to slot 2, so adding a fourth signal to the
  // loops needs a slot of its own and a larger saved_.
  static int index(int s) { return s == SIGTERM ? 0 : s == SIGINT ? 1 : 2; }

  // The signal comes to the process (not to one thread) after `delayMs`, as a kill would.
  void signalLater(int s, long delayMs) {
    // Call this at most once per test, because assigning over a thread that is still joinable
    // calls std::terminate. The values are captured by copy since this function returns before the
    // thread uses them.
    sender_ = std::thread([s, delayMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      ::kill(::getpid(), s);
    });
  }

 private:
  struct sigaction saved_[3] = {};
  std::thread sender_;
};

TEST_F(InterruptTest, ASignalBeforeTheRequestSendsNothing) {
  FakeServer server;
  ::kill(::getpid(), SIGTERM);
  // Fatal on purpose: if the signal was not recorded, the checks on the request below would say
  // nothing about interruption.
  ASSERT_EQ(process::interruptSignal(), SIGTERM);
  Client client(testTrust(), ClientOptions{});

  auto response = client.send(post(server.baseUrl() + "/mail", "{}"));

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text, "interrupted by SIGTERM");
  EXPECT_FALSE(response.error().answerStarted);
  // Stricter than counting requests: the client must not even have connected.
  EXPECT_EQ(server.connectionCount(), 0u);
}

struct SignalCase {
  std::string name;
  int signal;
  Misbehaviour misbehaviour;
  std::string text;
  bool answerStarted;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name;
}

// InterruptTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SignalDuringTransferTest : public InterruptTest,
                                 public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalDuringTransferTest, AbandonsTheRequestInFlight) {
  const SignalCase& c = GetParam();
  FakeServer server;
  server.misbehave(c.misbehaviour, 20'000);
  ClientOptions options;
  options.silenceLimitMs = 0;  // only the signal may end it
  Client client(testTrust(), options);
  // Armed before the send, which blocks this thread. The 400 ms leave the request time to reach
  // the server, as the request count at the end requires.
  signalLater(c.signal, 400);
  const auto started = Clock::now();

  auto response = client.send(post(server.baseUrl() + "/events", "{}"));

  EXPECT_LT(Clock::now() - started, kBound);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text, c.text);
  EXPECT_EQ(response.error().answerStarted, c.answerStarted);
  // One request means that it had arrived before the signal and that it was not sent again
  // afterwards.
  EXPECT_EQ(server.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignalDuringTransferTest,
    ::testing::Values(SignalCase{"TermBeforeTheAnswer", SIGTERM, Misbehaviour::Stall,
                                 "interrupted by SIGTERM", false},
                      SignalCase{"IntBeforeTheAnswer", SIGINT, Misbehaviour::Stall,
                                 "interrupted by SIGINT", false},
                      SignalCase{"HupDuringTheBody", SIGHUP, Misbehaviour::StallAfterHeaders,
                                 "interrupted by SIGHUP", true},
                      SignalCase{"TermWhileTheBodyTrickles", SIGTERM, Misbehaviour::TrickleBody,
                                 "interrupted by SIGTERM", true}),
    [](const auto& info) { return info.param.name; });

// A later signal does not overwrite the first, so the error text keeps naming the one that began
// the stop. After clearing, the recorded signal reads 0.
TEST_F(InterruptTest, OnlyTheFirstSignalIsRecorded) {
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(process::interruptSignal(), SIGINT);
  EXPECT_EQ(process::interruptText(process::interruptSignal()), "interrupted by SIGINT");
  process::clearInterrupt();
  EXPECT_EQ(process::interruptSignal(), 0);
}

struct SizeCase {
  std::string name;
  std::size_t bodyBytes;  // 0: the endless chunked answer
  bool fits;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

class AnswerSizeTest : public ::testing::TestWithParam<SizeCase> {};

// 1 MiB, or 1048576 bytes; the expected error text below repeats it in words.
constexpr std::size_t kSmallLimit = 1 << 20;

TEST_P(AnswerSizeTest, IsRefusedPastTheLimitWhileItArrives) {
  const SizeCase& c = GetParam();
  FakeServer server;
  const std::string body(c.bodyBytes, 'b');
  server.onAny([&body](const RecordedRequest&) { return Reply{500, body, "text/plain", {}}; });
  // Size 0 does not test an empty answer: it switches the fake to the body without an end.
  if (c.bodyBytes == 0) server.misbehave(Misbehaviour::EndlessBody);
  ClientOptions options;
  options.maxAnswerBytes = kSmallLimit;
  Client client(testTrust(), options);

  auto response = client.send(get(server.baseUrl() + "/big"));

  // The limit is inclusive: 1048576 bytes pass and 1048577 do not. The status of 500 shows that an
  // error status still comes back as a response, not as a failed send.
  if (c.fits) {
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body.size(), c.bodyBytes);
    return;
  }
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text, "answer larger than the limit of 1 MiB");
  EXPECT_TRUE(response.error().answerStarted);
}

// A body with a Content-Length past the limit is refused on its headers, a chunked one when its
// bytes pass the limit.
INSTANTIATE_TEST_SUITE_P(Cases, AnswerSizeTest,
                         ::testing::Values(SizeCase{"AtTheLimit", kSmallLimit, true},
                                           SizeCase{"OneByteOver", kSmallLimit + 1, false},
                                           SizeCase{"EndlessChunked", 0, false}),
                         [](const auto& info) { return info.param.name; });

// The real limit, once, cheaply: an answer that announces one byte more than 64 MiB is refused
// on its headers, before any of its body is taken in.
TEST(AnswerSize, AnAnnouncedBodyPast64MiBIsRefusedOnItsHeaders) {
  FakeServer server;
  server.onAny([](const RecordedRequest&) {
    // 64 × 1048576 + 1 = 67108865, while the body given here is nine bytes long.
    return Reply{500, "{\"error\":", "application/json", {{"Content-Length", "67108865"}}};
  });
  // Default options on purpose, since the 64 MiB limit under test is the default one.
  Client client(testTrust(), ClientOptions{});

  auto response = client.send(get(server.baseUrl() + "/huge"));

  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text, "answer larger than the limit of 64 MiB");
  EXPECT_TRUE(response.error().answerStarted);
}

// The header limit holds over HTTP/1.1 as it does over HTTP/2 (see http2_test.cpp).
TEST(AnswerSize, HeaderBlocksPastTheLimitAreRefused) {
  FakeServer server;
  server.onAny([](const RecordedRequest& r) {
    Reply reply{200, "ok", "text/plain", {}};
    // The path sets the size of the answer's headers: "/120000" gives 120 fillers of 1000 bytes
    // each. With names and line ends that is about 122,000 bytes, under the 131,072 of 128 KiB;
    // "/140000" gives about 142,000, over it.
    for (std::size_t i = 0, n = std::stoul(r.path.substr(1)) / 1000; i < n; ++i) {
      reply.headers.emplace_back("X-Filler-" + std::to_string(i), std::string(1000, 'f'));
    }
    return reply;
  });
  Client client(testTrust(), ClientOptions{});

  auto fits = client.send(get(server.baseUrl() + "/120000"));
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_EQ(fits->body, "ok");
  // At least, not exactly, because the answer may carry other headers beside the 120 fillers.
  EXPECT_GE(fits->headers.size(), 120u);

  auto refused = client.send(get(server.baseUrl() + "/140000"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "answer headers larger than the limit of 128 KiB");
  EXPECT_TRUE(refused.error().answerStarted);
}

struct RedirectCase {
  std::string name;
  std::string method;
  int status;
  std::string target;  // "same", "port" (another port), "host" (localhost), "scheme" (http)
  bool followed;
  std::string methodThere;  // the method the second request uses when followed
  bool bodyThere;
};

void PrintTo(const RedirectCase& c, std::ostream* os) {
  *os << c.name;
}

class RedirectTest : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(RedirectTest, FollowsOnlyWithinTheOrigin) {
  const RedirectCase& c = GetParam();
  FakeServer first;
  // Stands for a foreign origin. It would answer gladly, so a redirect wrongly followed to it
  // shows up in its request list.
  FakeServer second;
  second.onAny([](const RecordedRequest&) { return Reply{200, "elsewhere", "text/plain", {}}; });
  // The relative address serves the "same" cases; the other targets replace it with an absolute
  // one that differs in port, host name or scheme.
  std::string location = "/there";
  if (c.target == "port") location = second.baseUrl() + "/there";
  if (c.target == "host") location = "https://localhost:" + std::to_string(first.port()) + "/x";
  if (c.target == "scheme") location = "http://127.0.0.1:" + std::to_string(first.port()) + "/x";
  // "/there" answers 200, which ends the chain after one hop; every other path redirects.
  first.onAny([&](const RecordedRequest& r) {
    if (r.path == "/there") return Reply{200, "here", "text/plain", {}};
    return Reply{c.status, "moved", "text/plain", {{"Location", location}}};
  });
  Client client(testTrust(), ClientOptions{});
  Request request = post(first.baseUrl() + "/start", "{\"secret\":\"body\"}");
  request.method = c.method;
  // Stands for a credential, which must travel along within the origin and must not leave it.
  request.headers.push_back({"X-Api-Key", "key-1"});

  auto response = client.send(request);

  ASSERT_TRUE(response) << response.error().text;
  EXPECT_TRUE(second.requests().empty());
  auto seen = first.requests();
  // A redirect that is not followed is no error: the caller gets the 3xx answer itself, with its
  // own body. The "host" and "scheme" targets point back at the first server's port, so there the
  // request count, not the second server's list, shows that nothing more was sent.
  if (!c.followed) {
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, "moved");
    EXPECT_EQ(seen.size(), 1u);
    return;
  }
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "here");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, c.methodThere);
  // When the method turns into GET the body is dropped, but the added header stays.
  EXPECT_EQ(seen[1].body, c.bodyThere ? "{\"secret\":\"body\"}" : "");
  EXPECT_EQ(seen[1].header("X-Api-Key"), "key-1");
}

// Both 301 and 302 turn POST into GET, yet 302 leaves PUT and its body alone. OtherPort302 would
// lose its body if followed, but its headers would still carry the key. Rows that are not followed
// leave the last two fields blank because the test returns before reading them.
INSTANTIATE_TEST_SUITE_P(
    Cases, RedirectTest,
    ::testing::Values(
        RedirectCase{"SameOrigin307KeepsPost", "POST", 307, "same", true, "POST", true},
        RedirectCase{"SameOrigin308KeepsPut", "PUT", 308, "same", true, "PUT", true},
        RedirectCase{"SameOrigin302TurnsPostIntoGet", "POST", 302, "same", true, "GET", false},
        RedirectCase{"SameOrigin301TurnsPostIntoGet", "POST", 301, "same", true, "GET", false},
        RedirectCase{"SameOrigin303TurnsPatchIntoGet", "PATCH", 303, "same", true, "GET", false},
        RedirectCase{"SameOrigin302KeepsPut", "PUT", 302, "same", true, "PUT", true},
        RedirectCase{"OtherPort307", "POST", 307, "port", false, "", false},
        RedirectCase{"OtherPort302", "POST", 302, "port", false, "", false},
        RedirectCase{"OtherHostName", "PUT", 308, "host", false, "", false},
        RedirectCase{"OtherScheme", "POST", 307, "scheme", false, "", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ov::http
