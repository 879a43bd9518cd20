// A minimal HTTP CONNECT proxy on 127.0.0.1 for tests: it counts the tunnels it opens and relays
// bytes both ways. It tunnels to 127.0.0.1 only, whatever host the client names.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ov::testing {

class ConnectProxy {
 public:
  // With `resetAfterClientBytes` above 0 every tunnel is cut with a reset (on both sides) once
  // the client has sent that many bytes through it: a connection that breaks mid-upload.
  explicit ConnectProxy(std::size_t resetAfterClientBytes = 0);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::size_t connectCount() const { return connects_.load(); }

 private:
  void acceptLoop();
  void tunnel(int client);

  std::size_t resetAfterClientBytes_ = 0;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connects_{0};
  std::mutex mutex_;
  std::list<std::thread> tunnels_;
  std::thread acceptor_;
};

// Sets the proxy variables for one scope (HTTPS_PROXY to the given address, every other one
// unset) and puts the previous environment back afterwards.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& httpsProxy);
  ~ProxyEnvironment();
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ov::testing
