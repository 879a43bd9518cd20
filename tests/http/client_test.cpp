#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "fakes/fake_server.h"
#include "http/connect_proxy.h"
#include "http/fake_client.h"

namespace ov::http {
namespace {

using fakes::Certificate;
using fakes::FakeServer;
using fakes::Misbehaviour;
using fakes::RecordedRequest;
using fakes::Reply;
using fakes::ServerTls;
using testing::get;
using testing::okReply;
using testing::testTrust;

// Long enough that the tests using it finish well within the limit. The stall test passes a much
// shorter one instead.
constexpr long kMcpLimitMs = 5000;

// A narrow profile like the one the product's MCP endpoint is spoken with: HTTP/1.1, five TLS 1.2
// suites, no proxy, a time limit.
constexpr const char* kFiveSuites =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384";

// Only the time limit varies between callers. The cipher list covers TLS 1.2 alone, so a test of
// it must also keep the server to TLS 1.2.
ClientOptions narrowProfile(long timeoutMs) {
  ClientOptions options;
  options.http11Only = true;
  options.noProxy = true;
  options.tls12Ciphers = kFiveSuites;
  options.timeoutMs = timeoutMs;
  return options;
}

// Looks for ASCII capitals only, so digits, punctuation and an empty string pass.
bool isLowerCase(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The headers a test gave, as the server saw them: libcurl's own Host, User-Agent and
// Content-Length left out.
std::vector<std::pair<std::string, std::string>> callerHeaders(const RecordedRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : r.headers) {
    // Names are compared with their exact case. Order, spelling and duplicates survive into the
    // result, so comparing it with a list checks all three.
    if (h.first != "Host" && h.first != "User-Agent" && h.first != "Content-Length") {
      out.push_back(h);
    }
  }
  return out;
}

// `body` and `expected` are separate because a GET given a body must arrive without one.
struct MethodCase {
  std::string method;
  std::string body;      // what the request holds
  std::string expected;  // what must arrive
  bool contentLength;    // whether a Content-Length must arrive
};

// GoogleTest finds this by overload and uses it to describe the parameter. Printing the method
// alone keeps a 3 MiB body out of the test output.
void PrintTo(const MethodCase& c, std::ostream* os) {
  *os << c.method;
}

class RequestBytesTest : public ::testing::TestWithParam<MethodCase> {};

TEST_P(RequestBytesTest, ArriveExactlyAsGiven) {
  const MethodCase& c = GetParam();
  FakeServer server;
  server.onAny(okReply);
  Client client(testTrust(), ClientOptions{});
  Request request;
  request.method = c.method;
  // ".." stays: it is an identifier placed into the path, not a directory step.
  request.url = server.baseUrl() + "/v1/users/a%40b/../events?q=x+y&t=%2F&empty=";
  // Each entry tests one way a header could be altered: the case of its name, an empty value, the
  // order, and blanks around the value. The empty one matters because libcurl takes "Name:" with
  // nothing after it as an order to drop that header.
  request.headers = {{"Content-Type", "application/json"},
                     {"x-lower-case", "1"},
                     {"X-Empty", ""},
                     {"Authorization", "Bearer abc"},
                     {"X-Last", "  spaced value"}};
  request.body = c.body;

  auto response = client.send(request);

  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const RecordedRequest& r = seen[0];
  EXPECT_EQ(r.method, c.method);
  EXPECT_EQ(r.path, "/v1/users/a%40b/../events");
  EXPECT_EQ(r.query, "q=x+y&t=%2F&empty=");
  // The same headers in the same order. Only the two leading blanks of X-Last are gone, since
  // whitespace before a field value is not part of the value in HTTP.
  std::vector<std::pair<std::string, std::string>> expectedHeaders = {
      {"Content-Type", "application/json"},
      {"x-lower-case", "1"},
      {"X-Empty", ""},
      {"Authorization", "Bearer abc"},
      {"X-Last", "spaced value"}};
  EXPECT_EQ(callerHeaders(r), expectedHeaders);
  EXPECT_EQ(r.header("User-Agent"), "ov-cli/" OV_VERSION);
  // The length is compared as text: "7" for {"a":1} and "0" for the empty POST. GET and DELETE
  // expect an empty string here.
  EXPECT_EQ(r.header("Content-Length"),
            c.contentLength ? std::to_string(c.expected.size()) : std::string());
  EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
  EXPECT_EQ(r.body, c.expected);
}

// The index is part of the name because methods repeat and GoogleTest needs unique names: GET0 and
// GET1, then POST2 to POST4.
INSTANTIATE_TEST_SUITE_P(
    Methods, RequestBytesTest,
    ::testing::Values(MethodCase{"GET", "", "", false}, MethodCase{"GET", "never sent", "", false},
                      MethodCase{"POST", "{\"a\":1}", "{\"a\":1}", true},
                      MethodCase{"POST", "", "", true},
                      // Large enough that libcurl would otherwise wait for "100 Continue".
                      MethodCase{"POST", std::string(3 << 20, 'x'), std::string(3 << 20, 'x'),
                                 true},
                      MethodCase{"PUT", "{\"b\":2}", "{\"b\":2}", true},
                      MethodCase{"PATCH", "{}", "{}", true}, MethodCase{"DELETE", "", "", false}),
    [](const auto& info) { return info.param.method + std::to_string(info.index); });

TEST(ClientRequest, AddsNoHeaderOfItsOwnButHostAndUserAgent) {
  FakeServer server;
  server.onAny(okReply);
  Client client(testTrust(), narrowProfile(kMcpLimitMs));
  Request request;
  request.method = "POST";
  request.url = server.baseUrl() + "/rpc";
  // 2 MiB, because libcurl adds Expect only to large bodies; a small one would not exercise that
  // case.
  request.body = std::string(2 << 20, 'b');

  ASSERT_TRUE(client.send(request));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> names;
  for (const auto& h : seen[0].headers) names.push_back(h.first);
  // No Accept: */*, no Expect: 100-continue, no form Content-Type that nobody asked for.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Content-Length"}));
}

// A line break inside a value would end that header line and begin another. Such input must be
// refused before anything is sent, so the server needs no handler and its record must stay empty.
TEST(ClientRequest, RefusesHeaderThatWouldSmuggleAnother) {
  FakeServer server;
  Client client(testTrust(), ClientOptions{});
  // The last value gives its length of 7 explicitly, since a plain literal would end at the NUL
  // after "se".
  for (const Header& bad : std::vector<Header>{{"X-Token", "secret\r\nX-Evil: 1"},
                                               {"X-Token", "secret\nX-Evil: 1"},
                                               {"Bad Name", "secret"},
                                               {"", "secret"},
                                               {"X-Token", std::string("se\0cret", 7)}}) {
    Request request = get(server.baseUrl() + "/");
    request.headers = {bad};
    auto response = client.send(request);
    ASSERT_FALSE(response) << bad.name;
    // A header value may be a credential, so the error text must not quote it.
    EXPECT_EQ(response.error().text.find("secret"), std::string::npos) << response.error().text;
  }
  Request request = get(server.baseUrl() + "/");
  // The method starts the request line, so a line break in it could complete a request of its own.
  // It is held to the same rule as the headers.
  request.method = "GET /x HTTP/1.1\r\n";
  EXPECT_FALSE(client.send(request));
  EXPECT_TRUE(server.requests().empty());
}

TEST(ClientResponse, ReturnsStatusHeadersAndBodyOfAnyStatus) {
  FakeServer server;
  server.on("GET", "/created", [](const RecordedRequest&) {
    return Reply{201, "made", "text/plain", {{"X-Request-Id", "r-1"}, {"ETag", "\"7\""}}};
  });
  server.on("GET", "/fail", [](const RecordedRequest&) {
    return Reply{500, "{\"error\":\"boom\"}", "application/json", {}};
  });
  Client client(testTrust(), ClientOptions{});

  auto created = client.send(get(server.baseUrl() + "/created"));
  ASSERT_TRUE(created) << created.error().text;
  EXPECT_EQ(created->status, 201);
  EXPECT_EQ(created->body, "made");
  // The map makes the lookup independent of header order. A header that did not arrive reads as an
  // empty string and fails its comparison.
  std::map<std::string, std::string> headers;
  for (const auto& h : created->headers) headers[h.name] = h.value;
  EXPECT_EQ(headers["X-Request-Id"], "r-1");
  EXPECT_EQ(headers["ETag"], "\"7\"");
  EXPECT_EQ(headers["Content-Type"], "text/plain");

  auto failed = client.send(get(server.baseUrl() + "/fail"));
  ASSERT_TRUE(failed) << failed.error().text;
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "{\"error\":\"boom\"}");

