// Measuring a file before it is read, and reading a range of it in steps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/file.h"

namespace {

namespace stdfs = std::filesystem;

class FileRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("ov-fs-range-" + std::to_string(::getpid()));
    stdfs::create_directories(dir_);
    path_ = (dir_ / "data.bin").string();
    for (int i = 0; i < 100000; ++i) bytes_ += static_cast<char>(i * 31 + i / 256);
    std::ofstream(path_, std::ios::binary) << bytes_;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // The whole range read in steps of `step` bytes.
  ov::Result<std::string> readRange(std::uint64_t offset, std::uint64_t length, std::size_t step) {
    auto range = ov::fs::FileRange::open(path_, offset, length);
    if (!range) return tl::unexpected(range.error());
    std::string out;
    std::string buffer(step, '\0');
    // Bounded: every step gives at least one byte or ends.
    for (std::size_t i = 0; i <= length + 1; ++i) {
      auto n = range->read(buffer.data(), step);
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) return out;
      out.append(buffer.data(), *n);
    }
    ADD_FAILURE() << "the range did not end";
    return out;
  }

  stdfs::path dir_;
  std::string path_;
  std::string bytes_;
};

TEST_F(FileRangeTest, MeasuresRegularFilesAndLeavesOthersToAWholeRead) {
  auto size = ov::fs::regularFileSize(path_);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, std::optional<std::uint64_t>(100000));

  for (const std::string& unsized : {dir_.string(), std::string("/dev/zero")}) {
    auto other = ov::fs::regularFileSize(unsized);
    ASSERT_TRUE(other.has_value()) << unsized;
    EXPECT_FALSE(other->has_value()) << unsized;
  }
  // Worded as a whole read's failures.
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(ov::fs::regularFileSize(missing).error().text,
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(ov::fs::regularFileSize(path_ + "/x").error().text,
            "open " + path_ + "/x: not a directory");
  if (::geteuid() != 0) {
    stdfs::permissions(path_, stdfs::perms::none);
    EXPECT_EQ(ov::fs::regularFileSize(path_).error().text, "open " + path_ + ": permission denied");
    stdfs::permissions(path_, stdfs::perms::owner_all);
  }
}

TEST_F(FileRangeTest, GivesExactlyTheRangeInAnySteps) {
  const struct {
    std::uint64_t offset;
    std::uint64_t length;
    std::size_t step;
  } cases[] = {
      {0, 100000, 65536},  {0, 100000, 7}, {99999, 1, 4096},
      {4096, 12288, 4096}, {50000, 0, 10}, {100000, 0, 10},
  };
  for (const auto& c : cases) {
    auto got = readRange(c.offset, c.length, c.step);
    ASSERT_TRUE(got.has_value()) << c.offset << "+" << c.length << ": " << got.error().text;
    EXPECT_EQ(*got, bytes_.substr(c.offset, c.length)) << c.offset << "+" << c.length;
  }
}

TEST_F(FileRangeTest, AFileThatEndsBeforeTheRangeIsAnError) {
  auto past = readRange(90000, 20000, 4096);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().text,
            "read " + path_ + ": the file ended at byte 100000, before byte 110000");

  // Shortened after the range was opened, as a file changed while it is sent.
  auto range = ov::fs::FileRange::open(path_, 0, 100000);
  ASSERT_TRUE(range.has_value());
  std::string buffer(60000, '\0');
  ASSERT_EQ(range->read(buffer.data(), buffer.size()).value_or(0), 60000u);
  stdfs::resize_file(path_, 70000);
  std::size_t got = 0;
  ov::Result<std::size_t> n = std::size_t{1};
  for (int i = 0; i < 10 && n && *n > 0; ++i) {
    n = range->read(buffer.data(), buffer.size());
    if (n) got += *n;
  }
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(got, 10000u);
  EXPECT_EQ(n.error().text, "read " + path_ + ": the file ended at byte 70000, before byte 100000");

  EXPECT_EQ(ov::fs::FileRange::open((dir_ / "none").string(), 0, 1).error().text,
            "open " + (dir_ / "none").string() + ": no such file or directory");
}

}  // namespace
