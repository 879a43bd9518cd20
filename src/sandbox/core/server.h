// The sandbox's listener: an HTTPS proxy (CONNECT) for the service hosts that ends TLS with its
// own certificates, TLS straight to its own address for the MCP endpoint, and a plain status
// page. Usable in-process: start it on port 0 with the services, read port(), stop it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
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
  // Connections served at once. A new one beyond them takes the place of the one that has
  // waited longest without a whole request head (idle, or sending one slowly); only when every
  // connection is busy with a request is the new one closed.
  std::size_t maxConnections = 256;
  // A connection that sends nothing for this long is closed (between requests and within one).
  std::chrono::milliseconds idleTimeout{60000};
  // A request head (or a TLS handshake) not complete this long after its first byte: closed,
  // however steadily its bytes trickle in.
  std::chrono::milliseconds headTimeout{20000};
  // The CA to use; made or loaded from <stateDir>/ca when null.
  std::shared_ptr<CertificateAuthority> ca;
  // Builds the services anew from the state folder, after a reset or a fixture loaded through
  // the control routes; when null those routes answer 500.
  std::function<Result<std::vector<std::unique_ptr<Service>>>()> rebuild;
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
  // Connections whose threads have not ended yet.
  std::size_t openConnections() const;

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
  // What a connection is doing, for admission and the head deadline.
  enum class Phase {
    Idle,     // waiting for the first byte of a request
    Head,     // reading a request head or a TLS handshake
    Busy,     // reading a body, being answered, or held by a stall
    Closing,  // shut down by the server, its thread ending
  };
  struct Slot {
    Phase phase = Phase::Idle;
    std::chrono::steady_clock::time_point since;
  };
  bool registerFd(int fd);
  void unregisterFd(int fd);
  void setPhase(int fd, Phase phase);
  // Shuts down heads past their deadline; under workersMutex_.
  void enforceHeadDeadline();
  // The control routes (/control/...) of the plain address.
  Response control(const Request& request);
  Response controlState(const json::Value& body);
  Response controlRequests(const Request& request);
  // Empties the state folder (reset) or copies a fixture into it, then builds the services
  // again. Takes the services lock exclusively: no request is inside a service meanwhile.
  Result<std::size_t> renewState(const std::filesystem::path* fixture);

  ServerOptions options_;
  // Held shared by every request that enters a service and by the status page, exclusively
  // while the services are built anew.
  mutable std::shared_mutex servicesMutex_;
  // Shared: a request keeps the service that admitted it until its answer is sent, as what
  // the admission holds may belong to that service.
  std::vector<std::shared_ptr<Service>> services_;
  std::map<std::string, std::shared_ptr<Service>, std::less<>> byHost_;
  std::shared_ptr<CertificateAuthority> ca_;
  std::unique_ptr<RequestLog> log_;
  std::unique_ptr<FaultInjector> faults_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex workersMutex_;
  std::list<Worker> workers_;
  std::map<int, Slot> slots_;  // by socket, while its thread serves it
  std::size_t active_ = 0;     // slots not Closing
  std::mutex stopMutex_;
  bool stopped_ = false;
};

}  // namespace ov::sandbox
