// The server over real sockets on 127.0.0.1: the status page, the proxy's tunnels and TLS with
// the sandbox's CA as the only trust, keep-alive, direct TLS, faults and refusals.
#include "sandbox/core/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "support/test_support.h"

namespace ov::sandbox {
namespace {

using namespace std::chrono_literals;

class EchoService : public Service {
 public:
  std::string_view name() const override { return "echo"; }
  std::vector<std::string> hosts() const override {
    return {"graph.microsoft.com", "api.openai.com", std::string(kDirectHost)};
  }
  Response handle(const Request& r) override {
    ++handled;
    if (r.path == "/throw") throw std::runtime_error("the echo broke");
    json::Object o{{"host", r.host},
                   {"method", r.method},
                   {"path", r.path},
                   {"query", r.query},
                   {"bodySize", static_cast<std::int64_t>(r.body.size())}};
    auto body = json::toString(json::Value(std::move(o)));
    auto response = Response::json(r.path == "/created" ? 201 : 200, *body);
    response.headers.emplace_back("X-Echo", "yes");
    return response;
  }
  Response fault(int status) const override {
    return Response::json(status, "{\"error\":{\"injected\":" + std::to_string(status) + "}}");
  }
  void writeStatus(std::string& html) const override {
    html +=
        "<section id=\"service-echo\"><p class=\"echo\">" + htmlEscape("<b>&") + "</p></section>";
  }
  // A concurrency limit of its own, as Graph keeps one per mailbox.
  Admission admit(const Request&) override {
    if (limit == 0) return {};
    Admission a;
    if (inFlight.fetch_add(1) >= limit) {
      --inFlight;
      a.refused = Response::json(429, "{\"error\":\"over the limit\"}");
      return a;
    }
    a.held = std::shared_ptr<void>(nullptr, [this](void*) { --inFlight; });
    return a;
  }
  std::atomic<int> handled{0};
  int limit = 0;
  std::atomic<int> inFlight{0};
};

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sends `bytes` on a fresh plain connection and reads until the server closes it (5 s at most).
std::string rawExchange(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

int connectRaw(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
  long newConnections = 0;
  long httpVersion = 0;
  double seconds = 0;
};

// A libcurl handle that trusts the sandbox's CA and nothing else.
class Client {
 public:
  Client(std::uint16_t port, const std::filesystem::path& ca, bool proxy = true) {
    curl_ = curl_easy_init();
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAPATH, nullptr);
    proxy_ = proxy ? "http://127.0.0.1:" + std::to_string(port) : "";
    curl_easy_setopt(curl_, CURLOPT_PROXY, proxy_.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, collect);
  }
  ~Client() { curl_easy_cleanup(curl_); }
  CURL* handle() { return curl_; }

  Reply send(const std::string& url, const std::string& method = "GET",
             const std::string& body = "", std::vector<std::string> headers = {}) {
    Reply r;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r.headers);
    if (method == "GET") {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    r.code = curl_easy_perform(curl_);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &r.newConnections);
    curl_easy_getinfo(curl_, CURLINFO_HTTP_VERSION, &r.httpVersion);
    curl_easy_getinfo(curl_, CURLINFO_TOTAL_TIME, &r.seconds);
    return r;
  }

 private:
  CURL* curl_;
  std::string proxy_;
};

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string member(const json::Value& v, const char* name) {
  const auto* m = v.find(name);
  return m && m->isString() ? m->asString() : std::string();
}

// One CA for the whole program: making an RSA key is the slow part of a start.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    caHome_ = new testing::TempDir();
    auto ca = CertificateAuthority::loadOrCreate(caHome_->path() / "ca");
    ASSERT_TRUE(ca) << ca.error().text;
    ca_ = std::shared_ptr<CertificateAuthority>(std::move(*ca));
  }
  static void TearDownTestSuite() {
    ca_.reset();
    delete caHome_;
  }

  std::unique_ptr<Server> start(ServerOptions options = {}) {
    options.stateDir = state_.path();
    options.ca = ca_;
    auto echo = std::make_unique<EchoService>();
    echo_ = echo.get();
    std::vector<std::unique_ptr<Service>> services;
    services.push_back(std::move(echo));
    auto server = Server::start(std::move(services), std::move(options));
    EXPECT_TRUE(server) << server.error().text;
    return server ? std::move(*server) : nullptr;
  }

  testing::TempDir state_;
  EchoService* echo_ = nullptr;
  static testing::TempDir* caHome_;
  static std::shared_ptr<CertificateAuthority> ca_;
};

