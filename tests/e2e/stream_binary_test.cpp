// The built ov-cli as a worker process: each answer arrives before the next line is sent, a line
// far over the payload limit is refused without being held, and the worker ends at the end of
// its input or at SIGTERM, always with status 0 and nothing on stderr.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// ov-cli with pipes on all three standard streams. Every wait is bounded; a process still
// running at the end is killed.
class Worker {
 public:
  explicit Worker(std::vector<std::string> args = {"--stream"}) {
    // A worker that ended early must fail the test, not end the test program by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : {in[1], out[0], err[0]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> storage = {OV_CLI_BINARY};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, OV_CLI_BINARY, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Worker() {
    closeInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }

  bool started() const { return pid_ > 0; }

  // Bytes waiting unread in the worker's standard output.
  int unreadOutput() const {
    int n = 0;
    return ioctl(out_, FIONREAD, &n) == 0 ? n : -1;
  }

  // Whether the process exits within `limit`, its output left unread; its status when it does.
  bool exitsWithin(std::chrono::milliseconds limit, int& status) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  pid_t pid() const { return pid_; }

  // Writes all of `bytes` (the worker reads as it goes).
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(in_, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // The next line of standard output, line feed included; what came so far when none completes
  // within `seconds`.
  std::string readLine(int seconds = 10) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (pending_.find('\n') == std::string::npos && Clock::now() < deadline) {
      if (!readSome(out_, pending_)) break;
    }
    const auto end = pending_.find('\n');
    const std::size_t take = end == std::string::npos ? pending_.size() : end + 1;
    std::string line = pending_.substr(0, take);
    pending_.erase(0, take);
    return line;
  }

  struct Ending {
    bool exited = false;
    int status = -1;
    std::string out;  // what was not read as lines before
    std::string err;
    long peakRssKiB = 0;
  };
  // Waits (bounded) for the end of both output streams and of the process.
  Ending finish(int seconds = 30) {
    Ending ending;
    ending.out = std::move(pending_);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && Clock::now() < deadline) {
      if (outOpen) outOpen = readSome(out_, ending.out);
      if (errOpen) errOpen = readSome(err_, ending.err);
    }
    if (outOpen || errOpen) kill(pid_, SIGKILL);
    int status = 0;
    rusage usage{};
    if (wait4(pid_, &status, 0, &usage) == pid_) {
      ending.exited = WIFEXITED(status);
      ending.status = ending.exited ? WEXITSTATUS(status) : -1;
      ending.peakRssKiB = usage.ru_maxrss;
    }
    pid_ = -1;
    return ending;
  }

 private:
  // Appends what one read gives after waiting at most 100 ms; false at the end of the stream.
  static bool readSome(int fd, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) return true;
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
};

TEST(StreamBinary, EachAnswerArrivesBeforeTheNextLineIsSent) {
  Worker worker;
  ASSERT_TRUE(worker.started());
  const std::vector<std::pair<std::string, std::string>> exchanges = {
      {"null\n", "Unknown service: \n"},
      {"{\"service\":\"x\"}\n", "Unknown service: x\n"},
      {"{\"service\":\n", "Error parsing JSON argument: "},
      {"{\"service\":\"gmail\",\"action\":\"sendMail\"}\n", "Unknown action: sendMail\n"},
  };
  for (const auto& [line, answer] : exchanges) {
    ASSERT_TRUE(worker.send(line));
    const std::string got = worker.readLine();
    EXPECT_EQ(got.rfind(answer, 0), 0u) << got;
    EXPECT_EQ(got.back(), '\n');
  }
  // The last line needs no line feed: the end of input ends it.
  ASSERT_TRUE(worker.send("{\"service\":\"y\"}"));
  worker.closeInput();
  const auto ending = worker.finish();
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.out, "Unknown service: y\n");
  EXPECT_EQ(ending.err, "");
}

TEST(StreamBinary, ALineOverThePayloadLimitIsRefusedWithoutBeingHeld) {
  Worker worker;
  ASSERT_TRUE(worker.started());
  // Twice the limit: the worker holds at most the limit of it before it knows.
  const std::string chunk(1 << 20, 'a');
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(worker.send(chunk));
  ASSERT_TRUE(worker.send("a\nnull\n"));
  worker.closeInput();
  const auto ending = worker.finish(120);
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.out,
            "Error reading payload file: read standard input: line larger than the limit of "
            "256 MiB\nUnknown service: \n");
  EXPECT_EQ(ending.err, "");
  // Holding the line whole would take 512 MiB at least.
  EXPECT_LT(ending.peakRssKiB, 448 * 1024);
}

TEST(StreamBinary, SigtermWhileWaitingEndsTheWorker) {
  Worker worker;
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.send("null\n"));
  ASSERT_EQ(worker.readLine(), "Unknown service: \n");
  ASSERT_EQ(kill(worker.pid(), SIGTERM), 0);
  // The input stays open: the signal alone ends the worker.
  const auto ending = worker.finish(10);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.out, "");
  EXPECT_EQ(ending.err, "");
}

