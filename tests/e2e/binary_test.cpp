// The built ov-cli run as a process: exit status 0, the expected line(s) on stdout, nothing on
// stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/cli_process.h"
#include "support/test_support.h"

// Runs the built ov-cli as a child process and checks what a caller can observe: exit status,
// stdout and stderr. Most cases go through runBinary, which returns one Outcome per run, and
// compare it whole with expectLine or check only a fixed prefix where the rest of the message
// varies. Failures are reported on stdout with status 0, so the text is what tells them apart. The
// last test spawns the binary by hand because it needs a stdout that nobody reads.
extern char** environ;

namespace {

using ov::testing::CliProcess;
using ov::testing::Outcome;

// Runs the binary with `args`, collecting both streams; gives up (and kills it) after 30 s.
Outcome runBinary(const std::vector<std::string>& args) {
  CliProcess process(args);
  return process.finish(std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

void expectLine(const Outcome& o, const std::string& line) {
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, line);
  EXPECT_EQ(o.err, "");
}

TEST(Binary, UsageIsTwoLines) {
  expectLine(runBinary({}),
             "Usage: ov-cli '{\"service\":\"gmail\", \"action\":\"send\", \"data\":{...}}'\n"
             "   or: ov-cli --payload-file <path>\n");
}

TEST(Binary, FrontEndFailureLines) {
  expectLine(runBinary({"--payload-file"}), "Error: --payload-file requires a path argument\n");
  // Valid JSON that is not an object counts as having no service, hence the empty name after the
  // colon.
  expectLine(runBinary({"null"}), "Unknown service: \n");
  expectLine(runBinary({"{\"service\":\"x\"}"}), "Unknown service: x\n");
  expectLine(runBinary({"{\"service\":\"gmail\",\"action\":\"sendMail\"}"}),
             "Unknown action: sendMail\n");

  const auto parse = runBinary({"{\"service\":1}"});
  EXPECT_EQ(parse.status, 0);
  EXPECT_EQ(parse.out.rfind("Error parsing JSON argument: ", 0), 0u);
  // The first newline is also the last character, so the message is a single terminated line
  // whatever detail follows the prefix.
  EXPECT_EQ(parse.out.find('\n'), parse.out.size() - 1);
  EXPECT_EQ(parse.err, "");

  const auto missing = runBinary({"--payload-file", "/nonexistent/ov.json"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out.rfind("Error reading payload file: ", 0), 0u);
  EXPECT_EQ(missing.err, "");
}

TEST(Binary, InvalidUtf8IsEchoedWithCredentialsMasked) {
  // The 0xFF byte must come back unchanged while the apiKey value is masked, so masking has to
  // work on text that is not valid UTF-8.
  expectLine(runBinary({"{\"data\":{\"apiKey\":\"sk-live\",\"t\":\"\xFF\"}}"}),
             "The input is not valid UTF-8 encoded text: "
             "{\"data\":{\"apiKey\":\"[REDACTED]\",\"t\":\"\xFF\"}}\n");
}

TEST(Binary, PayloadFileReachesTheOperation) {
  // An array as data makes the operation itself refuse, which shows the file was read, parsed and
  // dispatched.
  const ov::testing::TempFile payload(
      "{\"service\":\"gcalendar\",\"action\":\"getEvent\","
      "\"data\":[1]}");
  expectLine(runBinary({"--payload-file", payload.path()}),
             "{\"success\":false,\"message\":\"Invalid event data format\"}\n");
}

TEST(Binary, HostileInputEndsInOneLine) {
  // One argument may hold at most 128 KiB on Linux; a payload file has no such limit.
  const auto deep = runBinary({std::string(100000, '[')});
  EXPECT_EQ(deep.status, 0);
  EXPECT_EQ(deep.out.rfind("Error parsing JSON argument: ", 0), 0u);
  EXPECT_EQ(deep.err, "");

  const ov::testing::TempFile deepPayload("{\"data\":" + std::string(1000000, '['));
  const auto deepFile = runBinary({"--payload-file", deepPayload.path()});
  EXPECT_EQ(deepFile.status, 0);
  EXPECT_EQ(deepFile.out.rfind("Error parsing JSON argument: ", 0), 0u);
  EXPECT_EQ(deepFile.out.find('\n'), deepFile.out.size() - 1);
  EXPECT_EQ(deepFile.err, "");

  // The explicit length covers all five bytes; the control byte at the start makes this a parse
  // error, not the UTF-8 message.
  const auto binary = runBinary({std::string("\x01\x02\x80{\"", 5)});
  EXPECT_EQ(binary.status, 0);
  EXPECT_EQ(binary.out.rfind("Error parsing JSON argument: ", 0), 0u);
  EXPECT_EQ(binary.err, "");
}

TEST(Binary, AClosedOutputIsNotACrash) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closed before the spawn so the child cannot inherit a read end, which would let its write
  // succeed.
  close(fds[0]);  // nobody will ever read the line
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = OV_CLI_BINARY;
  std::string arg = "null";
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, OV_CLI_BINARY, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Writing to a pipe without readers raises SIGPIPE, which kills a process by default; the child
  // must survive it and still exit with 0.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
