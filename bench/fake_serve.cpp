// The fake HTTPS server as a process for whole-process timings: prints its port, answers
// GET / with a small JSON body, and stops on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "fakes/fake_server.h"

int main() {
  // Blocked before the server starts its threads, so that only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ov::fakes::FakeServer server;
  server.on("GET", "/", [](const ov::fakes::RecordedRequest&) {
    return ov::fakes::Reply{200, "{\"ok\":true}\n", "application/json", {}};
  });
  std::printf("%d\n", server.port());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
}
