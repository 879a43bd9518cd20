#include "sandbox/core/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/ascii.h"
#include "sandbox/core/control.h"
#include "sandbox/core/status_page.h"

namespace ov::sandbox {
namespace {

constexpr std::uint8_t kTlsHandshake = 0x16;
constexpr std::uint16_t kTunnelPort = 443;
constexpr std::string_view kConnectionEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kRefusedTunnel =
    "ov-sandbox tunnels only to the service hosts it stands in for, on port 443; refused: ";
constexpr std::string_view kNotFoundPlain =
    "not found: this address serves the status page at / (and /requests.json); service "
    "requests come through the proxy (CONNECT) or over TLS\n";
constexpr std::string_view kMethodPlain =
    "method not allowed: only GET of the status page, or CONNECT to a service host\n";
constexpr std::string_view kForeignHostPlain =
    "forbidden: the status page answers to 127.0.0.1 and localhost only\n";
constexpr std::string_view kHostCount =
    "bad request: a request names its host in exactly one Host header\n";
constexpr std::string_view kNoService = "no service of this sandbox answers ";
constexpr std::string_view kServiceFailed = "the sandbox's service failed: ";
constexpr std::string_view kControlPrefix = "/control/";
constexpr std::size_t kMaxControlBody = 1024 * 1024;
constexpr std::size_t kMaxJournalAnswer = 64 * 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

// The page shows mails and conversations: a web page open in the developer's browser must not
// read it through a name of its own that resolves to 127.0.0.1 (DNS rebinding), so the plain
// address answers to loopback names only. A client that names no host is no browser.
bool isLoopbackName(std::string_view host) {
  if (host.empty()) return true;
  std::string_view name = host;
  if (name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    name = name.substr(0, close + 1);
  } else if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    name = name.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "[::1]" || text::equalFoldAscii(name, "localhost");
}

bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

bool isFramingHeader(std::string_view name) {
  return text::equalFoldAscii(name, "Content-Length") ||
         text::equalFoldAscii(name, "Transfer-Encoding") ||
         text::equalFoldAscii(name, "Connection");
}

std::string serialize(const Response& response, bool keepAlive, bool headOnly) {
  std::string out;
  out.reserve(256 + response.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += reasonPhrase(response.status);
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    if (isFramingHeader(name)) continue;
    // A service's header cannot split the answer: line breaks are dropped.
    out += name;
    out += ": ";
    for (char c : value) {
      if (c != '\r' && c != '\n') out.push_back(c);
    }
    out += "\r\n";
  }
  const bool body = bodyAllowed(response.status);
  if (body) {
    out += "Content-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\n";
  }
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (body && !headOnly) out += response.body;
  return out;
}

Response plainText(int status, std::string text) {
  return Response::text(status, std::move(text), "text/plain; charset=utf-8");
}

// With several Host headers, which host a request is for (the status page's loopback check, a
// service's own) would depend on which one is read: refused in any version. HTTP/1.1 asks for
// one in every request, a CONNECT too; HTTP/1.0 had none, and clients still open tunnels with an
// HTTP/1.0 CONNECT that names its host in the request target alone (Python's http.client, so
// requests and google-auth).
bool hostNamedOnce(const Request& request, bool http10) {
  std::size_t count = 0;
  for (const auto& [name, value] : request.headers) {
    if (text::equalFoldAscii(name, "Host")) ++count;
  }
  return count == 1 || (count == 0 && http10);
}

// A control answer: a JSON object. No CORS header is ever added, so a web page cannot read one.
Response controlJson(int status, std::string body) {
  body.push_back('\n');
  return Response::json(status, std::move(body));
}

Response controlError(int status, std::string_view message) {
  std::string body = "{\"error\":";
  json::writeString(body, message);
  body.push_back('}');
  return controlJson(status, std::move(body));
}

}  // namespace

// One accepted socket: the plain side, the tunnel's TLS, the requests inside.
class Server::Connection {
 public:
  using Phase = Server::Phase;
  Connection(Server& server, int fd) : server_(server), fd_(fd), buffer_(kReadChunk, '\0') {}
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
  }

  bool lingers() const { return lingers_; }

