// What every fake-server process of the whole-process timings does around its servers: block the
// stop signals before the servers start their threads (so that only the final wait sees them),
// print the servers' ports one per line for the script to read, and serve until SIGINT or
// SIGTERM.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <initializer_list>

#include "fakes/fake_server.h"

namespace ov::bench {

class FakeProcess {
 public:
  // Construct before any FakeServer.
  FakeProcess() {
    sigemptyset(&stopSignals_);
    sigaddset(&stopSignals_, SIGINT);
    sigaddset(&stopSignals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals_, nullptr);
  }

  // Prints the ports in the order given and returns when a stop signal arrives.
  int serve(std::initializer_list<const fakes::FakeServer*> servers) const {
    for (const auto* server : servers) std::printf("%d\n", server->port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals_, &signal);
    return 0;
  }

 private:
  sigset_t stopSignals_;
};

}  // namespace ov::bench
