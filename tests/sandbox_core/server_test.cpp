// The server over real sockets on 127.0.0.1: the status page, the proxy's tunnels and TLS with
// the sandbox's CA as the only trust, keep-alive, direct TLS, faults and refusals.
#include "sandbox/core/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"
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
    a.held = std::shared_ptr<void>(nullptr, [this](void*) {
      std::this_thread::sleep_for(releaseTakes);
      --inFlight;
    });
    return a;
  }
  std::atomic<int> handled{0};
  int limit = 0;
  // How long giving a place back takes: a server thread may be held up at any point.
  std::chrono::milliseconds releaseTakes{0};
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

struct PlainReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on the plain address, the connection closed after it.
PlainReply plainRequest(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = "",
                        const std::string& headers = "Content-Type: application/json\r\n",
                        const std::string& host = "127.0.0.1") {
  const std::string raw = rawExchange(port, method + " " + target + " HTTP/1.1\r\nHost: " + host +
                                                ":" + std::to_string(port) + "\r\n" + headers +
                                                "Content-Length: " + std::to_string(body.size()) +
                                                "\r\nConnection: close\r\n\r\n" + body);
  PlainReply r;
  if (raw.size() > 12) r.status = std::atoi(raw.substr(9, 3).c_str());
  const auto split = raw.find("\r\n\r\n");
  r.head = raw.substr(0, split);
  if (split != std::string::npos) r.body = raw.substr(split + 4);
  return r;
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

// Python's http.client (under requests and google-auth) opens a tunnel with an HTTP/1.0
// CONNECT that names its host in the target alone; HTTP/1.0 has no Host header to ask for.
TEST_F(ServerTest, TunnelsAnHttp10ConnectThatNamesNoHost) {
  auto server = start();
  ASSERT_TRUE(server);
  Client client(server->port(), server->caFile());
  curl_easy_setopt(client.handle(), CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP_1_0));
  curl_easy_setopt(client.handle(), CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  curl_slist* noHost = curl_slist_append(nullptr, "Host:");  // drops libcurl's own Host
  curl_easy_setopt(client.handle(), CURLOPT_PROXYHEADER, noHost);
  std::string sent;
  auto onDebug = +[](CURL*, curl_infotype type, char* data, size_t size, void* out) -> int {
    if (type == CURLINFO_HEADER_OUT) static_cast<std::string*>(out)->append(data, size);
    return 0;
  };
  curl_easy_setopt(client.handle(), CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(client.handle(), CURLOPT_DEBUGDATA, &sent);
  curl_easy_setopt(client.handle(), CURLOPT_VERBOSE, 1L);
  auto r = client.send("https://graph.microsoft.com/v1.0/me");
  curl_slist_free_all(noHost);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(member(parsed(r.body), "host"), "graph.microsoft.com");
  // The CONNECT really went as HTTP/1.0 without a Host line (the request inside has its own).
  const auto connect = sent.substr(0, sent.find("\r\n\r\n"));
  EXPECT_EQ(connect.rfind("CONNECT graph.microsoft.com:443 HTTP/1.0\r\n", 0), 0u) << sent;
  EXPECT_EQ(connect.find("Host:"), std::string::npos) << sent;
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
      rawExchange(server->port(),
                  "GET /requests.json HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  auto body = json.substr(json.find("\r\n\r\n") + 4);
  auto list = parsed(body);
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.asArray().size(), 1u);
  EXPECT_EQ(member(list.asArray()[0], "fault"), "status 500");

  // Two page loads on one connection.
  auto two = rawExchange(server->port(),
                         "GET / HTTP/1.1\r\nHost: localhost\r\n\r\nGET /requests.json "
                         "HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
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
      {"other host", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "refused: example.com:443"},
      {"other port", "CONNECT graph.microsoft.com:80 HTTP/1.1\r\nHost: graph.microsoft.com\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "graph.microsoft.com:80"},
      {"own address", "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "refused"},
      {"malformed target",
       "CONNECT graph.microsoft.com HTTP/1.1\r\nHost: graph.microsoft.com\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "connect target"},
      {"other path", "GET /admin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404 Not Found",
       "status page"},
      {"absolute form",
       "GET http://graph.microsoft.com/v1.0/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 404 Not Found", "CONNECT"},
      {"other method", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "method not allowed"},
      {"garbage", "\x01\x02\x03\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed"},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "one Host header"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: rebound.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "one Host header"},
      {"tunnel without a host", "CONNECT graph.microsoft.com:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "one Host header"},
      {"HTTP/1.0 tunnel with two hosts",
       "CONNECT graph.microsoft.com:443 HTTP/1.0\r\nHost: graph.microsoft.com:443\r\nHost: "
       "example.com:443\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "one Host header"},
      {"HTTP/1.0 with two hosts", "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: localhost\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "one Host header"},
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

TEST_F(ServerTest, ClosesIdleConnectionsAndMakesRoomForNewOnes) {
  ServerOptions options;
  options.maxConnections = 2;
  options.idleTimeout = 300ms;
  auto server = start(options);
  ASSERT_TRUE(server);
  int a = connectRaw(server->port());
  std::this_thread::sleep_for(50ms);
  int b = connectRaw(server->port());
  std::this_thread::sleep_for(50ms);
  int c = connectRaw(server->port());
  char byte;
  const auto before = std::chrono::steady_clock::now();
  // The third takes the place of the one that has waited longest; it is served.
  EXPECT_EQ(::recv(a, &byte, 1, 0), 0) << "the oldest idle connection makes room";
  EXPECT_LT(std::chrono::steady_clock::now() - before, 250ms);
  const std::string request = "GET /requests.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(c, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char answer[16] = {};
  EXPECT_EQ(::recv(c, answer, 12, MSG_WAITALL), 12);
  EXPECT_EQ(std::string(answer, 12), "HTTP/1.1 200");
  // The idle ones are closed after the idle limit, well before the 5 s receive limit.
  EXPECT_EQ(::recv(b, &byte, 1, 0), 0);
  std::string rest;
  for (ssize_t n; (n = ::recv(c, answer, sizeof answer, 0)) > 0;) rest.append(answer, n);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  for (int fd : {a, b, c}) ::close(fd);
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Waits (bounded) until the server has no connection left.
bool drained(const Server& server) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.openConnections() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A client that sends its head a line at a time, never silent for long, holds no connection
// past the head deadline; a normal client is served meanwhile.
TEST_F(ServerTest, SlowHeadsEndAtTheirDeadlineBesideANormalClient) {
  ServerOptions options;
  options.idleTimeout = 5s;
  options.headTimeout = 400ms;
  auto server = start(options);
  ASSERT_TRUE(server);
  const int baseline = openDescriptors();
  struct Slow {
    const char* name;
    std::string first;  // sent at once, then one header line every 50 ms
  };
  const Slow slow[] = {
      {"status page head", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"tunnel request head", "CONNECT api.openai.com:443 HTTP/1.1\r\n"},
  };
  {
    Client normal(server->port(), server->caFile());
    for (const auto& c : slow) {
      int fd = connectRaw(server->port());
      ASSERT_EQ(::send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.first.size()));
      const auto started = std::chrono::steady_clock::now();
      bool closed = false;
      int served = 0;
      while (!closed && std::chrono::steady_clock::now() - started < 4s) {
        std::this_thread::sleep_for(50ms);
        const std::string line = "X-Slow: 1\r\n";
        closed = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0;
        pollfd p{fd, POLLIN, 0};
        if (!closed && ::poll(&p, 1, 0) == 1) {
          char buf[256];
          closed = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
        }
        if (served < 3 && normal.send("https://api.openai.com/v1/x").status == 200) ++served;
      }
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_TRUE(closed) << c.name;
      EXPECT_GE(took, 350ms) << c.name;
      EXPECT_LT(took, 2s) << c.name;
      EXPECT_EQ(served, 3) << c.name;
      ::close(fd);
    }
  }
  // A tunnel opened and left without a TLS handshake is a head too.
  int tunnel = connectRaw(server->port());
  const std::string connect = "CONNECT api.openai.com:443 HTTP/1.1\r\nHost: api.openai.com\r\n\r\n";
  ::send(tunnel, connect.data(), connect.size(), MSG_NOSIGNAL);
  char buf[256];
  const auto started = std::chrono::steady_clock::now();
  EXPECT_GT(::recv(tunnel, buf, sizeof buf, 0), 0) << "the tunnel is confirmed";
  EXPECT_EQ(::recv(tunnel, buf, sizeof buf, 0), 0) << "and closed without a handshake";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ::close(tunnel);
  ASSERT_TRUE(drained(*server));
  EXPECT_EQ(openDescriptors(), baseline) << "no socket of a client is left open";
}

// One client holding more connections than the server serves at once does not lock the others
// out: the oldest idle ones make room, and every thread and socket ends with its client.
TEST_F(ServerTest, ThreeHundredIdleConnectionsDoNotLockANormalClientOut) {
  ServerOptions options;
  options.maxConnections = 256;
  auto server = start(options);
  ASSERT_TRUE(server);
  const int baseline = openDescriptors();
  std::vector<int> held;
  for (int i = 0; i < 300; ++i) {
    int fd = connectRaw(server->port());
    // Half of them start a head and stop; the others send nothing at all.
    if (i % 2 == 0) ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    held.push_back(fd);
  }
  const auto before = std::chrono::steady_clock::now();
  {
    Client normal(server->port(), server->caFile());
    auto r = normal.send("https://graph.microsoft.com/v1.0/users");
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(plainRequest(server->port(), "GET", "/control/ready", "", "").status, 200)
        << "the plain address is served too";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_LE(server->openConnections(), 2 * options.maxConnections);
  // The ones that waited longest were closed to make room: at least the surplus.
  std::size_t closed = 0;
  for (int fd : held) {
    char byte;
    if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++closed;
  }
  EXPECT_GE(closed, held.size() - options.maxConnections);
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(drained(*server)) << server->openConnections() << " connections left";
  EXPECT_EQ(openDescriptors(), baseline);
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

// A client that sends its next request on another connection as soon as it has an answer finds
// the place of the answered request free, however late the server's thread gets to its next
// step: the place is given back before the answer goes out.
TEST_F(ServerTest, AnAnsweredRequestNoLongerCountsAgainstTheLimit) {
  auto server = start();
  ASSERT_TRUE(server);
  echo_->limit = 1;
  echo_->releaseTakes = 300ms;
  Client first(server->port(), server->caFile());
  Client second(server->port(), server->caFile());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(first.send("https://graph.microsoft.com/v1.0/users/ann/events").status, 200);
    EXPECT_EQ(second.send("https://graph.microsoft.com/v1.0/users/ann/events").status, 200);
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

// Keeps each posted body as a file under notes/ and counts them; reads the folder when it is
// made, as the real services read their state.
class NotesService : public Service {
 public:
  explicit NotesService(StateDir& state) : state_(state), count_(state.list("notes").size()) {}
  std::string_view name() const override { return "notes"; }
  std::vector<std::string> hosts() const override { return {"api.openai.com"}; }
  Response handle(const Request& r) override {
    std::lock_guard lock(mutex_);
    if (r.method == "POST") {
      ++count_;
      (void)state_.writeFile("notes/" + std::to_string(count_) + ".txt", r.body);
    }
    return Response::json(200, "{\"notes\":" + std::to_string(count_) + "}");
  }
  Response fault(int status) const override { return Response::json(status, "{\"fault\":1}"); }
  void writeStatus(std::string&) const override {}

 private:
  StateDir& state_;
  std::mutex mutex_;
  std::size_t count_;
};

class ControlTest : public ServerTest {
 protected:
  std::unique_ptr<Server> startNotes() {
    state = std::make_unique<StateDir>(state_.path());
    ServerOptions options;
    options.stateDir = state_.path();
    options.ca = ca_;
    options.rebuild = [this]() -> Result<std::vector<std::unique_ptr<Service>>> {
      std::vector<std::unique_ptr<Service>> services;
      services.push_back(std::make_unique<NotesService>(*state));
      return services;
    };
    auto services = options.rebuild();
    auto server = Server::start(std::move(*services), std::move(options));
    EXPECT_TRUE(server) << server.error().text;
    return server ? std::move(*server) : nullptr;
  }
  std::unique_ptr<StateDir> state;
};

// A test suite resets, seeds and reads the journal of a running sandbox between its tests.
TEST_F(ControlTest, ResetsLoadsFixturesAndFiltersTheJournal) {
  auto server = startNotes();
  ASSERT_TRUE(server);
  const auto port = server->port();
  Client client(port, server->caFile());
  const std::string notes = "https://api.openai.com/v1/notes";

  auto ready = plainRequest(port, "GET", "/control/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(member(parsed(ready.body), "caFile"), server->caFile().string());
  EXPECT_NE(ready.head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(ready.head.find("Access-Control"), std::string::npos);

  // A first test leaves two notes behind; the reset takes them, the CA stays.
  client.send(notes, "POST", "one");
  client.send(notes, "POST", "two");
  EXPECT_EQ(client.send(notes).body, "{\"notes\":2}");
  const std::string caPem = slurp(server->caFile());
  auto reset = plainRequest(port, "POST", "/control/reset", "{}");
  EXPECT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.body, "{\"reset\":true}\n");
  EXPECT_EQ(client.send(notes).body, "{\"notes\":0}");
  EXPECT_FALSE(std::filesystem::exists(state_.path() / "notes"));
  EXPECT_EQ(slurp(server->caFile()), caPem);
  auto journal = parsed(plainRequest(port, "GET", "/control/requests").body);
  ASSERT_TRUE(journal.find("requests") && journal.find("requests")->isArray());
  EXPECT_EQ(journal.find("requests")->asArray().size(), 1u) << "only the request after the reset";

  // A fixture in the state layout; links, a CA and a journal of its own are not taken.
  testing::TempDir fixture;
  fixture.write("a.txt", "x");
  std::filesystem::create_directories(fixture.path() / "notes");
  fixture.write("notes/1.txt", "first");
  fixture.write("notes/2.txt", "second");
  std::filesystem::create_directories(fixture.path() / "ca");
  fixture.write("ca/ca.pem", "not a ca");
  fixture.write("requests.jsonl", "{\"host\":\"forged\"}\n");
  std::filesystem::create_symlink("/etc/hostname", fixture.path() / "notes" / "3.txt");
  auto loaded = plainRequest(
      port, "POST", "/control/state",
      "{\"folder\":" + json::toString(json::Value(fixture.path().string())).value() + "}");
  EXPECT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(loaded.body, "{\"files\":3}\n");
  EXPECT_EQ(client.send(notes).body, "{\"notes\":2}") << "the services read the state again";
  EXPECT_EQ(slurp(server->caFile()), caPem);
  EXPECT_FALSE(std::filesystem::exists(state_.path() / "notes" / "3.txt"));

  client.send(notes + "?key=secret", "POST", "three");
  Client other(port, server->caFile());
  other.send("https://graph.microsoft.com/v1.0/x");  // no such service: a refused tunnel
  struct Filter {
    std::string query;
    std::size_t matches;
  };
  const Filter filters[] = {
      {"", 4},
      {"?method=post", 1},
      {"?host=API.OPENAI.COM", 3},
      {"?host=graph.microsoft.com&method=connect", 1},
      {"?path=/v1/notes", 3},
      {"?path=%2Fv1%2Fn*", 3},
      {"?path=/v1/*&method=POST&host=api.openai.com", 1},
      {"?path=/nothing", 0},
  };
  for (const auto& f : filters) {
    auto answer = plainRequest(port, "GET", "/control/requests" + f.query);
    ASSERT_EQ(answer.status, 200) << f.query << answer.body;
    auto list = parsed(answer.body);
    ASSERT_TRUE(list.find("requests") && list.find("requests")->isArray()) << answer.body;
    EXPECT_EQ(list.find("requests")->asArray().size(), f.matches) << f.query << answer.body;
  }
  auto posts = plainRequest(port, "GET", "/control/requests?method=POST").body;
  EXPECT_NE(posts.find("\"target\":\"/v1/notes?key=***\""), std::string::npos) << posts;
  for (const std::string bad : {"?verb=GET", "?host=a&host=b", "?path=%zz"}) {
    EXPECT_EQ(plainRequest(port, "GET", "/control/requests" + bad).status, 400) << bad;
  }

  // Fault rules replaced while it runs; an empty list takes them away again.
  auto faults = plainRequest(port, "POST", "/control/faults",
                             R"([{"path":"/v1/notes","method":"GET","status":503,"times":1}])");
  EXPECT_EQ(faults.body, "{\"rules\":1}\n");
  EXPECT_EQ(client.send(notes).status, 503);
  EXPECT_EQ(client.send(notes).status, 200);
  plainRequest(port, "POST", "/control/faults", R"({"faults":[{"status":500}]})");
  EXPECT_EQ(client.send(notes).status, 500);
  EXPECT_EQ(plainRequest(port, "POST", "/control/faults", "[]").body, "{\"rules\":0}\n");
  EXPECT_EQ(client.send(notes).status, 200);
}

// Nothing a web page can send reaches a control route, and bad requests say what is wrong.
TEST_F(ControlTest, RefusesWhatAWebPageOrAMistakeSends) {
  auto server = startNotes();
  ASSERT_TRUE(server);
  const auto port = server->port();
  Client client(port, server->caFile());
  client.send("https://api.openai.com/v1/notes", "POST", "kept");
  struct Case {
    const char* name;
    std::string method, target, body, headers, host;
    int status;
  };
  const std::string json = "Content-Type: application/json\r\n";
  const Case cases[] = {
      {"foreign host", "POST", "/control/reset", "{}", json, "rebound.example", 403},
      {"foreign host, read", "GET", "/control/requests", "", json, "rebound.example", 403},
      {"form", "POST", "/control/reset", "a=b",
       "Content-Type: application/x-www-form-urlencoded\r\n", "127.0.0.1", 415},
      {"plain text", "POST", "/control/reset", "{}", "Content-Type: text/plain\r\n", "127.0.0.1",
       415},
      {"no content type", "POST", "/control/reset", "{}", "", "127.0.0.1", 415},
      {"a web page", "POST", "/control/reset", "{}", json + "Origin: http://127.0.0.1\r\n",
       "127.0.0.1", 403},
      {"a web page, read", "GET", "/control/requests", "", "Origin: null\r\n", "localhost", 403},
      {"get of a post route", "GET", "/control/reset", "", "", "127.0.0.1", 405},
      {"post of a get route", "POST", "/control/ready", "{}", json, "127.0.0.1", 405},
      {"unknown route", "GET", "/control/stop", "", "", "127.0.0.1", 404},
      {"not json", "POST", "/control/faults", "[{", json, "127.0.0.1", 400},
      {"bad rule", "POST", "/control/faults", R"([{"status":700}])", json, "127.0.0.1", 400},
      {"relative fixture", "POST", "/control/state", R"({"folder":"fixture"})", json, "127.0.0.1",
       400},
      {"missing fixture", "POST", "/control/state", R"({"folder":"/no/such/folder"})", json,
       "127.0.0.1", 400},
      {"fixture as a list", "POST", "/control/state", R"(["/tmp"])", json, "127.0.0.1", 400},
  };
  for (const auto& c : cases) {
    auto r = plainRequest(port, c.method, c.target, c.body, c.headers, c.host);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.head << "\n" << r.body;
    EXPECT_EQ(r.head.find("Access-Control"), std::string::npos) << c.name;
    if (c.host != "rebound.example") {
      EXPECT_NE(parsed(r.body).find("error"), nullptr) << c.name << ": " << r.body;
    }
  }
  // None of them changed anything.
  EXPECT_EQ(client.send("https://api.openai.com/v1/notes").body, "{\"notes\":1}");
}

// A server given no way to build its services refuses a reset instead of losing them.
TEST_F(ServerTest, ControlWithoutARebuildAnswers500AndKeepsTheServices) {
  auto server = start();
  ASSERT_TRUE(server);
  auto r = plainRequest(server->port(), "POST", "/control/reset", "{}");
  EXPECT_EQ(r.status, 500);
  Client client(server->port(), server->caFile());
  EXPECT_EQ(client.send("https://graph.microsoft.com/v1.0/x").status, 200);
}

// Inside a tunnel too, a request names its host once.
TEST_F(ServerTest, ServiceRequestsNameOneHost) {
  auto server = start();
  ASSERT_TRUE(server);
  Client client(server->port(), server->caFile());
  EXPECT_EQ(client.send("https://graph.microsoft.com/v1.0/x", "GET", "", {"Host:"}).status, 400);
  EXPECT_EQ(client.send("https://graph.microsoft.com/v1.0/x").status, 200);
  EXPECT_EQ(echo_->handled.load(), 1);
}

// Names on the status page come from clients: whatever bytes they hold, the page stays valid
// UTF-8 with no control character HTML forbids.
TEST(HtmlEscape, KeepsThePageValidUtf8) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"<a href='x'>&\"", "&lt;a href=&#39;x&#39;&gt;&amp;&quot;"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x85", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x85"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"bad \xFF\xFE end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"bell\x07 del\x7F tab\t", "bell\xEF\xBF\xBD del\xEF\xBF\xBD tab\t"},
  };
  for (const auto& c : cases) {
    const std::string out = htmlEscape(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_TRUE(text::isValidUtf8(out)) << c.in;
  }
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
