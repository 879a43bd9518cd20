// ov-cli: one JSON command in, exactly one line out, exit status 0.
#include <csignal>
#include <string>
#include <vector>

#include "cli/json_result.h"
#include "cli/run.h"
#include "cli/stream.h"
#include "platform/process/interrupt.h"

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A reader that went away must not turn the run into a death by signal: the write then just
  // fails and the run still ends with status 0.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // SIGTERM, SIGINT and SIGHUP end the run through the operation's own failure, so the product
  // still reads one line telling what was abandoned.
  ov::process::installInterruptHandlers();
  std::vector<std::string> args;
  try {
    args.assign(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  } catch (...) {
    args.clear();
  }
  const auto ctx = ov::services::RunContext::production();
  if (const auto options = ov::cli::streamOptions(args)) {
    ov::cli::serveStandardStreams(ctx, *options);
    return 0;
  }
  ov::cli::writeStdout(ov::cli::run(args, ctx));
  return 0;
}
