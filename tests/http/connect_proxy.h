// A minimal HTTP CONNECT proxy on 127.0.0.1 for tests: it counts the tunnels it opens and relays
// bytes both ways. It tunnels to 127.0.0.1 only, whatever host the client names.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>

namespace ov::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::size_t connectCount() const { return connects_.load(); }

 private:
  void acceptLoop();
  void tunnel(int client);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connects_{0};
  std::mutex mutex_;
  std::list<std::thread> tunnels_;
  std::thread acceptor_;
};

}  // namespace ov::testing
