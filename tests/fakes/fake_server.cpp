// A small HTTP/1.1-over-TLS server of our own rather than a library one: tests need to count
// connections, cut them at chosen points and see the request headers exactly as they arrived,
// which a full server library hides.
#include "fakes/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace ov::fakes {
namespace {

constexpr int kPollMs = 20;
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kMaxBodyBytes = 64 << 20;
constexpr long kMaxStallMs = 60'000;
constexpr long kTrickleMs = 100;
constexpr std::size_t kEndlessChunkBytes = 0x10000;
constexpr std::size_t kMaxEndlessBytes = std::size_t{1} << 30;
constexpr int kBacklog = 64;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string fixturePath(const std::string& name) {
  return std::string(OV_TEST_FIXTURES) + "/tls/" + name;
}

const char* certificateName(Certificate cert) {
  switch (cert) {
    case Certificate::Good:
      return "server";
    case Certificate::WrongHost:
      return "wronghost";
    case Certificate::Untrusted:
      return "untrusted";
  }
  return "server";
}

SslCtxPtr makeContext(Certificate cert, const ServerTls& tls) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) throw std::runtime_error("fake server: SSL_CTX_new failed");
  std::string base = certificateName(cert);
  bool ok =
      SSL_CTX_use_certificate_chain_file(ctx.get(), fixturePath(base + ".pem").c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(ctx.get(), fixturePath(base + ".key").c_str(),
                                  SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1;
  if (ok && tls.tls12Only) ok = SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) == 1;
  if (ok && !tls.tls12Ciphers.empty()) {
    ok = SSL_CTX_set_cipher_list(ctx.get(), tls.tls12Ciphers.c_str()) == 1;
  }
  if (!ok) throw std::runtime_error("fake server: cannot load TLS material for " + base);
  return ctx;
}

int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake server: socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits for the socket to become readable, giving up when the server stops.
bool waitReadable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, kPollMs);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// One TLS connection with a read buffer; every wait ends when the server stops.
class Channel {
 public:
  Channel(SSL* ssl, int fd, const std::atomic<bool>& stopping)
      : ssl_(ssl), fd_(fd), stopping_(stopping) {}

