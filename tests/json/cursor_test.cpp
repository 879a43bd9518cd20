// The cursor that walks a document piece by piece: what it reads and steps over, and that any
// way of walking a text ends in exactly the verdict and error text of reading it whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace ov::json {
namespace {

namespace fs = std::filesystem;

// Walks the whole document: every container entered, every scalar stepped over. The error text
// of the first step that failed, or "" when the walk and the final check passed.
std::string walkEverything(std::string_view text) {
  Cursor cursor(text);
  std::vector<bool> objects;  // the open containers
  bool atValue = true;
  while (true) {
    if (atValue) {
      auto type = cursor.peek();
      if (!type) return type.error().text;
      if (*type == Type::Object || *type == Type::Array) {
        if (auto ok = cursor.enter(); !ok) return ok.error().text;
        objects.push_back(*type == Type::Object);
      } else if (auto ok = cursor.skip(); !ok) {
        return ok.error().text;
      }
      atValue = false;
      continue;
    }
    if (objects.empty()) break;
    if (objects.back()) {
      auto name = cursor.nextMember();
      if (!name) return name.error().text;
      if (*name) {
        atValue = true;
      } else {
        objects.pop_back();
      }
    } else {
      auto more = cursor.nextElement();
      if (!more) return more.error().text;
      if (*more) {
        atValue = true;
      } else {
        objects.pop_back();
      }
    }
  }
  if (auto ok = cursor.finish(); !ok) return ok.error().text;
  return "";
}

// Enters the outermost container when there is one, then leaves the rest to finish().
std::string enterThenFinish(std::string_view text) {
  Cursor cursor(text);
  auto type = cursor.peek();
  if (!type) return type.error().text;
  if (*type == Type::Object || *type == Type::Array) {
    if (auto ok = cursor.enter(); !ok) return ok.error().text;
  }
  if (auto ok = cursor.finish(); !ok) return ok.error().text;
  return "";
}

std::string verdictOfParse(std::string_view text) {
  auto whole = parse(text);
  return whole ? "" : whole.error().text;
}

void expectSameVerdicts(const std::string& label, std::string_view text) {
  const std::string expected = verdictOfParse(text);
  EXPECT_EQ(walkEverything(text), expected) << label;
  EXPECT_EQ(enterThenFinish(text), expected) << label;
  Cursor cursor(text);
  auto finished = cursor.finish();
  EXPECT_EQ(finished ? "" : finished.error().text, expected) << label;
}

TEST(JsonCursor, ReadsWhatItIsAskedForAndStepsOverTheRest) {
  const std::string text =
      R"( {"skip":{"deep":[1,{"x":"\u0041"}]}, "keep" : {"b":2,"a":[true,null]}, "n":-1.50e+2,)"
      R"( "list":["s",7], "esc\u0061ped":"v"} )";
  Cursor cursor(text);
  ASSERT_TRUE(cursor.enter());

  auto name = cursor.nextMember();
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(**name, "skip");
  auto raw = cursor.skip();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, R"({"deep":[1,{"x":"\u0041"}]})");

  name = cursor.nextMember();
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(**name, "keep");
  auto kept = cursor.read();
  ASSERT_TRUE(kept);
  EXPECT_EQ(toString(*kept).value(), R"({"a":[true,null],"b":2})");

  name = cursor.nextMember();
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(**name, "n");
  EXPECT_EQ(cursor.peek().value(), Type::Number);
  raw = cursor.skip();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "-1.50e+2");  // the literal as written, for a caller that needs its form

  name = cursor.nextMember();
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(**name, "list");
  EXPECT_EQ(cursor.peek().value(), Type::Array);
  ASSERT_TRUE(cursor.enter());
  std::vector<Type> types;
  while (true) {
    auto more = cursor.nextElement();
    ASSERT_TRUE(more);
    if (!*more) break;
    types.push_back(cursor.peek().value());
    ASSERT_TRUE(cursor.skip());
  }
  EXPECT_EQ(types, (std::vector<Type>{Type::String, Type::Number}));

  name = cursor.nextMember();
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(**name, "escaped");  // names come decoded
  ASSERT_TRUE(cursor.read());
  name = cursor.nextMember();
  ASSERT_TRUE(name);
  EXPECT_FALSE(*name);
  EXPECT_TRUE(cursor.finish());
}

TEST(JsonCursor, StepsOutOfTurnAreRefusedNotGuessed) {
  Cursor cursor(R"({"a":[1]})");
  EXPECT_FALSE(cursor.nextMember());  // the object has not been entered
  ASSERT_TRUE(cursor.enter());
  EXPECT_FALSE(cursor.read());         // a name must come first
  EXPECT_FALSE(cursor.nextElement());  // inside an object
  ASSERT_TRUE(cursor.nextMember().value());
  EXPECT_FALSE(cursor.nextMember());  // the member's value has not been taken
  ASSERT_TRUE(cursor.enter());
  EXPECT_TRUE(cursor.nextElement().value());
  ASSERT_TRUE(cursor.skip());
  EXPECT_FALSE(cursor.nextElement().value());
  EXPECT_FALSE(cursor.nextMember().value());
  EXPECT_TRUE(cursor.finish());

  Cursor scalar("12");
  EXPECT_FALSE(scalar.enter());
}

TEST(JsonCursor, EveryWalkFailsAsTheWholeReadDoes) {
  const std::string deep(kMaxDepth, '[');
  const std::string deepObjects = [] {
    std::string s;
    for (std::size_t i = 0; i < kMaxDepth; ++i) s += "{\"a\":";
    return s;
  }();
  const std::vector<std::string> cases = {
      "",
      "   ",
      "{",
      "[",
      "{}",
      "[]",
      "{} x",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{,\"a\":1}",
      "{\"a\":1 \"b\":2}",
      "{\"a\" 1}",
      "{1:2}",
      "{\"a\":[1,{\"b\":tru}]}",
      "{\"a\":[1,{\"b\":nul",
      "{\"a\":\"\\x\"}",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":1e400}",
      "{\"a\":1e-400,\"b\":-0}",
      "{\"a\":01}",
      "{\"a\":-}",
      "{\"a\":1.}",
      "{\"a\":\"x",
      "\xef\xbb\xbf{}",
      "[\"a\"]]",
      deep,
      deep + "]",
      std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']'),
      deepObjects,
      "{\"x\":[" + deep.substr(3) + "]}",
  };
  for (const auto& text : cases) expectSameVerdicts(text.substr(0, 60), text);
}

TEST(JsonCursor, AgreesWithTheWholeReadOnTheConformanceSuite) {
  const fs::path dir = fs::path(OV_REFERENCE_DIR) / "jsontestsuite" / "test_parsing";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 300u);
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    expectSameVerdicts(path.filename().string(), text);
  }
}

}  // namespace
}  // namespace ov::json
