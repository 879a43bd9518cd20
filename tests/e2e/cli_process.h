// The built ov-cli as a child process of a test: standard input from /dev/null, both output
// streams gathered, every wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ov::testing {

struct Outcome {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

class CliProcess {
 public:
  // Starts the binary with `args`; started() says whether it runs.
  explicit CliProcess(const std::vector<std::string>& args);
  // Starts `program` (a copy of the binary) with `args`, exactly the environment `env` and the
  // working folder `cwd`.
  CliProcess(const std::string& program, const std::vector<std::string>& args,
             std::vector<std::string> env, const std::string& cwd);
  // A process still running is killed and reaped.
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Both streams read to their end, or until `deadline` (then the process is killed), and the
  // exit status.
  Outcome finish(std::chrono::steady_clock::time_point deadline);

 private:
  void start(const std::string& program, const std::vector<std::string>& args, char** envp,
             const char* cwd);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

}  // namespace ov::testing
