// ov-cli as the Graph timings run it: the shipped entry, except that the Graph v1.0 base and an
// added trusted CA come from the command line, so a whole run can be timed and measured against
// a local fake. The shipped binary keeps its compiled-in endpoints and reads nothing of this kind.
//   ov_cli_graph_bench <graph-v1.0-base> <extra-ca.pem> <ov-cli arguments...>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/json_result.h"
#include "cli/run.h"
#include "services/run_context.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <graph-v1.0-base> <extra-ca.pem> <ov-cli arguments...>\n",
                 argv[0]);
    return 2;
  }
  auto ctx = ov::services::RunContext::production();
  ctx.endpoints.graphBase = argv[1];
  ctx.trustSettings.extraCaFile = argv[2];
  const std::vector<std::string> args(argv + 3, argv + argc);
  ov::cli::writeStdout(ov::cli::run(args, ctx));
  return 0;
}