  // No handler is registered for this path, and the fake answers 404 with an empty body. The
  // client still reports that as a response, not as an error.
  auto missing = client.send(get(server.baseUrl() + "/nowhere"));
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
}

// The Location is relative and has a query, so the client must resolve it against the first URL
// and keep "page=2" for the second request.
TEST(ClientResponse, FollowsRedirectsAndKeepsOnlyTheFinalHeaders) {
  FakeServer server;
  server.on("GET", "/old", [](const RecordedRequest&) {
    return Reply{302, "", "", {{"Location", "/new?page=2"}, {"X-Hop", "first"}}};
  });
  server.on("GET", "/new", [](const RecordedRequest&) {
    return Reply{200, "final", "text/plain", {{"X-Final", "yes"}}};
  });
  Client client(testTrust(), ClientOptions{});

  auto response = client.send(get(server.baseUrl() + "/old"));

  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "final");
  std::vector<std::string> names;
  for (const auto& h : response->headers) names.push_back(h.name);
  // The full list is compared, so Location and X-Hop from the 302 would show up here if headers of
  // both answers were collected together.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Final", "Content-Length"}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/new");
  EXPECT_EQ(seen[1].query, "page=2");
}

// The target redirects to itself, so only the client's own cap on redirects can end the exchange.
TEST(ClientResponse, EndlessRedirectsEndInAnError) {
  FakeServer server;
  server.onAny([](const RecordedRequest&) { return Reply{302, "", "", {{"Location", "/again"}}}; });
  Client client(testTrust(), ClientOptions{});

  auto response = client.send(get(server.baseUrl() + "/again"));

  ASSERT_FALSE(response);
  // rfind(prefix, 0) looks at position 0 only, which makes it a "starts with" test. The same form
  // is used for the other error texts.
  EXPECT_EQ(response.error().text.rfind("number of redirects hit maximum amount", 0), 0u)
      << response.error().text;
  // An upper bound, not the exact cap: it shows that the loop stopped early without tying the test
  // to one number.
  EXPECT_LE(server.requests().size(), 12u);
}

