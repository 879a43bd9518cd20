// A state file written in pieces: whatever sizes the pieces have, the file holds exactly their
// bytes, and it shows under its name only when whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/core/service.h"
#include "support/test_support.h"

namespace ov::sandbox {
namespace {

// Every entry of a folder, dot files included.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec); !ec && it != decltype(it)(); ++it) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed * 7) % 251);
  return s;
}

TEST(StateFile, PiecesOfEverySizeArriveWholeAndOnlyAtCommit) {
  testing::TempDir dir;
  StateDir state(dir.path());
  auto file = state.createFile("mail/big.eml");
  ASSERT_TRUE(file) << file.error().text;
  // Sizes around the file's own buffer: empty, small, one that fills it to the byte, one past it
  // after some are held, one larger than the buffer on its own, several MiB.
  const std::size_t sizes[] = {0, 1, 1000, 256 * 1024 - 1001, 1, 300 * 1024, 5, 3 * 1024 * 1024, 7};
  std::string expected;
  unsigned seed = 1;
  for (const std::size_t size : sizes) {
    const std::string piece = pattern(size, seed++);
    ASSERT_TRUE(file->append(piece));
    expected += piece;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "mail/big.eml")) << "after " << size;
    EXPECT_TRUE(state.list("mail").empty()) << "a listing shows no half file";
  }
  ASSERT_TRUE(file->commit());
  EXPECT_TRUE(contents(dir.path() / "mail/big.eml") == expected);
  EXPECT_EQ(entries(dir.path() / "mail"), std::vector<std::string>{"big.eml"});
  // Once committed, the file takes nothing more.
  EXPECT_FALSE(file->append("more"));
  EXPECT_FALSE(file->commit());
  EXPECT_TRUE(contents(dir.path() / "mail/big.eml") == expected);
}

TEST(StateFile, AFileNotCommittedLeavesNothingBehind) {
  testing::TempDir dir;
  StateDir state(dir.path());
  ASSERT_TRUE(state.writeFile("mail/a.eml", "an earlier mail"));
  {
    auto file = state.createFile("mail/b.eml");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->append(pattern(2 * 1024 * 1024, 3)));
    EXPECT_EQ(entries(dir.path() / "mail").size(), 2u) << "the temporary file is there";
  }
  EXPECT_EQ(entries(dir.path() / "mail"), std::vector<std::string>{"a.eml"});

  // A moved file is committed by its new owner; the old one removes nothing.
  auto first = state.createFile("mail/c.eml");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->append("moved"));
  {
    StateFile moved(std::move(*first));
    first = state.createFile("mail/d.eml");
    ASSERT_TRUE(first);
    ASSERT_TRUE(moved.commit());
  }
  EXPECT_EQ(contents(dir.path() / "mail/c.eml"), "moved");
  first = state.createFile("mail/e.eml");  // d.eml's file is dropped uncommitted
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->commit());
  EXPECT_EQ(state.list("mail"), (std::vector<std::string>{"a.eml", "c.eml", "e.eml"}));
  EXPECT_EQ(entries(dir.path() / "mail").size(), 3u);
}

}  // namespace
}  // namespace ov::sandbox
