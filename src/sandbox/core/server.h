// The sandbox's listener: an HTTPS proxy (CONNECT) for the service hosts that ends TLS with its
// own certificates, TLS straight to its own address for the MCP endpoint, and a plain status
// page. Usable in-process: start it on port 0 with the services, read port(), stop it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"
#include "sandbox/core/certificates.h"
#include "sandbox/core/faults.h"
#include "sandbox/core/http_parser.h"
#include "sandbox/core/request_log.h"
#include "sandbox/core/service.h"

namespace ov::sandbox {

struct ServerOptions {
  std::filesystem::path stateDir;  // requests.jsonl goes here, and the CA under ca/
  std::uint16_t port = 0;          // 0: a free port, see Server::port()
  FaultOptions faults;
  ParseLimits limits;
  std::size_t maxConnections = 256;
  // A connection that sends nothing for this long is closed (between requests and within one).
  std::chrono::milliseconds idleTimeout{60000};
  // The CA to use; made or loaded from <stateDir>/ca when null.
  std::shared_ptr<CertificateAuthority> ca;
};

class Server {
 public:
  // Binds 127.0.0.1:port and starts serving on threads of its own.
  static Result<std::unique_ptr<Server>> start(std::vector<std::unique_ptr<Service>> services,
                                               ServerOptions options);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener, wakes every connection (stalled and delayed ones too) and waits for
  // their threads. Safe to call more than once.
  void stop();

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& caFile() const { return ca_->certificateFile(); }
  std::vector<LogEntry> latestRequests() const { return log_->latest(); }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  class Connection;

  Server() = default;
  void acceptLoop();
  void reapWorkers(bool all);
  void serve(int fd);
  bool registerFd(int fd);
  void unregisterFd(int fd);

  ServerOptions options_;
  std::vector<std::unique_ptr<Service>> services_;
  std::map<std::string, Service*, std::less<>> byHost_;
  std::shared_ptr<CertificateAuthority> ca_;
  std::unique_ptr<RequestLog> log_;
  std::unique_ptr<FaultInjector> faults_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex workersMutex_;
  std::list<Worker> workers_;
  std::set<int> openFds_;
  std::size_t active_ = 0;
  std::mutex stopMutex_;
  bool stopped_ = false;
};

}  // namespace ov::sandbox
