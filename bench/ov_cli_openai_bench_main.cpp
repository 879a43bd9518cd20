// ov-cli as the assistant timing runs it: the shipped entry, except that the OpenAI API base and
// an added trusted CA come from the command line, so a whole run can be timed against local
// fakes (the MCP endpoint is named by the payload's "mcpUrl", as in any run). The shipped binary
// keeps its compiled-in endpoints and reads nothing of this kind.
//   ov_cli_openai_bench <openai-base> <extra-ca.pem> <ov-cli arguments...>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/json_result.h"
#include "cli/run.h"
#include "services/run_context.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <openai-base> <extra-ca.pem> <ov-cli arguments...>\n", argv[0]);
    return 2;
  }
  auto ctx = ov::services::RunContext::production();
  ctx.endpoints.openAIBase = argv[1];
  ctx.trustSettings.extraCaFile = argv[2];
  const std::vector<std::string> args(argv + 3, argv + argc);
  ov::cli::writeStdout(ov::cli::run(args, ctx));
  return 0;
}