testing::TempDir* ServerTest::caHome_ = nullptr;
std::shared_ptr<CertificateAuthority> ServerTest::ca_;

TEST_F(ServerTest, TunnelsToAServiceHostWithTheSandboxCaAsTheOnlyTrust) {
  auto server = start();
  ASSERT_TRUE(server);
  Client client(server->port(), server->caFile());
  // libcurl may offer h2; the sandbox takes http/1.1 alone.
  curl_easy_setopt(client.handle(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  auto r = client.send("https://graph.microsoft.com/v1.0/users/a%40b/events?$top=2");
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.httpVersion, CURL_HTTP_VERSION_1_1);
  auto v = parsed(r.body);
  EXPECT_EQ(member(v, "host"), "graph.microsoft.com");
  EXPECT_EQ(member(v, "path"), "/v1.0/users/a%40b/events");
  EXPECT_EQ(member(v, "query"), "$top=2");
  EXPECT_NE(r.headers.find("X-Echo: yes"), std::string::npos);
  EXPECT_NE(r.headers.find("HTTP/1.1 200 OK"), std::string::npos);

  // TLS 1.2 with the RSA key exchange suites a limited client offers, and TLS 1.3.
  for (const char* ciphers : {"ECDHE-RSA-AES128-GCM-SHA256", "AES256-GCM-SHA384"}) {
    Client tls12(server->port(), server->caFile());
    curl_easy_setopt(tls12.handle(), CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(tls12.handle(), CURLOPT_SSL_CIPHER_LIST, ciphers);
    auto r12 = tls12.send("https://api.openai.com/v1/models");
    EXPECT_EQ(r12.code, CURLE_OK) << ciphers << ": " << curl_easy_strerror(r12.code);
    EXPECT_EQ(r12.status, 200) << ciphers;
  }
  Client tls13(server->port(), server->caFile());
  curl_easy_setopt(tls13.handle(), CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3);
  EXPECT_EQ(tls13.send("https://api.openai.com/v1/models").status, 200);

  // Without the sandbox's CA the certificate is not trusted.
  testing::TempDir other;
  auto otherCa = CertificateAuthority::loadOrCreate(other.path() / "ca");
  ASSERT_TRUE(otherCa);
  Client stranger(server->port(), (*otherCa)->certificateFile());
  EXPECT_EQ(stranger.send("https://graph.microsoft.com/v1.0/me").code,
            CURLE_PEER_FAILED_VERIFICATION);

  // A service that throws answers 500, and the connection goes on.
  auto thrown = client.send("https://graph.microsoft.com/throw");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_NE(thrown.body.find("the echo broke"), std::string::npos);
  EXPECT_EQ(client.send("https://graph.microsoft.com/created", "POST", "x").status, 201);
}

TEST_F(ServerTest, KeepsTheConnectionForTheNextRequest) {
  auto server = start();
  ASSERT_TRUE(server);
  Client client(server->port(), server->caFile());
  auto first = client.send("https://graph.microsoft.com/v1.0/me");
  ASSERT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.newConnections, 1);
  auto second = client.send("https://graph.microsoft.com/v1.0/me/events", "POST", "{}");
  ASSERT_EQ(second.code, CURLE_OK);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.newConnections, 0);
  EXPECT_EQ(echo_->handled.load(), 2);
  // A request that asks to close is answered with Connection: close.
  auto closing =
      client.send("https://graph.microsoft.com/v1.0/me", "GET", "", {"Connection: close"});
  EXPECT_NE(closing.headers.find("Connection: close"), std::string::npos);
  EXPECT_EQ(client.send("https://graph.microsoft.com/v1.0/me").newConnections, 1);
  // Stopping with the idle connection still open ends it.
  server->stop();
}