// The parameter picks the profile: true for the narrow one, false for the default options.
class KeepAliveTest : public ::testing::TestWithParam<bool> {};

TEST_P(KeepAliveTest, OneClientUsesOneConnectionForAllItsRequests) {
  FakeServer server;
  server.onAny(okReply);
  Client client(testTrust(), GetParam() ? narrowProfile(kMcpLimitMs) : ClientOptions{});
  Request post;
  post.method = "POST";
  post.url = server.baseUrl() + "/rpc";
  post.body = "{}";

  for (int i = 0; i < 3; ++i) {
    // Sends POST, GET, POST, so the connection has to survive a change of method in both
    // directions, with and without a body.
    auto response = client.send(i == 1 ? get(server.baseUrl() + "/x") : post);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "{\"ok\":true}");
  }

  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connectionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Profiles, KeepAliveTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Mcp" : "Standard"; });

// The order first, second, first separates the possible outcomes: one connection would mean the
// clients share, three would mean the first did not reuse its own. Sharing a trust store must not
// lead to sharing connections.
TEST(ClientKeepAlive, EachClientHasItsOwnConnection) {
  FakeServer server;
  server.onAny(okReply);
  auto trust = testTrust();
  Client first(trust, ClientOptions{});
  Client second(trust, ClientOptions{});

  ASSERT_TRUE(first.send(get(server.baseUrl() + "/")));
  ASSERT_TRUE(second.send(get(server.baseUrl() + "/")));
  ASSERT_TRUE(first.send(get(server.baseUrl() + "/")));

  EXPECT_EQ(server.connectionCount(), 2u);
}

// Pairs the certificate the server shows with whether the client's trust store holds the test CA.
struct TrustCase {
  std::string name;
  Certificate certificate;
  bool addTestCa;
  std::string detail;  // part of the error text that names the cause
};

void PrintTo(const TrustCase& c, std::ostream* os) {
  *os << c.name;
}

class CertificateCheckTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(CertificateCheckTest, FailsAsTransportErrorWithoutLeakingTheRequest) {
  const TrustCase& c = GetParam();
  FakeServer server(c.certificate);
  server.onAny(okReply);
  auto trust = c.addTestCa ? testTrust() : std::make_shared<TrustStore>(TrustSettings{});
  Client client(trust, ClientOptions{});
  Request request;
  request.method = "POST";
  request.url = server.baseUrl() + "/token";
  // The header and the body carry recognisable markers. Both spellings, "secret" and "SECRET", are
  // searched for below, so a leak from either place is noticed.
  request.headers = {{"Authorization", "Bearer tok-SECRET-123"}};
  request.body = "client_secret=BODY-SECRET";