TEST(StreamBinary, SigtermDuringACommandEndsItWithItsFailureLineAndThenTheWorker) {
  // A key file that never comes: a FIFO that the test opens for writing and never writes to.
  ov::testing::TempDir dir;
  const std::string fifo = (dir.path() / "key.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Worker worker;
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.send(
      "{\"service\":\"gcalendar\",\"action\":\"getEvent\",\"data\":{\"jsonPrivateKeyPath\":" +
      ov::testing::jsonString(fifo) + ",\"eventID\":\"e\"}}\n"));
  // Only once the worker has the FIFO open for reading does a non-blocking writer get in.
  int writer = -1;
  const auto until = Clock::now() + std::chrono::seconds(20);
  while ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
         Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(writer, 0) << "the worker never reached the key file";
  ASSERT_EQ(kill(worker.pid(), SIGTERM), 0);
  const std::string line = worker.readLine();
  EXPECT_EQ(line.rfind("{\"success\":false,\"message\":", 0), 0u) << line;
  EXPECT_NE(line.find("interrupted by SIGTERM\"}\n"), std::string::npos) << line;
  // The input stays open: the signal ends the worker once the command's line is out.
  const auto ending = worker.finish(10);
  close(writer);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.out, "");
  EXPECT_EQ(ending.err, "");
}

// A reader that stopped reading but keeps the pipe open: the worker, stuck with a line it cannot
// write, still ends within a second of the signal, and the rest of that line is dropped.
TEST(StreamBinary, ASignalEndsAWorkerWhoseOutputNobodyReads) {
  const std::vector<std::vector<std::string>> modes = {{"--stream"},
                                                       {"--stream", "--parallel", "4"}};
  for (const auto& [signal, mode] : {std::pair{SIGTERM, modes[0]}, std::pair{SIGINT, modes[0]},
                                     std::pair{SIGHUP, modes[0]}, std::pair{SIGTERM, modes[1]}}) {
    SCOPED_TRACE(std::string(strsignal(signal)) + " " + mode.back());
    Worker worker(mode);
    ASSERT_TRUE(worker.started());
    // Its answer echoes the name: far more than a pipe holds.
    const std::string name(256 << 10, 'n');
    ASSERT_TRUE(worker.send("{\"service\":\"" + name + "\"}\n"));
    const auto until = Clock::now() + std::chrono::seconds(20);
    int unread = 0;
    while ((unread = worker.unreadOutput()) < 4096 && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(unread, 4096) << "the worker never wrote";
    // Long enough for the worker to wait on the full pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(kill(worker.pid(), signal), 0);

    int status = 0;
    ASSERT_TRUE(worker.exitsWithin(std::chrono::milliseconds(1000), status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string partial = worker.readLine(2);
    EXPECT_EQ(partial.rfind("Unknown service: nnn", 0), 0u);
    EXPECT_LT(partial.size(), name.size());
  }
}

// Commands waiting on key files that never come, side by side: SIGTERM ends each with its
// failure line, in input order, then the worker.
TEST(StreamBinary, InParallelSigtermEndsEveryCommandUnderWayInInputOrder) {
  ov::testing::TempDir dir;
  Worker worker({"--stream", "--parallel", "4"});
  ASSERT_TRUE(worker.started());
  std::vector<int> writers;
  for (const std::string event : {"e0", "e1", "e2"}) {
    const std::string fifo = (dir.path() / (event + ".fifo")).string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(worker.send(
        "{\"service\":\"gcalendar\",\"action\":\"getEvent\",\"data\":{\"jsonPrivateKeyPath\":" +
        ov::testing::jsonString(fifo) + ",\"eventID\":\"" + event + "\"}}\n"));
    int writer = -1;
    const auto until = Clock::now() + std::chrono::seconds(20);
    while ((writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(writer, 0) << "the worker never reached " << fifo;
    writers.push_back(writer);
  }
  // The three wait at once; the fourth line has its answer first in no case.
  ASSERT_TRUE(worker.send("null\n"));
  ASSERT_EQ(kill(worker.pid(), SIGTERM), 0);
  const auto ending = worker.finish(10);
  for (const int writer : writers) close(writer);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.err, "");
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = ending.out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(ending.out.substr(start, end - start + 1));
  }
  ASSERT_GE(lines.size(), 3u) << ending.out;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].rfind("{\"success\":false,\"message\":", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find("e" + std::to_string(i) + ".fifo"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("interrupted by SIGTERM\"}\n"), std::string::npos) << lines[i];
  }
  // The line read before the signal is answered too, after them.
  if (lines.size() == 4) {
    EXPECT_EQ(lines[3], "Unknown service: \n");
  }
}

TEST(StreamBinary, InParallelTheEndOfInputEndsTheWorkerAfterEveryAnswer) {
  Worker worker({"--stream", "--parallel", "3"});
  ASSERT_TRUE(worker.started());
  ASSERT_TRUE(worker.send("null\n{\"service\":\"x\"}\n{\"service\":\"gmail\",\"action\":\"y\"}"));
  worker.closeInput();
  const auto ending = worker.finish();
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 0);
  EXPECT_EQ(ending.out, "Unknown service: \nUnknown service: x\nUnknown action: y\n");
  EXPECT_EQ(ending.err, "");
}

TEST(StreamBinary, TheOptionWithArgumentsPrintsTheUsage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--stream", "null"},
                                               {"--stream", "--payload-file", "x"},
                                               {"--stream", "--parallel", "0"},
                                               {"--stream", "--parallel", "65"}}) {
    Worker worker(args);
    ASSERT_TRUE(worker.started());
    worker.closeInput();
    const auto ending = worker.finish();
    EXPECT_EQ(ending.status, 0);
    EXPECT_EQ(ending.out,
              "Usage: ov-cli '{\"service\":\"gmail\", \"action\":\"send\", \"data\":{...}}'\n"
              "   or: ov-cli --payload-file <path>\n");
    EXPECT_EQ(ending.err, "");
  }
}

}  // namespace
