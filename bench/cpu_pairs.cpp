// The CPU time of whole short runs, compared fairly on a shared machine: the commands run one
// after the other, once each, round after round, so that a busy moment of the machine falls on
// all of them alike instead of on one block of runs. Each run's CPU time (user plus system, as
// the kernel accounts it to the child, which waiting for a processor does not inflate) comes from
// wait4. Standard output and standard error of the runs go to /dev/null.
//   cpu_pairs <rounds> <command> [argument...] [-- <command> [argument...]]...
// Prints, per command, the median and the fastest CPU time of its runs in milliseconds, then,
// for each command after the first, the median over the rounds of the first command's time
// divided by its time in the same round.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One run of the command; its CPU time in milliseconds, or a negative value when it could not
// be started or did not end with status 0.
double cpuOfOneRun(const std::vector<char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) {
    std::fprintf(stderr, "cpu_pairs: cannot start %s: %s\n", argv[0], std::strerror(started));
    return -1;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "cpu_pairs: %s did not end with status 0\n", argv[0]);
    return -1;
  }
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cpu_pairs <rounds> <command> [argument...] [-- <command>...]\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<std::vector<char*>> commands(1);
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      commands.emplace_back();
    } else {
      commands.back().push_back(argv[i]);
    }
  }
  for (auto& command : commands) {
    if (command.empty()) {
      std::fprintf(stderr, "cpu_pairs: an empty command\n");
      return 2;
    }
    command.push_back(nullptr);
  }
  if (rounds < 1) {
    std::fprintf(stderr, "cpu_pairs: rounds must be at least 1\n");
    return 2;
  }

  std::vector<std::vector<double>> cpu(commands.size());
  std::vector<std::vector<double>> ratio(commands.size());
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> times;
    for (const auto& command : commands) {
      const double ms = cpuOfOneRun(command);
      if (ms < 0) return 1;
      times.push_back(ms);
    }
    for (std::size_t c = 0; c < commands.size(); ++c) {
      cpu[c].push_back(times[c]);
      if (times[c] > 0) ratio[c].push_back(times[0] / times[c]);
    }
  }
  for (std::size_t c = 0; c < commands.size(); ++c) {
    std::printf("%s: median %.3f ms, fastest %.3f ms CPU", commands[c][0], median(cpu[c]),
                *std::min_element(cpu[c].begin(), cpu[c].end()));
    if (c > 0 && !ratio[c].empty()) {
      std::printf("; %s / this, median of the rounds = %.3f", commands[0][0], median(ratio[c]));
    }
    std::printf(" (%d rounds)\n", rounds);
  }
  return 0;
}