  auto response = client.send(request);

  ASSERT_FALSE(response);
  const std::string& text = response.error().text;
  // Status 0 means that no HTTP answer was received.
  EXPECT_EQ(response.error().status, 0);
  EXPECT_EQ(text.rfind("ssl peer certificate or ssh remote key was not ok: ", 0), 0u) << text;
  EXPECT_NE(text.find(c.detail), std::string::npos) << text;
  EXPECT_TRUE(isLowerCase(text)) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  // The certificate is checked during the handshake, so a refusal must come before any part of the
  // request is sent.
  EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CertificateCheckTest,
    ::testing::Values(TrustCase{"Untrusted", Certificate::Untrusted, true, "certificate"},
                      TrustCase{"WrongHost", Certificate::WrongHost, true, "127.0.0.1"},
                      TrustCase{"SystemTrustOnly", Certificate::Good, false, "certificate"}),
    [](const auto& info) { return info.param.name; });

struct SuiteCase {
  std::string serverCiphers;  // the server speaks TLS 1.2 with these only
  bool mcpConnects;
};

void PrintTo(const SuiteCase& c, std::ostream* os) {
  *os << c.serverCiphers;
}

class McpCipherTest : public ::testing::TestWithParam<SuiteCase> {};

// The standard client is the control. It must connect with every suite in the table, so when the
// narrow client fails, the cause is its own list and not the server.
TEST_P(McpCipherTest, OffersOnlyTheFiveSuitesOverTls12) {
  const SuiteCase& c = GetParam();
  FakeServer server(Certificate::Good, ServerTls{true, c.serverCiphers});
  server.onAny(okReply);
  auto trust = testTrust();
  Client mcp(trust, narrowProfile(kMcpLimitMs));
  Client standard(trust, ClientOptions{});

  auto viaMcp = mcp.send(get(server.baseUrl() + "/"));
  auto viaStandard = standard.send(get(server.baseUrl() + "/"));

  // EXPECT rather than ASSERT, so the standard client's result is still reported when this one is
  // wrong.
  EXPECT_EQ(static_cast<bool>(viaMcp), c.mcpConnects)
      << (viaMcp ? std::string("connected") : viaMcp.error().text);
  if (!viaMcp) {
    EXPECT_EQ(viaMcp.error().text.rfind("ssl connect error: ", 0), 0u) << viaMcp.error().text;
  }
  EXPECT_TRUE(viaStandard) << viaStandard.error().text;
}

