// The fake HTTPS server as a process for whole-process timings: prints its port, answers
// GET / with a small JSON body, and stops on SIGINT or SIGTERM.

#include <cstdio>

#include "fake_process.h"
#include "fakes/fake_server.h"

int main() {
  const ov::bench::FakeProcess process;  // before the server starts its threads

  ov::fakes::FakeServer server;
  server.on("GET", "/", [](const ov::fakes::RecordedRequest&) {
    return ov::fakes::Reply{200, "{\"ok\":true}\n", "application/json", {}};
  });
  return process.serve({&server});
}
