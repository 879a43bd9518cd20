#include "platform/fs/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

TEST(ReadFile, ReturnsTheRawBytes) {
  const auto path = std::filesystem::temp_directory_path() / "ov-fs-test.bin";
  const std::string bytes("a\0b\xFF\r\n\xEF\xBB\xBFz", 9);
  std::ofstream(path, std::ios::binary) << bytes;
  auto read = ov::fs::readFile(path.string(), 1024);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, bytes);
  std::filesystem::remove(path);
}

TEST(ReadFile, FailuresNameTheOperationPathAndReason) {
  auto missing = ov::fs::readFile("/nonexistent/ov/file", 1024);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "open /nonexistent/ov/file: no such file or directory");

  const auto dir = std::filesystem::temp_directory_path().string();
  auto directory = ov::fs::readFile(dir, 1024);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().text, "read " + dir + ": is a directory");

  auto empty = ov::fs::readFile("", 1024);
  EXPECT_FALSE(empty.has_value());
}

// Sized files, endless devices and pipes alike stop one byte past the limit; a file of exactly
// the limit is read whole.
TEST(ReadFile, StopsAtItsLimit) {
  const auto path = std::filesystem::temp_directory_path() / "ov-fs-limit-test.bin";
  std::ofstream(path, std::ios::binary) << std::string(100, 'x');
  auto exact = ov::fs::readFile(path.string(), 100);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 100u);
  auto over = ov::fs::readFile(path.string(), 99);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text, "read " + path.string() + ": larger than the limit of 99 bytes");
  std::filesystem::remove(path);

  auto zero = ov::fs::readFile("/dev/zero", 1024 * 1024);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().text, "read /dev/zero: larger than the limit of 1 MiB");

  // A pipe has no size until its writer closes it; here the writer never stops.
  ::signal(SIGPIPE, SIG_IGN);  // the writer learns of the closed end by EPIPE, not by a signal
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    const std::string chunk(4096, 'y');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  });
  auto piped = ov::fs::readFile("/proc/self/fd/" + std::to_string(fds[0]), 64 * 1024);
  ::close(fds[0]);  // the writer's next write fails and it ends
  writer.join();
  ASSERT_FALSE(piped.has_value());
  EXPECT_NE(piped.error().text.find("larger than the limit of 64 KiB"), std::string::npos);
}

}  // namespace
