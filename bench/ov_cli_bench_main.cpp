// ov-cli as the benchmarks run it: the shipped entry, except that the Google APIs base and an
// added trusted CA come from the command line, so a whole run can be timed against local fakes.
// The shipped binary keeps its compiled-in endpoints and reads nothing of this kind.
//   ov_cli_bench <google-apis-base> <extra-ca.pem> <ov-cli arguments...>
// With "--stream" as the ov-cli arguments it is the worker, reading commands from stdin.
// The Gmail API base is the same server (<google-apis-base>/); the token endpoint is the key
// file's "token_uri", as in any run.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/json_result.h"
#include "cli/run.h"
#include "cli/stream.h"
#include "services/run_context.h"

namespace {

ov::services::RunContext benchContext(const char* googleApisBase, const char* extraCaFile) {
  auto ctx = ov::services::RunContext::production();
  ctx.endpoints.googleApisBase = googleApisBase;
  ctx.endpoints.gmailBase = std::string(googleApisBase) + "/";
  ctx.trustSettings.extraCaFile = extraCaFile;
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <google-apis-base> <extra-ca.pem> <ov-cli arguments...>\n",
                 argv[0]);
    return 2;
  }
  const std::vector<std::string> args(argv + 3, argv + argc);
  const auto ctx = benchContext(argv[1], argv[2]);
  if (ov::cli::isStreamMode(args)) {
    ov::cli::serveStandardStreams(ctx);
    return 0;
  }
  ov::cli::writeStdout(ov::cli::run(args, ctx));
  return 0;
}