TEST_F(ServerTest, ServesTlsStraightToItsOwnAddress) {
  auto server = start();
  ASSERT_TRUE(server);
  Client client(server->port(), server->caFile(), /*proxy=*/false);
  const std::string url =
      "https://127.0.0.1:" + std::to_string(server->port()) + "/api/v1/mcp/events";
  auto r = client.send(url, "POST", R"({"jsonrpc":"2.0"})");
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  auto v = parsed(r.body);
  EXPECT_EQ(member(v, "host"), kDirectHost);
  EXPECT_EQ(member(v, "path"), "/api/v1/mcp/events");

  // A body over 1 MiB: libcurl asks with Expect: 100-continue and waits for the go-ahead. Were
  // it not sent, this request would wait out the ten seconds set here.
  curl_easy_setopt(client.handle(), CURLOPT_EXPECT_100_TIMEOUT_MS, 10000L);
  const std::string big(3 * 1024 * 1024 + 7, 'z');
  auto large = client.send(url, "POST", big);
  ASSERT_EQ(large.code, CURLE_OK);
  EXPECT_EQ(parsed(large.body).find("bodySize")->asNumber(), static_cast<double>(big.size()));
  EXPECT_LT(large.seconds, 8.0);
  // Chunked bodies are put together before the service sees them.
  auto chunked = client.send(url, "POST", "abc", {"Transfer-Encoding: chunked"});
  EXPECT_EQ(parsed(chunked.body).find("bodySize")->asNumber(), 3);
}

// A name of the attacker's that resolves to 127.0.0.1 must not let a web page read the mails.
TEST_F(ServerTest, StatusPageAnswersToLoopbackNamesOnly) {
  auto server = start({});
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string hostLine;
    bool served;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: localhost:" + port + "\r\n", true},
      {"Host: LOCALHOST\r\n", true},
      {"Host: [::1]:" + port + "\r\n", true},
      {"", true},
      {"Host: rebound.example:" + port + "\r\n", false},
      {"Host: 127.0.0.1.rebound.example\r\n", false},
      {"Host: localhost.:" + port + "\r\n", false},
      {"Host: [::1\r\n", false},
  };
  for (const auto& c : cases) {
    for (const std::string path : {"/", "/requests.json"}) {
      auto answer = rawExchange(server->port(), "GET " + path + " HTTP/1.1\r\n" + c.hostLine +
                                                    "Connection: close\r\n\r\n");
      EXPECT_EQ(answer.rfind(c.served ? "HTTP/1.1 200 " : "HTTP/1.1 403 ", 0), 0u)
          << c.hostLine << path << ": " << answer.substr(0, 60);
    }
  }
}

