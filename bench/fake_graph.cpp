// Graph's $batch endpoint as a process for whole-process timings: prints its port and answers
//   POST /v1.0/$batch   every GET sub-request with an event of about 1.3 KB, last one first
// and stops on SIGINT or SIGTERM. A request without the bearer token kBenchToken, or whose body
// is not a batch of GET requests, is refused, so a run whose request went wrong fails instead of
// looking fast.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "graph_batch_data.h"
#include "platform/json/reader.h"

namespace {

using ov::fakes::RecordedRequest;
using ov::fakes::Reply;

Reply answerBatch(const RecordedRequest& request) {
  if (request.header("Authorization") != std::string("Bearer ") + ov::bench::kBenchToken) {
    return Reply{401, R"({"error":{"code":"InvalidAuthenticationToken"}})", "application/json", {}};
  }
  auto body = ov::json::parse(request.body);
  const ov::json::Value* requests = body ? body->find("requests") : nullptr;
  if (requests == nullptr || !requests->isArray()) {
    return Reply{400, R"({"error":{"code":"BadRequest"}})", "application/json", {}};
  }
  std::vector<std::string> ids;
  for (const auto& r : requests->asArray()) {
    const ov::json::Value* url = r.find("url");
    const ov::json::Value* method = r.find("method");
    if (!url || !url->isString() || !method || !method->isString() || method->asString() != "GET") {
      return Reply{400, R"({"error":{"code":"BadRequest"}})", "application/json", {}};
    }
    const std::string& path = url->asString();
    ids.push_back(path.substr(path.rfind('/') + 1));
  }
  return Reply{200, ov::bench::graphBatchAnswer(ids), "application/json", {}};
}

}  // namespace

int main() {
  // Blocked before the server starts its threads, so that only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ov::fakes::FakeServer server;
  server.on("POST", "/v1.0/$batch", answerBatch);
  std::printf("%d\n", server.port());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  return 0;
}