  bool fill() {
    if (SSL_pending(ssl_) == 0 && !waitReadable(fd_, stopping_)) return false;
    char chunk[16384];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // The text up to `delimiter` (consumed, delimiter excluded), or nothing at end of stream.
  std::optional<std::string> readUntil(std::string_view delimiter, std::size_t limit) {
    for (;;) {
      auto at = buffer_.find(delimiter);
      if (at != std::string::npos) {
        std::string out = buffer_.substr(0, at);
        buffer_.erase(0, at + delimiter.size());
        return out;
      }
      if (buffer_.size() > limit || !fill()) return std::nullopt;
    }
  }

  std::optional<std::string> readExactly(std::size_t n) {
    while (buffer_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  // Whether a request begins within `ms`; false when none came (or the server stops).
  bool requestWithin(long ms) {
    if (!buffer_.empty() || SSL_pending(ssl_) > 0) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, kPollMs);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  }

  // The TLS goodbye; the caller closes the socket next.
  void closeNotify() { SSL_shutdown(ssl_); }

  bool write(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  SSL* ssl_;
  int fd_;
  const std::atomic<bool>& stopping_;
  std::string buffer_;
};

std::optional<std::size_t> parseSize(std::string_view text, int base) {
  text = trim(text);
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    int digit = std::isdigit(static_cast<unsigned char>(c))    ? c - '0'
                : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                               : 99;
    if (digit >= base) return std::nullopt;
    value = value * static_cast<std::size_t>(base) + static_cast<std::size_t>(digit);
  }
  return value;
}

bool parseRequestHead(const std::string& head, RecordedRequest& request) {
  auto lineEnd = head.find("\r\n");
  std::string_view requestLine = std::string_view(head).substr(0, lineEnd);
  auto firstSpace = requestLine.find(' ');
  auto lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return false;
  request.method = std::string(requestLine.substr(0, firstSpace));
  std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string_view line = std::string_view(head).substr(at, end - at);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
    at = end + 2;
  }
  return true;
}

std::optional<std::string> readChunkedBody(Channel& channel) {
  std::string body;
  for (;;) {
    auto sizeLine = channel.readUntil("\r\n", 1024);
    if (!sizeLine) return std::nullopt;
    auto size = parseSize(std::string_view(*sizeLine).substr(0, sizeLine->find(';')), 16);
    if (!size || body.size() + *size > kMaxBodyBytes) return std::nullopt;
    if (*size == 0) break;
    auto chunk = channel.readExactly(*size + 2);
    if (!chunk) return std::nullopt;
    body.append(*chunk, 0, *size);
  }
  // Trailer fields, up to the empty line.
  for (;;) {
    auto line = channel.readUntil("\r\n", kMaxHeaderBytes);
    if (!line) return std::nullopt;
    if (line->empty()) return body;
  }
}

std::optional<std::string> readBody(Channel& channel, const RecordedRequest& request) {
  if (equalsIgnoreCase(request.header("Transfer-Encoding"), "chunked")) {
    return readChunkedBody(channel);
  }
  std::string length = request.header("Content-Length");
  if (length.empty()) return std::string();
  auto size = parseSize(length, 10);
  if (!size || *size > kMaxBodyBytes) return std::nullopt;
  return channel.readExactly(*size);
}

const char* reasonPhrase(int status) {
  static const std::map<int, const char*> kPhrases = {{200, "OK"},
                                                      {201, "Created"},
                                                      {202, "Accepted"},
                                                      {204, "No Content"},
                                                      {301, "Moved Permanently"},
                                                      {302, "Found"},
                                                      {303, "See Other"},
                                                      {307, "Temporary Redirect"},
                                                      {308, "Permanent Redirect"},
                                                      {400, "Bad Request"},
                                                      {401, "Unauthorized"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {429, "Too Many Requests"},
                                                      {500, "Internal Server Error"},
                                                      {502, "Bad Gateway"},
                                                      {503, "Service Unavailable"}};
  auto it = kPhrases.find(status);
  return it == kPhrases.end() ? "Status" : it->second;
}

bool hasField(const std::vector<std::pair<std::string, std::string>>& fields,
              std::string_view name) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

std::string formatReply(const Reply& reply, bool headRequest, bool closing) {
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  bool bodyless = reply.status == 204 || reply.status == 304 || reply.status < 200;
  if (!reply.contentType.empty() && !bodyless) {
    out += "Content-Type: " + reply.contentType + "\r\n";
  }
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (!bodyless && !hasField(reply.headers, "Content-Length")) {
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  if (closing) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headRequest && !bodyless) out += reply.body;
  return out;
}

bool wantsClose(const RecordedRequest& request) {
  return equalsIgnoreCase(request.header("Connection"), "close");
}

// Makes the coming close() abortive: the peer sees a reset instead of an orderly end of stream.
void resetOnClose(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// A write to a socket that the client has closed must fail with EPIPE, not end the test run.
void ignoreBrokenPipesInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  return hasField(headers, name);
}

std::string testCaFile() {
  return fixturePath("ca.pem");
}

struct FakeServer::Impl {
  struct Worker {
    int fd = -1;  // closed (and set to -1) by the worker itself under workersMutex
    bool done = false;
    std::thread thread;
  };

  SslCtxPtr ctx;
  int port = 0;
  std::optional<Fd> listener;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> connections{0};
  std::thread acceptor;

  mutable std::mutex mutex;  // guards everything below up to workersMutex
  std::vector<RecordedRequest> seen;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler any;
  Misbehaviour mode = Misbehaviour::None;
  long stallMs = 0;
  std::atomic<long> idleCloseMs{0};

  std::mutex workersMutex;
  std::list<Worker> workers;

  void acceptLoop() {
    while (waitReadable(listener->get(), stopping)) {
      int fd = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections.fetch_add(1);
      // TLS sends several small records in a row (tickets, then the answer): without this,
      // Nagle's algorithm and the client's delayed ACK add 40 ms to an exchange.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(workersMutex);
      reapFinishedWorkers();
      Worker& worker = workers.emplace_back();
      worker.fd = fd;
      worker.thread = std::thread([this, &worker] { serveConnection(worker); });
    }
  }

  // Called with workersMutex held, so that long-running servers do not pile up threads.
  void reapFinishedWorkers() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  void serveConnection(Worker& worker) {
    ignoreBrokenPipesInThisThread();
    SslPtr ssl(SSL_new(ctx.get()));
    if (ssl && SSL_set_fd(ssl.get(), worker.fd) == 1 && SSL_accept(ssl.get()) == 1) {
      Channel channel(ssl.get(), worker.fd, stopping);
      while (!stopping.load() && serveOne(channel, worker.fd)) {
      }
    }
    ERR_clear_error();
    ssl.reset();
    std::lock_guard lock(workersMutex);
    ::close(worker.fd);
    worker.fd = -1;
    worker.done = true;
  }

  // Reads and answers one request; false when the connection is to end.
  bool serveOne(Channel& channel, int fd) {
    if (const long idle = idleCloseMs.load(); idle > 0 && !channel.requestWithin(idle)) {
      channel.closeNotify();
      return false;
    }
    auto head = channel.readUntil("\r\n\r\n", kMaxHeaderBytes);
    RecordedRequest request;
    if (!head || !parseRequestHead(*head, request)) return false;
    if (equalsIgnoreCase(request.header("Expect"), "100-continue") &&
        !channel.write("HTTP/1.1 100 Continue\r\n\r\n")) {
      return false;
    }
    auto body = readBody(channel, request);
    if (!body) return false;
    request.body = std::move(*body);
    auto [m, stall] = record(request);
    if (m != Misbehaviour::None) {
      misbehaveOn(channel, fd, m, stall);
      return false;
    }
    bool closing = wantsClose(request);
    Reply reply = answer(request);
    return channel.write(formatReply(reply, request.method == "HEAD", closing)) && !closing;
  }

  std::pair<Misbehaviour, long> record(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    return {mode, stallMs};
  }

  Reply answer(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      if (any) {
        handler = any;
      } else if (auto it = routes.find({request.method, request.path}); it != routes.end()) {
        handler = it->second;
      }
    }
    if (!handler) return Reply{404, "", "", {}};
    try {
      return handler(request);
    } catch (...) {
      return Reply{500, "handler failed", "text/plain", {}};
    }
  }

  void misbehaveOn(Channel& channel, int fd, Misbehaviour m, long stall) {
    switch (m) {
      case Misbehaviour::ResetConnection:
        resetOnClose(fd);  // the caller closes the connection next
        break;
      case Misbehaviour::CloseWithoutAnswer:
        channel.closeNotify();
        break;
      case Misbehaviour::TruncatedBody:
        channel.write(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
            "{\"partial\":");
        ::shutdown(fd, SHUT_RDWR);
        break;
      case Misbehaviour::Stall:
        sleepUnlessStopping(std::min(stall, kMaxStallMs));
        break;
      case Misbehaviour::Garbage:
        channel.write(std::string_view("\x16\x00garbage, not HTTP at all\r\n\r\n", 30));
        break;
      case Misbehaviour::StallAfterHeaders:
        if (channel.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                          "Content-Length: 100\r\n\r\n")) {
          sleepUnlessStopping(std::min(stall, kMaxStallMs));
        }
        break;
      case Misbehaviour::EndlessBody:
        streamEndlessly(channel);
        break;
      case Misbehaviour::TrickleBody:
        trickle(channel, std::min(stall, kMaxStallMs) / kTrickleMs);
        break;
      case Misbehaviour::None:
        break;
    }
  }

