// The public JSON conformance suite: every y_ file must be accepted, every n_ file rejected, and
// every i_ file (where parsers may differ) must come back without crashing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/json/reader.h"

namespace {

namespace fs = std::filesystem;

fs::path suiteDir() {
  return fs::path(OV_REFERENCE_DIR) / "jsontestsuite" / "test_parsing";
}

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files whose names start with `prefix`, sorted so that failure lists are stable.
std::vector<fs::path> filesWithPrefix(const std::string& prefix) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(suiteDir())) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "\n  " + n;
  return out;
}

// The suite marks no file as accepted or rejected that our reading rules decide differently:
// the n_ files with invalid UTF-8 all have it outside strings or right after a backslash, which
// stay errors here, and the y_ files hold only valid UTF-8. Should a new suite version disagree,
// its file goes here with the reason, rather than being dropped from the loop.
bool isDeliberateException(const std::string& /*name*/) {
  return false;
}

TEST(JsonTestSuite, TheSuiteIsPresent) {
  // Guards the loops below against passing on an empty or misplaced directory.
  EXPECT_GE(filesWithPrefix("y_").size(), 90u);
  EXPECT_GE(filesWithPrefix("n_").size(), 180u);
  EXPECT_GE(filesWithPrefix("i_").size(), 30u);
}

TEST(JsonTestSuite, AcceptsEveryYFile) {
  std::vector<std::string> failed;
  for (const auto& path : filesWithPrefix("y_")) {
    const auto name = path.filename().string();
    if (isDeliberateException(name)) continue;
    auto v = ov::json::parse(readBytes(path));
    if (!v) failed.push_back(name + ": " + v.error().text);
  }
  EXPECT_TRUE(failed.empty()) << "rejected:" << joinNames(failed);
}

TEST(JsonTestSuite, RejectsEveryNFile) {
  std::vector<std::string> accepted;
  for (const auto& path : filesWithPrefix("n_")) {
    const auto name = path.filename().string();
    if (isDeliberateException(name)) continue;
    if (ov::json::parse(readBytes(path))) accepted.push_back(name);
  }
  EXPECT_TRUE(accepted.empty()) << "accepted:" << joinNames(accepted);
}

// The i_ files are free for a parser to decide; ours decides them by its own rules, so the
// verdicts are pinned: a change shows up here instead of somewhere downstream.
TEST(JsonTestSuite, DecidesEveryIFileByOurRules) {
  // Out-of-range magnitudes fail; underflow reads as 0; a byte-order mark or UTF-16 fails.
  const std::vector<std::string> rejected = {
      "i_number_huge_exp.json",
      "i_number_neg_int_huge_exp.json",
      "i_number_pos_double_huge_exp.json",
      "i_number_real_neg_overflow.json",
      "i_number_real_pos_overflow.json",
      "i_string_UTF-16LE_with_BOM.json",
      "i_string_utf16BE_no_BOM.json",
      "i_string_utf16LE_no_BOM.json",
      "i_structure_UTF-8_BOM_empty_object.json",
  };
  std::vector<std::string> mismatched;
  for (const auto& path : filesWithPrefix("i_")) {
    const auto name = path.filename().string();
    const bool accepted = ov::json::parse(readBytes(path)).has_value();
    const bool shouldAccept = std::find(rejected.begin(), rejected.end(), name) == rejected.end();
    if (accepted != shouldAccept) {
      mismatched.push_back(name + (accepted ? " (accepted)" : " (rejected)"));
    }
  }
  EXPECT_TRUE(mismatched.empty()) << "unexpected verdict:" << joinNames(mismatched);
}

TEST(JsonTestSuite, KeepsInvalidUtf8InStringsAsItStands) {
  // Latin-1 "é" stays the single byte E9; a later check reports such input.
  auto v = ov::json::parse(readBytes(suiteDir() / "i_string_iso_latin_1.json"));
  ASSERT_TRUE(v.has_value()) << v.error().text;
  ASSERT_TRUE(v->isArray());
  EXPECT_EQ(v->asArray().at(0).asString(), "\xE9");
}

}  // namespace
