/*
 * Accepts CONNECT requests on a loopback port and relays bytes between each client and the local
 * port it named. One thread accepts, and each client gets a thread that reads the head, connects
 * upstream, answers 200 or 502 and then relays. All of them wait in short polls and watch one stop
 * flag, which lets the destructor join them. A second class swaps the process's proxy variables
 * for the length of a scope.
 */
#include "http/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ov::testing {
namespace {

// The longest a waiting thread takes to notice the stop flag.
constexpr int kPollMs = 20;

int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address asks for port 0, so the kernel picks a free one and getsockname() reads it back.
  // This lets several proxies run side by side.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("connect proxy: cannot listen on 127.0.0.1");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int connectToLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The request head up to the empty line; empty when the client gives up or the proxy stops.
std::string readHead(int fd, const std::atomic<bool>& stopping) {
  std::string head;
  while (!stopping.load() && head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    char c;  // one byte at a time: nothing after the head may be swallowed
    if (::recv(fd, &c, 1, 0) != 1) return {};
    head += c;
  }
  return head.find("\r\n\r\n") == std::string::npos ? std::string() : head;
}

// "CONNECT 127.0.0.1:443 HTTP/1.1" -> 443; -1 when not a CONNECT.
int targetPort(const std::string& head) {
  if (head.rfind("CONNECT ", 0) != 0) return -1;
  auto colon = head.find(':');
  // The search starts at 8, just past "CONNECT ". In the example above the colon is at 17 and the
  // space at 21, so the three characters from 18 give 443.
  auto space = head.find(' ', 8);
  if (colon == std::string::npos || space == std::string::npos || colon > space) return -1;
  try {
    return std::stoi(head.substr(colon + 1, space - colon - 1));
  } catch (...) {
    return -1;
  }
}

// Makes the coming close() abortive: the peer sees a reset instead of an orderly end.
void resetOnClose(int fd) {
  // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Relays until either side ends; `a` is the client. With `resetAfter` above 0 both sockets are
// set to reset once that many client bytes have passed (the caller closes them).
void relay(int a, int b, const std::atomic<bool>& stopping, std::size_t resetAfter) {
  char buffer[16384];
  std::size_t fromClient = 0;
  while (!stopping.load()) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, kPollMs) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      int from = i == 0 ? a : b;
      int to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0 || !sendAll(to, buffer, static_cast<std::size_t>(n))) return;
      // Counted after forwarding, so the chunk that crosses the limit is still passed on. With a
      // limit of 20000, a first read of 16384 bytes continues and the next 3616 trigger the reset.
      if (i == 0) fromClient += static_cast<std::size_t>(n);
      if (resetAfter > 0 && fromClient >= resetAfter) {
        resetOnClose(a);
        resetOnClose(b);
        return;
      }
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy(std::size_t resetAfterClientBytes)
    : resetAfterClientBytes_(resetAfterClientBytes) {
  listenFd_ = listenOnLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The acceptor is joined first so that no tunnel can be added while the list is being joined. The
// listening socket is closed last because the acceptor polls it. Holding the mutex during the
// joins cannot block a tunnel, as tunnel() does not take it.
ConnectProxy::~ConnectProxy() {
  stopping_.store(true);
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (std::thread& t : tunnels_) t.join();
  ::close(listenFd_);
}

void ConnectProxy::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    tunnels_.emplace_back([this, client] { tunnel(client); });
  }
}

void ConnectProxy::tunnel(int client) {
  std::string head = readHead(client, stopping_);
  int port = targetPort(head);
  int upstream = port > 0 ? connectToLoopback(port) : -1;
  if (upstream < 0) {
    static constexpr char kRefused[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    sendAll(client, kRefused, sizeof kRefused - 1);
  } else {
    // Counted before the 200 goes out, so a client that has its tunnel already finds it in
    // connectCount(). Refused requests are not counted.
    connects_.fetch_add(1);
    static constexpr char kOpen[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (sendAll(client, kOpen, sizeof kOpen - 1))
      relay(client, upstream, stopping_, resetAfterClientBytes_);
    ::close(upstream);
  }
  ::close(client);
}

namespace {
constexpr const char* kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                           "all_proxy",   "NO_PROXY",    "no_proxy"};
}  // namespace

ProxyEnvironment::ProxyEnvironment(const std::string& httpsProxy) {
  for (const char* name : kProxyVariables) {
    const char* value = std::getenv(name);
    // The value is copied before unsetenv(), which may invalidate the pointer. A variable that was
    // not set is kept as nullopt, so it is later unset again rather than set to an empty string.
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    ::unsetenv(name);
  }
  ::setenv("HTTPS_PROXY", httpsProxy.c_str(), 1);
}

ProxyEnvironment::~ProxyEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace ov::testing
