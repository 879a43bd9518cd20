// The built ov-cli stuck on something that never comes (a FIFO nobody writes to, a token
// endpoint that never answers) and sent SIGTERM: it still prints exactly one line, naming the
// signal, and exits with status 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/cli_process.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

using ov::testing::CliProcess;
using ov::testing::Outcome;

// Starts the binary with `args`, waits (at most 20 s) until `stuck()` says it is waiting, sends
// it SIGTERM and collects what it prints (at most 20 s more; then it is killed).
Outcome runAndTerminate(const std::vector<std::string>& args, const std::function<bool()>& stuck) {
  CliProcess process(args);
  if (!process.started()) return {};
  const auto waitUntil = Clock::now() + std::chrono::seconds(20);
  bool waiting = false;
  while (!(waiting = stuck()) && Clock::now() < waitUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(waiting) << "the run never reached its wait";
  ::kill(process.pid(), SIGTERM);
  return process.finish(Clock::now() + std::chrono::seconds(20));
}

// A FIFO that the test opens for writing (so that the reader is known to be there) and never
// writes to.
class SilentFifo {
 public:
  SilentFifo() : path_((dir_.path() / "fifo").string()) { ::mkfifo(path_.c_str(), 0600); }
  ~SilentFifo() {
    if (writer_ >= 0) ::close(writer_);
  }
  const std::string& path() const { return path_; }
  // True once a reader has the FIFO open: only then does a non-blocking open for writing work.
  bool readerWaits() {
    if (writer_ < 0) writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer_ >= 0;
  }

 private:
  ov::testing::TempDir dir_;
  std::string path_;
  int writer_ = -1;
};

// A token endpoint that takes the connection and never says a word.
class SilentEndpoint {
 public:
  SilentEndpoint() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentEndpoint() {
    if (accepted_ >= 0) ::close(accepted_);
    ::close(listener_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/token"; }
  bool connected() {
    if (accepted_ < 0) accepted_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted_ >= 0;
  }

 private:
  int listener_ = -1;
  int accepted_ = -1;
  int port_ = 0;
};

void expectOneLine(const Outcome& o, const std::string& start, const std::string& end) {
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.rfind(start, 0), 0u) << o.out;
  ASSERT_GE(o.out.size(), end.size()) << o.out;
  EXPECT_EQ(o.out.substr(o.out.size() - end.size()), end) << o.out;
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
}

TEST(Interrupted, PayloadFileThatNeverComes) {
  SilentFifo fifo;
  const Outcome o =
      runAndTerminate({"--payload-file", fifo.path()}, [&] { return fifo.readerWaits(); });
  expectOneLine(o, "Error reading payload file: read " + fifo.path() + ": interrupted by SIGTERM",
                "\n");
}

TEST(Interrupted, KeyFileThatNeverComes) {
  SilentFifo fifo;
  const std::string command =
      "{\"service\":\"gcalendar\",\"action\":\"getEvent\",\"data\":{\"jsonPrivateKeyPath\":" +
      ov::testing::jsonString(fifo.path()) + ",\"eventID\":\"e\"}}";
  const Outcome o = runAndTerminate({command}, [&] { return fifo.readerWaits(); });
  expectOneLine(o, "{\"success\":false,\"message\":", ": interrupted by SIGTERM\"}\n");
}

TEST(Interrupted, TokenEndpointThatNeverAnswers) {
  SilentEndpoint endpoint;
  ov::testing::TempDir dir;
  const std::string keyFile =
      dir.write("key.json", ov::testing::serviceAccountKeyFile(endpoint.url()));
  const std::string command =
      "{\"service\":\"gcalendar\",\"action\":\"getEvent\",\"data\":{\"jsonPrivateKeyPath\":" +
      ov::testing::jsonString(keyFile) + ",\"eventID\":\"e\"}}";
  const Outcome o = runAndTerminate({command}, [&] { return endpoint.connected(); });
  expectOneLine(o, "{\"success\":false,\"message\":", ": interrupted by SIGTERM\"}\n");
}

}  // namespace
