// Reading the first value of a stream: the value ends where its grammar ends, whatever follows is
// left alone, and the value itself is held to the same rules as a whole document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/reader.h"

namespace {

using ov::json::Object;
using ov::json::parseFirst;
using ov::json::Value;

TEST(JsonFirstValue, StopsRightAfterTheValueAndIgnoresWhatFollows) {
  const struct {
    std::string text;
    Value value;
    std::size_t end;
  } cases[] = {
      {"{\"a\":1}", Value(Object{{"a", 1}}), 7},
      {" \t\r\n{\"a\":1}  {\"b\":2}", Value(Object{{"a", 1}}), 11},
      {"{}garbage", Value(Object{}), 2},
      {"[1,2]]", Value(ov::json::Array{1, 2}), 5},
      {"null x", nullptr, 4},
      {"nullx", nullptr, 4},
      {"truefalse", true, 4},
      // A number ends where its grammar ends: "0123" is 0 followed by other bytes.
      {"0123", 0, 1},
      {"12 34", 12, 2},
      {"-1.5e3abc", -1500.0, 6},
      {"\"s\"\"t\"", "s", 3},
      {std::string("{\"a\":\"b\"}\0\xff", 11), Value(Object{{"a", "b"}}), 9},
  };
  for (const auto& c : cases) {
    auto first = parseFirst(c.text);
    ASSERT_TRUE(first.has_value()) << c.text << ": " << first.error().text;
    EXPECT_EQ(first->value, c.value) << c.text;
    EXPECT_EQ(first->end, c.end) << c.text;
    // What was taken is a complete document on its own.
    auto whole = ov::json::parse(c.text.substr(0, first->end));
    ASSERT_TRUE(whole.has_value()) << c.text;
    EXPECT_EQ(*whole, c.value) << c.text;
  }
}

TEST(JsonFirstValue, AMalformedOrMissingFirstValueIsAnError) {
  const std::vector<std::string> texts = {
      "",
      "   ",
      "\xef\xbb\xbf{}",  // a byte-order mark
      "{\"a\":1",
      "{\"a\":1,}",
      "[1,",
      "tru",
      "nul",
      "-",
      "1.",
      "\"unterminated",
      "garbage{}",
      "1e400",
      std::string(ov::json::kMaxDepth + 1, '['),
  };
  for (const auto& text : texts) {
    auto first = parseFirst(text);
    ASSERT_FALSE(first.has_value()) << text.substr(0, 40);
    EXPECT_NE(first.error().text.find("offset"), std::string::npos) << first.error().text;
  }
}

}  // namespace