TEST_F(ServerTest, StatusPageIsPlainHttpEscapedAndFreeOfFaults) {
  ServerOptions options;
  options.faults.failureRate = 1;  // the page is never subject to faults
  auto server = start(options);
  ASSERT_TRUE(server);
  Client client(server->port(), server->caFile());
  client.send("https://graph.microsoft.com/v1.0/<i>x", "GET", "",
              {"Authorization: Bearer secret-token-4242"});
  auto page =
      rawExchange(server->port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page.substr(0, 200);
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(page.find("<title>ov-sandbox</title>"), std::string::npos);
  EXPECT_NE(page.find("<section id=\"service-echo\""), std::string::npos);
  EXPECT_NE(page.find("<p class=\"echo\">&lt;b&gt;&amp;</p>"), std::string::npos);
  EXPECT_NE(page.find("<table id=\"requests\">"), std::string::npos);
  EXPECT_NE(page.find("/v1.0/&lt;i&gt;x"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("secret-token-4242"), std::string::npos);

  auto json =
      rawExchange(server->port(), "GET /requests.json HTTP/1.1\r\nConnection: close\r\n\r\n");
  auto body = json.substr(json.find("\r\n\r\n") + 4);
  auto list = parsed(body);
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.asArray().size(), 1u);
  EXPECT_EQ(member(list.asArray()[0], "fault"), "status 500");

  // Two page loads on one connection.
  auto two =
      rawExchange(server->port(),
                  "GET / HTTP/1.1\r\n\r\nGET /requests.json HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find("HTTP/1.1 200 OK"), two.rfind("HTTP/1.1 200 OK"));

  // The log file: one line per request, no header or body.
  client.send("https://api.openai.com/v1/chat/completions", "POST", "password=hunter2");
  const auto log = slurp(state_.path() / "requests.jsonl");
  EXPECT_EQ(log.find("secret-token-4242"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  std::istringstream lines(log);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    auto entry = parsed(line);
    EXPECT_FALSE(member(entry, "time").empty());
    EXPECT_FALSE(member(entry, "host").empty());
    EXPECT_TRUE(entry.find("status") && entry.find("ms"));
    ++count;
  }
  EXPECT_EQ(count, 2);
}

TEST_F(ServerTest, TheRequestLogComesBackWhenTheStateFolderIsEmptied) {
  auto server = start();
  ASSERT_TRUE(server);
  Client client(server->port(), server->caFile());
  EXPECT_EQ(client.send("https://graph.microsoft.com/first").status, 200);
  for (const auto& entry : std::filesystem::directory_iterator(state_.path())) {
    std::filesystem::remove_all(entry.path());
  }
  EXPECT_EQ(client.send("https://graph.microsoft.com/second").status, 200);
  const auto log = slurp(state_.path() / "requests.jsonl");
  EXPECT_EQ(log.find("/first"), std::string::npos);
  EXPECT_NE(log.find("\"target\":\"/second\""), std::string::npos) << log;
}

TEST_F(ServerTest, RefusesWhatItDoesNotServe) {
  ServerOptions options;
  options.limits.maxBody = 1024;
  auto server = start(options);
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
    const char* bodyPart;
  };
  const std::vector<Case> cases = {
      {"other host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden",
       "refused: example.com:443"},
      {"other port", "CONNECT graph.microsoft.com:80 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden",
       "graph.microsoft.com:80"},
      {"own address", "CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden",
       "refused"},
      {"malformed target", "CONNECT graph.microsoft.com HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "connect target"},
      {"other path", "GET /admin HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "status page"},
      {"absolute form", "GET http://graph.microsoft.com/v1.0/me HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found", "CONNECT"},
      {"other method", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "method not allowed"},
      {"garbage", "\x01\x02\x03\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed"},
      {"header block", "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "header"},
      {"body", "POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 413 Content Too Large",
       "too large"},
  };
  for (const auto& c : cases) {
    auto reply = rawExchange(server->port(), c.request);
    EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << c.name << ": " << reply.substr(0, 100);
    EXPECT_NE(reply.find(c.bodyPart), std::string::npos) << c.name << ": " << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name;
  }
  EXPECT_EQ(echo_->handled.load(), 0);
  // A body over the limit inside the tunnel too.
  Client client(server->port(), server->caFile());
  EXPECT_EQ(client.send("https://graph.microsoft.com/x", "POST", std::string(2000, 'b')).status,
            413);
}

TEST_F(ServerTest, ClosesIdleAndSurplusConnections) {
  ServerOptions options;
  options.maxConnections = 2;
  options.idleTimeout = 300ms;
  auto server = start(options);
  ASSERT_TRUE(server);
  int a = connectRaw(server->port());
  int b = connectRaw(server->port());
  std::this_thread::sleep_for(50ms);
  int c = connectRaw(server->port());
  char byte;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(::recv(c, &byte, 1, 0), 0) << "the third connection is closed at once";
  // The idle ones are closed after the idle limit, well before the 5 s receive limit.
  EXPECT_EQ(::recv(a, &byte, 1, 0), 0);
  EXPECT_EQ(::recv(b, &byte, 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  for (int fd : {a, b, c}) ::close(fd);
}

// A service's own limit counts a request from its arrival to its answer, injected latency
// included: five requests at once against a limit of four give one 429 with Retry-After.
TEST_F(ServerTest, AServicesLimitCountsRequestsInFlight) {
  for (const int limit : {4, 0}) {
    SCOPED_TRACE(limit);
    ServerOptions options;
    options.faults.latencyMs = 600;
    auto server = start(options);
    ASSERT_TRUE(server);
    echo_->limit = limit;
    std::vector<Reply> replies(5);
    std::vector<std::thread> threads;
    for (auto& reply : replies) {
      threads.emplace_back([&server, &reply] {
        Client client(server->port(), server->caFile());
        reply = client.send("https://graph.microsoft.com/v1.0/users/ann/events");
      });
    }
    for (auto& t : threads) t.join();
    int refused = 0;
    for (const auto& r : replies) {
      ASSERT_EQ(r.code, CURLE_OK);
      if (r.status == 429) {
        ++refused;
        EXPECT_NE(r.headers.find("Retry-After: 1"), std::string::npos) << r.headers;
        EXPECT_EQ(r.body, "{\"error\":\"over the limit\"}");
      } else {
        EXPECT_EQ(r.status, 200);
      }
    }
    EXPECT_EQ(refused, limit == 0 ? 0 : 1);
    EXPECT_EQ(echo_->inFlight.load(), 0);
  }
}

class FaultStatusTest : public ServerTest, public ::testing::WithParamInterface<int> {};

TEST_P(FaultStatusTest, RateOneAnswersTheStatusInTheServicesShape) {
  const int status = GetParam();
  ServerOptions options;
  options.faults.failureRate = 1;
  options.faults.errors = {status};
  auto server = start(options);
  ASSERT_TRUE(server);
  Client client(server->port(), server->caFile());
  auto r = client.send("https://graph.microsoft.com/v1.0/me");
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, "{\"error\":{\"injected\":" + std::to_string(status) + "}}");
  const bool retryAfter = r.headers.find("Retry-After: 1\r\n") != std::string::npos;
  EXPECT_EQ(retryAfter, status == 429 || status == 503);
  EXPECT_EQ(echo_->handled.load(), 0);
  auto log = server->latestRequests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, status);
  EXPECT_EQ(log[0].fault, "status " + std::to_string(status));
}

INSTANTIATE_TEST_SUITE_P(Statuses, FaultStatusTest, ::testing::Values(429, 500, 503));

TEST_F(ServerTest, LatencyDelaysEveryServiceAnswer) {
  ServerOptions options;
  options.faults.latencyMs = 250;
  auto server = start(options);
  ASSERT_TRUE(server);
  Client client(server->port(), server->caFile());
  client.send("https://graph.microsoft.com/warm-up");
  const auto before = std::chrono::steady_clock::now();
  auto r = client.send("https://graph.microsoft.com/v1.0/me");
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);
  EXPECT_GE(server->latestRequests().front().ms, 250);
}

TEST_F(ServerTest, ConfigRulesHitTheirPathsTheirNumberOfTimes) {
  ServerOptions options;
  auto rules = json::parse(R"([{"service":"echo","path":"/v1.0/users/*","status":503,"times":2},
                               {"method":"DELETE","status":409}])");
  ASSERT_TRUE(rules);
  options.faults.rules = *parseFaultRules(*rules);
  auto server = start(options);
  ASSERT_TRUE(server);
  Client client(server->port(), server->caFile());
  std::vector<long> statuses;
  for (const char* path : {"/v1.0/users/a/events", "/v1.0/me", "/v1.0/users/b", "/v1.0/users/c"}) {
    statuses.push_back(client.send(std::string("https://graph.microsoft.com") + path).status);
  }
  EXPECT_EQ(statuses, (std::vector<long>{503, 200, 503, 200}));
  EXPECT_EQ(client.send("https://graph.microsoft.com/v1.0/me/events/1", "DELETE").status, 409);
}

TEST_F(ServerTest, StallHoldsSilentUntilTheClientLeavesOrTheServerStops) {
  ServerOptions options;
  options.faults.stallHosts = {"graph.microsoft.com"};
  auto server = start(options);
  ASSERT_TRUE(server);
  {
    Client client(server->port(), server->caFile());
    curl_easy_setopt(client.handle(), CURLOPT_TIMEOUT_MS, 400L);
    auto r = client.send("https://graph.microsoft.com/v1.0/me");
    EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
  }
  // The client left: the stall ends and is logged.
  std::vector<LogEntry> log;
  for (int i = 0; i < 100 && log.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    log = server->latestRequests();
  }
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].status, 0);
  EXPECT_EQ(log[0].fault, "stall");
  EXPECT_EQ(echo_->handled.load(), 0);
  // Other hosts still answer.
  Client other(server->port(), server->caFile());
  EXPECT_EQ(other.send("https://api.openai.com/v1/models").status, 200);

  // A stalled request does not keep the server from stopping.
  Reply stalled;
  std::thread waiting([&] {
    Client client(server->port(), server->caFile());
    stalled = client.send("https://graph.microsoft.com/v1.0/me");
  });
  std::this_thread::sleep_for(300ms);
  const auto before = std::chrono::steady_clock::now();
  server->stop();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_NE(stalled.code, CURLE_OK);
  EXPECT_NE(stalled.code, CURLE_OPERATION_TIMEDOUT);
}

TEST_F(ServerTest, TheCaSurvivesARestart) {
  testing::TempDir state;
  std::string firstPem;
  for (int run = 0; run < 2; ++run) {
    ServerOptions options;
    options.stateDir = state.path();
    auto server = Server::start({}, options);
    ASSERT_TRUE(server) << server.error().text;
    EXPECT_NE((*server)->port(), 0);
    const auto pem = slurp(state.path() / "ca" / "ca.pem");
    ASSERT_FALSE(pem.empty());
    if (run == 0) {
      firstPem = pem;
    } else {
      EXPECT_EQ(pem, firstPem);
    }
  }
}

}  // namespace
}  // namespace ov::sandbox
