#include "platform/fs/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(ReadFile, ReturnsTheRawBytes) {
  const auto path = std::filesystem::temp_directory_path() / "ov-fs-test.bin";
  const std::string bytes("a\0b\xFF\r\n\xEF\xBB\xBFz", 9);
  std::ofstream(path, std::ios::binary) << bytes;
  auto read = ov::fs::readFile(path.string());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, bytes);
  std::filesystem::remove(path);
}

TEST(ReadFile, FailuresNameTheOperationPathAndReason) {
  auto missing = ov::fs::readFile("/nonexistent/ov/file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "open /nonexistent/ov/file: no such file or directory");

  const auto dir = std::filesystem::temp_directory_path().string();
  auto directory = ov::fs::readFile(dir);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().text, "read " + dir + ": is a directory");

  auto empty = ov::fs::readFile("");
  EXPECT_FALSE(empty.has_value());
}

TEST(BaseName, TakesBothSeparators) {
  const std::pair<const char*, const char*> cases[] = {
      {"D:\\files\\a.pdf", "a.pdf"}, {"/tmp/x/b.txt", "b.txt"}, {"c.doc", "c.doc"},
      {"dir/", ""},                  {"a\\b/c", "c"},           {"", ""},
  };
  for (const auto& [path, base] : cases) EXPECT_EQ(ov::fs::baseName(path), base) << path;
}

}  // namespace
