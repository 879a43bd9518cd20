// Request bodies made while they are sent (http::BodySource): the exact bytes arrive under their
// announced Content-Length, a redirect sends them again from the start, and a failing source or
// a connection that breaks mid-upload ends the exchange with a clean error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "http/connect_proxy.h"
#include "http/fake_client.h"
#include "platform/http/client.h"

namespace ov::http {
namespace {

using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::Reply;
using testing::okReply;
using testing::testTrust;

// Byte `i` of a test body: every byte value occurs, and no short period hides a shifted piece.
char patternByte(std::uint64_t i) {
  return static_cast<char>((i * 31 + i / 251) & 0xFF);
}

std::string pattern(std::uint64_t size) {
  std::string s(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) s[i] = patternByte(i);
  return s;
}

// What a source did, for the checks after the exchange.
struct SourceLog {
  int opened = 0;
  std::uint64_t given = 0;
};

// A body of `size` pattern bytes, given in uneven pieces (never more than 1000 bytes, often
// fewer than asked for). `failAt`: the reader fails once it has given that many bytes;
// `endAt`: it claims the end there.
BodySource patternSource(std::uint64_t size, std::shared_ptr<SourceLog> log,
                         std::uint64_t failAt = UINT64_MAX, std::uint64_t endAt = UINT64_MAX) {
  BodySource source;
  source.size = size;
  source.open = [=]() -> Result<BodyReader> {
    ++log->opened;
    auto at = std::make_shared<std::uint64_t>(0);
    return BodyReader([=](char* buffer, std::size_t capacity) -> Result<std::size_t> {
      if (*at >= failAt) return fail("the disk went away");
      if (*at >= endAt) return std::size_t{0};
      std::size_t n = std::min<std::size_t>(capacity, 1 + (*at * 7) % 1000);
      n = static_cast<std::size_t>(std::min<std::uint64_t>({n, size - *at, endAt - *at}));
      for (std::size_t i = 0; i < n; ++i) buffer[i] = patternByte(*at + i);
      *at += n;
      log->given += n;
      return n;
    });
  };
  return source;
}

Request streamedPost(const std::string& url, BodySource source) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.bodySource = std::move(source);
  return r;
}

struct SizeCase {
  std::string name;
  std::string method;
  std::uint64_t size;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamedBodyTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(StreamedBodyTest, ArrivesExactlyWithItsLengthAndNoWait) {
  const SizeCase& c = GetParam();
  FakeServer server;
  server.onAny(okReply);
  Client client(testTrust(), ClientOptions{});
  auto log = std::make_shared<SourceLog>();
  Request request = streamedPost(server.baseUrl() + "/upload", patternSource(c.size, log));
  request.method = c.method;

  auto response = client.send(request);

  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, c.method);
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(c.size));
  EXPECT_TRUE(seen[0].body == pattern(c.size)) << "body of " << seen[0].body.size() << " bytes";
  std::vector<std::string> names;
  for (const auto& h : seen[0].headers) names.push_back(h.first);
  // Neither chunked nor "Expect: 100-continue": the length is known and nothing waits.
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Content-Length"}));
  EXPECT_EQ(log->given, c.size);
  EXPECT_LE(log->opened, 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StreamedBodyTest,
                         ::testing::Values(SizeCase{"Empty", "POST", 0},
                                           SizeCase{"OneByte", "POST", 1},
                                           SizeCase{"UnevenKiB", "PUT", 100 * 1024 + 7},
                                           SizeCase{"SeveralMiB", "POST", (5u << 20) + 3},
                                           SizeCase{"PatchMiB", "PATCH", 1u << 20}),
                         [](const auto& info) { return info.param.name; });

TEST(StreamedBody, ARedirectThatKeepsTheMethodSendsItAgainFromTheStart) {
  FakeServer server;
  server.on("POST", "/first", [](const RecordedRequest&) {
    return Reply{307, "", "", {{"Location", "/second"}}};
  });
  server.on("POST", "/second", okReply);
  Client client(testTrust(), ClientOptions{});
  auto log = std::make_shared<SourceLog>();
  const std::uint64_t size = (2u << 20) + 5;

  auto response = client.send(streamedPost(server.baseUrl() + "/first", patternSource(size, log)));

  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/second");
  for (const auto& r : seen) EXPECT_TRUE(r.body == pattern(size)) << r.path;
  EXPECT_EQ(log->opened, 2);
}

TEST(StreamedBody, SourceFailuresEndTheExchangeAndTheClientRecovers) {
  struct Case {
    std::string name;
    std::uint64_t failAt;
    std::uint64_t endAt;
    std::string text;
  };
  const std::uint64_t size = 3u << 20;
  const std::vector<Case> cases = {
      {"fails", 1u << 20, UINT64_MAX, "unable to produce the request body: the disk went away"},
      {"fails at once", 0, UINT64_MAX, "unable to produce the request body: the disk went away"},
      {"ends early", UINT64_MAX, 1u << 20,
       "unable to produce the request body: the source gave 1048576 of the announced 3145728 "
       "bytes"},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.onAny(okReply);
    Client client(testTrust(), ClientOptions{});
    auto log = std::make_shared<SourceLog>();
    auto response = client.send(
        streamedPost(server.baseUrl() + "/upload", patternSource(size, log, c.failAt, c.endAt)));
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().text, c.text) << c.name;
    EXPECT_EQ(response.error().status, 0) << c.name;
    // The server never saw a whole request, so it never acted on one.
    EXPECT_TRUE(server.requests().empty()) << c.name;

    Request get;
    get.url = server.baseUrl() + "/after";
    auto again = client.send(get);
    ASSERT_TRUE(again) << c.name << ": " << again.error().text;
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST(StreamedBody, AResetMidUploadIsACleanError) {
  FakeServer server;
  server.onAny(okReply);
  // The tunnel breaks after 256 KiB of the client's bytes: handshake, head and part of the body.
  testing::ConnectProxy proxy(256 * 1024);
  testing::ProxyEnvironment env("http://127.0.0.1:" + std::to_string(proxy.port()));
  Client client(testTrust(), ClientOptions{});
  auto log = std::make_shared<SourceLog>();

  auto response =
      client.send(streamedPost(server.baseUrl() + "/upload", patternSource(4u << 20, log)));

  ASSERT_FALSE(response);
  const std::string& text = response.error().text;
  EXPECT_EQ(response.error().status, 0);
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char ch) {
    return ch >= 'A' && ch <= 'Z';
  })) << text;
  EXPECT_LT(log->given, 4u << 20);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(proxy.connectCount(), 1u);
}

TEST(StreamedBody, RequestsThatCannotCarryItAreRefusedBeforeSending) {
  FakeServer server;
  server.onAny(okReply);
  Client client(testTrust(), ClientOptions{});
  auto log = std::make_shared<SourceLog>();

  Request get = streamedPost(server.baseUrl() + "/x", patternSource(10, log));
  get.method = "GET";
  Request both = streamedPost(server.baseUrl() + "/x", patternSource(10, log));
  both.body = "also this";
  Request noReader = streamedPost(server.baseUrl() + "/x", BodySource{10, {}});

  for (const Request* r : {&get, &both, &noReader}) {
    auto response = client.send(*r);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().text.rfind("invalid http request: ", 0), 0u)
        << response.error().text;
  }
  EXPECT_EQ(log->opened, 0);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connectionCount(), 0u);
}

}  // namespace
}  // namespace ov::http
