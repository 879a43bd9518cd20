// ov-cli as the Graph timing runs it: the shipped entry, except that the Microsoft sign-in base,
// the Graph origin and an added trusted CA come from the command line, so a whole run can be
// timed against local fakes. The shipped binary keeps its compiled-in endpoints and reads nothing
// of this kind.
//   ov_cli_graph_bench <login-base> <graph-origin> <extra-ca.pem> <ov-cli arguments...>
// Graph's v1.0 base is <graph-origin>/v1.0 and its default scope <graph-origin>/.default.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/json_result.h"
#include "cli/run.h"
#include "services/run_context.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s <login-base> <graph-origin> <extra-ca.pem> <ov-cli arguments...>\n",
                 argv[0]);
    return 2;
  }
  auto ctx = ov::services::RunContext::production();
  ctx.endpoints.microsoftLoginBase = argv[1];
  ctx.endpoints.graphBase = std::string(argv[2]) + "/v1.0";
  ctx.endpoints.graphDefaultScope = std::string(argv[2]) + "/.default";
  ctx.trustSettings.extraCaFile = argv[3];
  const std::vector<std::string> args(argv + 4, argv + argc);
  ov::cli::writeStdout(ov::cli::run(args, ctx));
  return 0;
}