// The first five are the entries of kFiveSuites and must connect. The last three are not in that
// list and must fail.
INSTANTIATE_TEST_SUITE_P(Suites, McpCipherTest,
                         ::testing::Values(SuiteCase{"ECDHE-RSA-AES128-GCM-SHA256", true},
                                           SuiteCase{"ECDHE-RSA-AES256-GCM-SHA384", true},
                                           SuiteCase{"ECDHE-RSA-CHACHA20-POLY1305", true},
                                           SuiteCase{"AES128-GCM-SHA256", true},
                                           SuiteCase{"AES256-GCM-SHA384", true},
                                           SuiteCase{"ECDHE-RSA-AES128-SHA256", false},
                                           SuiteCase{"ECDHE-RSA-AES256-SHA", false},
                                           SuiteCase{"AES128-SHA256", false}),
                         [](const auto& info) {
                           std::string name = info.param.serverCiphers;
                           // GoogleTest allows only letters, digits and underscores in a parameter
                           // name, so "AES128-SHA256" becomes "AES128_SHA256".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(ClientProxy, StandardProfileTunnelsThroughTheEnvironmentsProxyAndMcpDoesNot) {
  FakeServer server;
  server.onAny(okReply);
  testing::ConnectProxy proxy;
  // Must stand before the clients are used, and after the proxy, whose port it needs. Being
  // declared later, it is also destroyed first, so the old environment is back before the proxy
  // goes away.
  testing::ProxyEnvironment env("http://127.0.0.1:" + std::to_string(proxy.port()));
  auto trust = testTrust();

  Client mcp(trust, narrowProfile(kMcpLimitMs));
  auto direct = mcp.send(get(server.baseUrl() + "/direct"));
  ASSERT_TRUE(direct) << direct.error().text;
  // Checked before the standard client sends, so the later count of 1 can only come from that
  // client.
  EXPECT_EQ(proxy.connectCount(), 0u);

  Client standard(trust, ClientOptions{});
  auto tunnelled = standard.send(get(server.baseUrl() + "/tunnelled"));
  ASSERT_TRUE(tunnelled) << tunnelled.error().text;
  EXPECT_EQ(tunnelled->body, "{\"ok\":true}");
  EXPECT_EQ(proxy.connectCount(), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
}

// The limit is 300 ms and the stall 10 s. The 8 s bound leaves ample room for a slow machine and
// still tells the two apart.
TEST(ClientTimeLimit, EndsAStalledExchange) {
  FakeServer server;
  server.misbehave(Misbehaviour::Stall, 10'000);
  Client client(testTrust(), narrowProfile(300));
  auto started = std::chrono::steady_clock::now();

  auto response = client.send(get(server.baseUrl() + "/slow"));

  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text.rfind("timeout was reached: ", 0), 0u) << response.error().text;
  // Far below the stall: the limit, not the server, ended the exchange.
  EXPECT_LT(elapsed, std::chrono::seconds(8));
  // The request did reach the server, and the timeout did not cause a second attempt.
  EXPECT_EQ(server.requests().size(), 1u);
}

struct BrokenCase {
  std::string name;
  Misbehaviour misbehaviour;
  // Whether an earlier request has already opened the connection that then breaks.
  bool reusedConnection;
  std::string textStart;
  bool answerStarted;  // the status line had arrived before the transfer broke
};

void PrintTo(const BrokenCase& c, std::ostream* os) {
  *os << c.name;
}

class BrokenAnswerTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenAnswerTest, IsTransportErrorAndTheClientRecovers) {
  const BrokenCase& c = GetParam();
  FakeServer server;
  server.onAny(okReply);
  Client client(testTrust(), ClientOptions{});
  // libcurl may by itself repeat a request when a reused connection dies before any answer.
  // Warming the connection first creates that situation, and the count below then expects two
  // requests: this one and a single POST.
  if (c.reusedConnection) {
    ASSERT_TRUE(client.send(get(server.baseUrl() + "/warm")));
  }
  server.misbehave(c.misbehaviour);
  Request post;
  post.method = "POST";
  post.url = server.baseUrl() + "/send";
  post.body = "{\"to\":\"someone\"}";

  auto broken = client.send(post);

  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text.rfind(c.textStart, 0), 0u) << broken.error().text;
  EXPECT_TRUE(isLowerCase(broken.error().text)) << broken.error().text;
  EXPECT_EQ(broken.error().answerStarted, c.answerStarted);
  // The server may have acted on it: never sent a second time.
  EXPECT_EQ(server.requests().size(), c.reusedConnection ? 2u : 1u);
  // The same client is used again on purpose: a broken transfer must not leave it unable to send.
  server.misbehave(Misbehaviour::None);
  auto again = client.send(get(server.baseUrl() + "/again"));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->status, 200);
}

// One reset gives two texts, depending on whether the connection was reused or fresh. Only the
// truncated body counts as a started answer, because its status line came through before the
// break.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenAnswerTest,
    ::testing::Values(BrokenCase{"Reset", Misbehaviour::ResetConnection, true,
                                 "server returned nothing (no headers, no data): ", false},
                      BrokenCase{"ResetFresh", Misbehaviour::ResetConnection, false,
                                 "failure when receiving data from the peer: ", false},
                      BrokenCase{"Truncated", Misbehaviour::TruncatedBody, true,
                                 "transferred a partial file: ", true},
                      BrokenCase{"Garbage", Misbehaviour::Garbage, true,
                                 "unsupported protocol: ", false}),
    [](const auto& info) { return info.param.name; });

TEST(ClientTransport, UnreachableHostAndRefusedSchemesAreErrors) {
  int port = 0;
  {
    // Lives just long enough to obtain a port. Once the block ends nothing listens there, so
    // connecting is refused.
    FakeServer gone;
    port = gone.port();
  }
  Client client(testTrust(), ClientOptions{});

  auto refused = client.send(get("https://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("couldn't connect to server: ", 0), 0u)
      << refused.error().text;

  // Plain HTTP would send tokens in the clear.
  auto plain = client.send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(plain);
  // The port is closed as well, so this text rather than "couldn't connect to server" shows that
  // the scheme was rejected before any connection was tried.
  EXPECT_EQ(plain.error().text.rfind("unsupported protocol", 0), 0u) << plain.error().text;
}

}  // namespace
}  // namespace ov::http
