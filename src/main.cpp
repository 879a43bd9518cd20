// ov-cli: one JSON command in, exactly one line out, exit status 0.
#include <csignal>
#include <string>
#include <vector>

#include "cli/run.h"
#include "utils/json_result.h"

// On Windows the command line arrives as UTF-16 and must be turned into UTF-8 (wmain), and
// stdout must be put into binary mode so that "\n" is not written as CR LF.
int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A reader that went away must not turn the run into a death by signal: the write then just
  // fails and the run still ends with status 0.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<std::string> args;
  try {
    args.assign(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  } catch (...) {
    args.clear();
  }
  const auto ctx = ov::services::RunContext::production();
  ov::utils::writeStdout(ov::cli::run(args, ctx));
  return 0;
}