  void run() {
    if (wait(server_.options_.idleTimeout) != Wait::Ready) return;
    unsigned char first = 0;
    ssize_t n = ::recv(fd_, &first, 1, MSG_PEEK);
    if (n != 1) return;
    if (first == kTlsHandshake) {
      serveTls(std::string(kDirectHost));
    } else {
      servePlain();
    }
  }

 private:
  enum class Wait { Ready, Timeout, Stopped };

  // Waits until the socket has bytes (or is closed), the time is up, or the server stops.
  Wait wait(std::chrono::milliseconds timeout) {
    if (ssl_ && SSL_pending(ssl_) > 0) return Wait::Ready;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {server_.stopPipe_[0], POLLIN, 0}};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0) return Wait::Timeout;
      int r = ::poll(fds, 2, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Wait::Stopped;
      if (fds[1].revents) return Wait::Stopped;
      if (r == 0) return Wait::Timeout;
      return Wait::Ready;
    }
  }

  // Some bytes, or false when the peer left, fell silent, or the server stops.
  bool readSome(std::string_view& out) {
    if (wait(server_.options_.idleTimeout) != Wait::Ready) return false;
    if (ssl_) {
      int n = SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      out = std::string_view(buffer_.data(), static_cast<std::size_t>(n));
      return true;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out = std::string_view(buffer_.data(), static_cast<std::size_t>(n));
      return true;
    }
  }

  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      if (ssl_) {
        int n = SSL_write(ssl_, bytes.data(),
                          static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
        if (n <= 0) {
          ERR_clear_error();
          return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  // Reads one request. False when the connection should end (an error answer was sent when
  // the request was malformed).
  bool readRequest(RequestParser& parser, Request& request) {
    bool continueSent = false;
    auto state = parser.feed({});
    // The head's deadline runs from its first byte; a body is bound by the idle limit alone.
    server_.setPhase(fd_, parser.buffered() > 0 ? Phase::Head : Phase::Idle);
    while (state == RequestParser::State::NeedMore) {
      if (parser.headComplete()) server_.setPhase(fd_, Phase::Busy);
      if (parser.wantsContinue() && !continueSent) {
        if (!writeAll(kContinue)) return false;
        continueSent = true;
      }
      std::string_view bytes;
      if (!readSome(bytes)) return false;
      if (!parser.headComplete()) server_.setPhase(fd_, Phase::Head);
      state = parser.feed(bytes);
    }
    server_.setPhase(fd_, Phase::Busy);
    if (state == RequestParser::State::Failed) {
      // The client may still be sending what was refused; closing on unread bytes would reset
      // the connection and could destroy the answer before the client reads it.
      lingers_ = true;
      writeAll(serialize(plainText(parser.errorStatus(), parser.errorText() + "\n"), false, false));
      return false;
    }
    http10_ = parser.http10();
    request = parser.take();
    return true;
  }

  void servePlain() {
    RequestParser parser(server_.options_.limits);
    for (;;) {
      Request request;
      if (!readRequest(parser, request)) return;
      bool keepAlive = parser.keepAlive();
      if (!hostNamedOnce(request, http10_)) {
        writeAll(serialize(plainText(400, std::string(kHostCount)), false, false));
        return;
      }
      if (request.method == "CONNECT") {
        tunnel(request, parser);
        return;
      }
      Response response;
      const bool originForm = !request.target.empty() && request.target[0] == '/';
      if (!isLoopbackName(request.header("Host"))) {
        response = plainText(403, std::string(kForeignHostPlain));
      } else if (originForm && request.path.rfind(kControlPrefix, 0) == 0) {
        response = server_.control(request);
      } else if (request.method != "GET" && request.method != "HEAD") {
        response = plainText(405, std::string(kMethodPlain));
        response.headers.emplace_back("Allow", "GET, CONNECT");
      } else if (originForm && request.path == "/") {
        std::shared_lock lock(server_.servicesMutex_);
        response = Response::text(200,
                                  renderStatusPage(server_.services_, server_.log_->latest(),
                                                   {server_.port_, server_.caFile().string(),
                                                    server_.options_.stateDir.string()}),
                                  "text/html; charset=utf-8");
      } else if (originForm && request.path == "/requests.json") {
        response = Response::json(200, renderRequestsJson(server_.log_->latest()));
      } else {
        response = plainText(404, std::string(kNotFoundPlain));
      }
      response.headers.emplace_back("Cache-Control", "no-store");
      // Only the status page keeps the connection: a refused client is not waited for.
      keepAlive = keepAlive && response.status == 200;
      if (!writeAll(serialize(response, keepAlive, request.method == "HEAD")) || !keepAlive) {
        return;
      }
    }
  }

  void tunnel(const Request& connect, const RequestParser& parser) {
    auto target = parseAuthority(connect.target);
    if (!target) {
      writeAll(serialize(plainText(400, target.error().text + "\n"), false, false));
      return;
    }
    bool known = false;
    {
      std::shared_lock lock(server_.servicesMutex_);
      known = server_.byHost_.count(target->host) > 0 && target->host != kDirectHost;
    }
    if (!known || target->port != kTunnelPort) {
      // Logged before it is sent, so a client that reads the log after its answer finds it there.
      server_.log_->record({std::chrono::system_clock::now(),
                            target->host,
                            connect.method,
                            connect.target,
                            403,
                            0,
                            {}});
      writeAll(serialize(plainText(403, std::string(kRefusedTunnel) + connect.target + "\n"), false,
                         false));
      return;
    }
    // TLS bytes sent before the tunnel was confirmed would be lost: such a client is not served.
    if (parser.buffered() > 0) return;
    if (!writeAll(kConnectionEstablished)) return;
    serveTls(target->host);
  }

  void serveTls(const std::string& host) {
    auto ctx = server_.ca_->serverContext(host);
    if (!ctx) return;
    ssl_ = SSL_new(*ctx);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return;
    server_.setPhase(fd_, Phase::Head);
    if (SSL_accept(ssl_) != 1) {
      ERR_clear_error();
      return;
    }
    RequestParser parser(server_.options_.limits);
    for (;;) {
      Request request;
      if (!readRequest(parser, request)) break;
      if (!hostNamedOnce(request, http10_)) {
        writeAll(serialize(plainText(400, std::string(kHostCount)), false, false));
        break;
      }
      request.host = host;
      if (!answer(request, parser.keepAlive()) || !parser.keepAlive()) break;
    }
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

  // Answers one request inside TLS. False when the connection must end.
  bool answer(const Request& request, bool keepAlive) {
    const auto started = std::chrono::system_clock::now();
    const auto startedSteady = Clock::now();
    auto record = [&](int status, const FaultDecision& fault) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startedSteady)
                    .count();
      server_.log_->record({started, request.host, request.method, request.target, status,
                            static_cast<std::int64_t>(ms), fault.describe()});
    };
    // The service's own limits count the request from its arrival, injected latency included,
    // as a real service counts the time a request takes. What admission holds may belong to
    // the service, which is kept alive with it through a rebuild.
    std::shared_ptr<Service> admittedBy;
    Admission admission;
    FaultDecision fault;
    {
      std::shared_lock lock(server_.servicesMutex_);
      auto found = server_.byHost_.find(request.host);
      if (found != server_.byHost_.end()) admittedBy = found->second;
      if (admittedBy) {
        try {
          admission = admittedBy->admit(request);
        } catch (const std::exception&) {
          admission = {};
        }
      }
      if (!admission.refused) {
        fault = server_.faults_->decide(admittedBy ? admittedBy->name() : std::string_view(),
                                        request.host, request.method, request.path);
      }
    }
    if (admission.refused) {
      Response& refused = *admission.refused;
      if ((refused.status == 429 || refused.status == 503) &&
          !hasHeader(refused.headers, "Retry-After")) {
        refused.headers.emplace_back("Retry-After", "1");
      }
      record(refused.status, FaultDecision{});
      return writeAll(serialize(refused, keepAlive, request.method == "HEAD"));
    }
    if (fault.stall) {
      holdSilent();
      record(0, fault);
      return false;
    }
    if (fault.latencyMs > 0 &&
        waitStop(std::chrono::milliseconds(fault.latencyMs)) == Wait::Stopped) {
      record(0, fault);
      return false;
    }
    Response response;
    {
      // Looked up again: the services may have been built anew during the wait.
      std::shared_lock lock(server_.servicesMutex_);
      auto found = server_.byHost_.find(request.host);
      Service* service = found == server_.byHost_.end() ? nullptr : found->second.get();
      if (!service) {
        response = plainText(404, std::string(kNoService) + request.host + "\n");
      } else if (fault.status != 0) {
        response = service->faultFor(request.host, fault.status);
        response.status = fault.status;
        if ((fault.status == 429 || fault.status == 503) &&
            !hasHeader(response.headers, "Retry-After")) {
          response.headers.emplace_back("Retry-After", "1");
        }
      } else {
        try {
          response = service->handle(request);
        } catch (const std::exception& e) {
          response = plainText(500, std::string(kServiceFailed) + e.what() + "\n");
        } catch (...) {
          response = plainText(500, std::string(kServiceFailed) + "unknown error\n");
        }
      }
    }
    // Logged before it is sent, so a client that reads the log after its answer finds it there.
    record(response.status, fault);
    // The request leaves the service's count before its answer goes out: a client that sends
    // its next request as soon as it has the answer must find the place free, as with a service
    // that counts a request until it has answered it.
    admission.held.reset();
    return writeAll(serialize(response, keepAlive, request.method == "HEAD"));
  }

  // Waits for the time given, or less when the server stops.
  Wait waitStop(std::chrono::milliseconds timeout) {
    pollfd fds[1] = {{server_.stopPipe_[0], POLLIN, 0}};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Wait::Timeout;
      int r = ::poll(fds, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r != 0) return Wait::Stopped;
    }
  }

  // Says nothing until the client leaves or the server stops. Whatever the client sends
  // meanwhile is read and dropped, so that a close is seen.
  void holdSilent() {
    char scratch[4096];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {server_.stopPipe_[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }

  Server& server_;
  int fd_;
  SSL* ssl_ = nullptr;
  bool lingers_ = false;
  bool http10_ = false;  // the request last read was sent as HTTP/1.0
  std::string buffer_;
};

Response Server::control(const Request& request) {
  const std::string_view route = std::string_view(request.path).substr(kControlPrefix.size());
  // A browser names the page a request comes from; curl and test code do not. With the loopback
  // Host, the JSON content type (which a form cannot send) and no CORS header, no web page can
  // drive or read the sandbox.
  if (hasHeader(request.headers, "Origin")) {
    return controlError(403, "control requests from a web page are refused (Origin header)");
  }
  const bool get = route == "ready" || route == "requests";
  const bool post = route == "reset" || route == "state" || route == "faults";
  if (!get && !post) {
    return controlError(404,
                        "no such control route; there are GET /control/ready, "
                        "GET /control/requests, POST /control/reset, POST /control/state "
                        "and POST /control/faults");
  }
  if (get && request.method != "GET" && request.method != "HEAD") {
    Response r = controlError(405, "this control route takes GET");
    r.headers.emplace_back("Allow", "GET");
    return r;
  }
  if (post && request.method != "POST") {
    Response r = controlError(405, "this control route takes POST");
    r.headers.emplace_back("Allow", "POST");
    return r;
  }
  if (route == "ready") {
    std::shared_lock lock(servicesMutex_);
    std::string body = "{\"ready\":true,\"proxy\":";
    json::writeString(body, "http://127.0.0.1:" + std::to_string(port_));
    body += ",\"caFile\":";
    json::writeString(body, caFile().string());
    body.push_back('}');
    return controlJson(200, std::move(body));
  }
  if (route == "requests") return controlRequests(request);

  if (!isJsonContentType(request.header("Content-Type"))) {
    return controlError(415, "control requests carry JSON: Content-Type: application/json");
  }
  if (request.body.size() > kMaxControlBody) {
    return controlError(413, "the body of a control request is limited to 1 MiB");
  }
  json::Value body;
  if (!request.body.empty()) {
    auto parsed = json::parse(request.body);
    if (!parsed) return controlError(400, "the body is not JSON: " + parsed.error().text);
    body = std::move(*parsed);
  }
  if (route == "reset") {
    if (!body.isNull() && !body.isObject()) return controlError(400, "the body must be an object");
    auto renewed = renewState(nullptr);
    if (!renewed) return controlError(500, renewed.error().text);
    return controlJson(200, "{\"reset\":true}");
  }
  if (route == "state") return controlState(body);
  // faults: the config file's "faults" array, or an object holding it.
  const json::Value* rules = &body;
  if (body.isObject()) {
    rules = body.find("faults");
    if (rules == nullptr || body.asObject().size() != 1) {
      return controlError(400, "the body must be an array of fault rules or {\"faults\":[...]}");
    }
  }
  auto parsed = parseFaultRules(*rules);
  if (!parsed) return controlError(400, parsed.error().text);
  const std::size_t count = parsed->size();
  faults_->replaceRules(std::move(*parsed));
  return controlJson(200, "{\"rules\":" + std::to_string(count) + "}");
}

Response Server::controlState(const json::Value& body) {
  const json::Value* folder = body.isObject() ? body.find("folder") : nullptr;
  if (folder == nullptr || !folder->isString() || body.asObject().size() != 1) {
    return controlError(400, "the body must be {\"folder\":\"/absolute/path\"}");
  }
  const std::filesystem::path path(folder->asString());
  if (!path.is_absolute()) return controlError(400, "folder must be an absolute path");
  auto loaded = renewState(&path);
  if (!loaded) return controlError(400, loaded.error().text);
  return controlJson(200, "{\"files\":" + std::to_string(*loaded) + "}");
}

Response Server::controlRequests(const Request& request) {
  auto filter = parseJournalFilter(request.query);
  if (!filter) return controlError(400, filter.error().text);
  std::string out = "{\"requests\":[";
  bool first = true;
  std::ifstream in(log_->file(), std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    auto parsed = json::parse(line);
    if (!parsed || !journalLineMatches(*filter, *parsed)) continue;
    if (out.size() + line.size() > kMaxJournalAnswer) {
      return controlError(413, "the matching requests exceed 64 MiB; narrow the filter");
    }
    if (!first) out.push_back(',');
    first = false;
    out += line;
  }
  out += "]}";
  return controlJson(200, std::move(out));
}

Result<std::size_t> Server::renewState(const std::filesystem::path* fixture) {
  if (!options_.rebuild) return fail("this sandbox cannot build its services anew");
  std::unique_lock lock(servicesMutex_);
  std::size_t files = 0;
  if (fixture) {
    auto copied = copyIntoStateFolder(*fixture, options_.stateDir);
    if (!copied) return tl::unexpected(copied.error());
    files = *copied;
  } else {
    if (auto emptied = emptyStateFolder(options_.stateDir); !emptied) {
      return tl::unexpected(emptied.error());
    }
    log_->clear();
  }
  std::vector<std::unique_ptr<Service>> built;
  try {
    auto made = options_.rebuild();
    if (!made) return tl::unexpected(made.error());
    built = std::move(*made);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The old services go first, then the new ones take their hosts.
  byHost_.clear();
  services_.clear();
  for (auto& service : built) services_.push_back(std::move(service));
  for (const auto& service : services_) {
    for (const auto& host : service->hosts()) byHost_.emplace(text::toLowerAscii(host), service);
  }
  return files;
}

Result<std::unique_ptr<Server>> Server::start(std::vector<std::unique_ptr<Service>> services,
                                              ServerOptions options) {
  // A peer that leaves while an answer is written must not end the whole process.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }
  std::unique_ptr<Server> server(new Server());
  server->options_ = std::move(options);
  auto& opts = server->options_;
  std::error_code ec;
  std::filesystem::create_directories(opts.stateDir, ec);
  if (ec) return fail("create " + opts.stateDir.string() + ": " + ec.message());
  if (opts.ca) {
    server->ca_ = opts.ca;
  } else {
    auto ca = CertificateAuthority::loadOrCreate(opts.stateDir / "ca");
    if (!ca) return tl::unexpected(ca.error());
    server->ca_ = std::move(*ca);
  }
  for (auto& service : services) server->services_.push_back(std::move(service));
  for (const auto& service : server->services_) {
    for (const auto& host : service->hosts()) {
      server->byHost_.emplace(text::toLowerAscii(host), service);
    }
  }
  server->log_ = std::make_unique<RequestLog>(opts.stateDir / "requests.jsonl");
  server->faults_ = std::make_unique<FaultInjector>(opts.faults);

  if (::pipe2(server->stopPipe_, O_CLOEXEC) != 0) {
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  server->listenFd_ = fd;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(opts.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("listen on 127.0.0.1:" + std::to_string(opts.port) + ": " + std::strerror(errno));
  }
  if (::listen(fd, 512) != 0) return fail(std::string("listen: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  server->port_ = ntohs(addr.sin_port);
  server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

Server::~Server() {
  stop();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopPipe_[0] >= 0) ::close(stopPipe_[0]);
  if (stopPipe_[1] >= 0) ::close(stopPipe_[1]);
}

void Server::stop() {
  std::lock_guard lock(stopMutex_);
  if (stopped_) return;
  stopped_ = true;
  stopping_ = true;
  if (stopPipe_[1] >= 0) {
    char byte = 1;
    while (::write(stopPipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    // A thread blocked inside a TLS read wakes when its socket is shut down.
    std::lock_guard fdLock(workersMutex_);
    for (const auto& [fd, slot] : slots_) ::shutdown(fd, SHUT_RDWR);
  }
  reapWorkers(true);
}

bool Server::registerFd(int fd) {
  std::lock_guard lock(workersMutex_);
  if (stopping_) return false;
  if (active_ >= options_.maxConnections) {
    // One client holding every slot must not lock the others out: the connection that has
    // waited longest without a whole request head makes room.
    auto victim = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      const Phase p = it->second.phase;
      if (p != Phase::Idle && p != Phase::Head) continue;
      if (victim == slots_.end() || it->second.since < victim->second.since) victim = it;
    }
    // Threads of closing connections are bounded too: a flood waits for them to end.
    if (victim == slots_.end() || slots_.size() >= 2 * options_.maxConnections) return false;
    ::shutdown(victim->first, SHUT_RDWR);
    victim->second.phase = Phase::Closing;
    --active_;
  }
  slots_[fd] = Slot{Phase::Idle, Clock::now()};
  ++active_;
  return true;
}

void Server::unregisterFd(int fd) {
  std::lock_guard lock(workersMutex_);
  const auto it = slots_.find(fd);
  if (it == slots_.end()) return;
  if (it->second.phase != Phase::Closing) --active_;
  slots_.erase(it);
}

void Server::setPhase(int fd, Phase phase) {
  std::lock_guard lock(workersMutex_);
  const auto it = slots_.find(fd);
  if (it == slots_.end() || it->second.phase == Phase::Closing || it->second.phase == phase) {
    return;
  }
  it->second.phase = phase;
  it->second.since = Clock::now();
}

void Server::enforceHeadDeadline() {
  const auto now = Clock::now();
  for (auto& [fd, slot] : slots_) {
    if (slot.phase == Phase::Head && now - slot.since >= options_.headTimeout) {
      // Wakes the thread wherever it waits, inside a TLS read too; it ends the connection.
      ::shutdown(fd, SHUT_RDWR);
      slot.phase = Phase::Closing;
      --active_;
    }
  }
}

std::size_t Server::openConnections() const {
  std::lock_guard lock(workersMutex_);
  return slots_.size();
}

void Server::reapWorkers(bool all) {
  std::list<Worker> finished;
  {
    std::lock_guard lock(workersMutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->done) {
        auto next = std::next(it);
        finished.splice(finished.end(), workers_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : finished) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

void Server::acceptLoop() {
  // The head deadline is checked a few times within its length.
  const auto tick =
      std::clamp<std::chrono::milliseconds::rep>(options_.headTimeout.count() / 4, 20, 1000);
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(tick));
    if (stopping_ || fds[1].revents) return;
    {
      std::lock_guard lock(workersMutex_);
      enforceHeadDeadline();
    }
    reapWorkers(false);
    if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!registerFd(fd)) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A read or write inside TLS blocks no longer than the idle limit.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options_.idleTimeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options_.idleTimeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard lock(workersMutex_);
    auto& worker = workers_.emplace_back();
    worker.thread = std::thread([this, fd, &worker] {
      serve(fd);
      worker.done = true;
    });
  }
}

void Server::serve(int fd) {
  bool lingers = false;
  {
    Connection connection(*this, fd);
    connection.run();
    lingers = connection.lingers();
  }
  if (lingers) {
    // Half-close, then read and drop what the client still sends, for a bounded time.
    ::shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + kLingerTime;
    std::size_t drained = 0;
    char scratch[16384];
    while (drained < kLingerBytes) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left)) <= 0 || fds[1].revents) break;
      ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  }
  unregisterFd(fd);
  ::close(fd);
}

}  // namespace ov::sandbox
