// A FIFO as the file to read: its writer's bytes arrive whole, however late the writer comes, and
// a FIFO nobody writes to waits only until a signal asks the run to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/fs/file.h"
#include "platform/process/interrupt.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

class FifoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    sigaction(SIGTERM, nullptr, &saved_);
    ov::process::installInterruptHandlers();
    ov::process::clearInterrupt();
  }
  void TearDown() override {
    if (helper_.joinable()) helper_.join();
    sigaction(SIGTERM, &saved_, nullptr);
    ov::process::clearInterrupt();
  }

  ov::testing::TempDir dir_;
  const std::string path_ = (dir_.path() / "fifo").string();
  struct sigaction saved_ = {};
  std::thread helper_;
};

// "No writer yet" is not the end of the file: the reader waits for one, then takes everything
// it writes, in as many pieces as it comes.
TEST_F(FifoTest, ALateWritersBytesArriveWhole) {
  helper_ = std::thread([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string first = "{\"service\":";
    const std::string second(100'000, 'x');
    (void)!::write(fd, first.data(), first.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!::write(fd, second.data(), second.size());
    ::close(fd);
  });

  auto read = ov::fs::readFile(path_, 1 << 20);

  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(*read, "{\"service\":" + std::string(100'000, 'x'));
}

TEST_F(FifoTest, NobodyWritingWaitsUntilASignal) {
  helper_ = std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::kill(::getpid(), SIGTERM);
  });
  const auto started = Clock::now();

  auto read = ov::fs::readFile(path_, 1 << 20);

  EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "read " + path_ + ": interrupted by SIGTERM");
}

// A signal that came before the read: the file is not even opened.
TEST_F(FifoTest, ASignalBeforeTheReadEndsItAtOnce) {
  ::kill(::getpid(), SIGTERM);

  auto read = ov::fs::readFile(path_, 1 << 20);

  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text, "open " + path_ + ": interrupted by SIGTERM");
}

}  // namespace
