// One fake HTTPS server for the timing of large error answers (bench/error_echo.sh): it hands out
// a token at POST /token and answers every other request with status 500 and a body of lines of
// plain text, as a failing proxy or application server might send: of the given size, or of
// 1 KiB when the path holds "/small" (the floor of the same run). Google's token endpoint and
// Calendar API, Graph and the MCP endpoint can all point at it. Prints its port and stops on
// SIGINT or SIGTERM.
//   fake_error_echo <body-bytes>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fake_process.h"
#include "fakes/fake_server.h"

namespace {

using ov::fakes::RecordedRequest;
using ov::fakes::Reply;

constexpr const char* kTokenAnswer =
    R"({"access_token":"bench-google-token","token_type":"Bearer","expires_in":3600})";

std::string errorBody(std::size_t bytes) {
  const std::string line = "upstream failure: the service is unavailable, try again later\n";
  std::string body;
  body.reserve(bytes);
  while (body.size() + line.size() <= bytes) body += line;
  body.append(bytes - body.size(), '.');
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <body-bytes>\n", argv[0]);
    return 2;
  }
  const ov::bench::FakeProcess process;  // before the server starts its threads
  const auto body =
      std::make_shared<const std::string>(errorBody(std::strtoull(argv[1], nullptr, 10)));
  const auto small = std::make_shared<const std::string>(errorBody(1024));

  ov::fakes::FakeServer server;
  server.onAny([body, small](const RecordedRequest& request) {
    if (request.method == "POST" && request.path == "/token") {
      return Reply{200, kTokenAnswer, "application/json", {}};
    }
    const bool floor = request.path.find("/small") != std::string::npos;
    return Reply{500, floor ? *small : *body, "text/plain", {}};
  });
  return process.serve({&server});
}