  void streamEndlessly(Channel& channel) {
    if (!channel.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    std::string chunk(kEndlessChunkBytes, 'x');
    std::string framed = "10000\r\n" + chunk + "\r\n";
    for (std::size_t sent = 0; sent < kMaxEndlessBytes && !stopping.load();
         sent += kEndlessChunkBytes) {
      if (!channel.write(framed)) return;
    }
  }

  void trickle(Channel& channel, long bytes) {
    if (!channel.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                       std::to_string(bytes) + "\r\n\r\n")) {
      return;
    }
    for (long i = 0; i < bytes && !stopping.load(); ++i) {
      sleepUnlessStopping(kTrickleMs);
      if (!channel.write("t")) return;
    }
  }

  void sleepUnlessStopping(long ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
  }

  // Bounded: every wait of the workers polls `stopping`, and shutting the sockets down wakes
  // any blocking TLS read or write at once, even with a client still connected.
  void stop() {
    stopping.store(true);
    if (acceptor.joinable()) acceptor.join();
    std::list<Worker> remaining;
    {
      std::lock_guard lock(workersMutex);
      for (Worker& w : workers) {
        if (w.fd >= 0) ::shutdown(w.fd, SHUT_RDWR);
      }
      remaining.splice(remaining.end(), workers);
    }
    for (Worker& w : remaining) w.thread.join();
  }
};

FakeServer::FakeServer(Certificate cert, ServerTls tls) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = makeContext(cert, tls);
  impl_->listener.emplace(listenOnLoopback(impl_->port));
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

FakeServer::~FakeServer() {
  impl_->stop();
}

void FakeServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{method, path}] = std::move(handler);
}

void FakeServer::onAny(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->any = std::move(handler);
}

void FakeServer::misbehave(Misbehaviour m, long stallMs) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode = m;
  impl_->stallMs = stallMs;
}

void FakeServer::closeIdleConnections(long ms) {
  impl_->idleCloseMs.store(ms);
}

int FakeServer::port() const {
  return impl_->port;
}

std::string FakeServer::baseUrl() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

std::size_t FakeServer::connectionCount() const {
  return impl_->connections.load();
}

}  // namespace ov::fakes
