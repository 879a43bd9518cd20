#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/reader.h"

namespace {

using ov::json::Array;
using ov::json::Object;
using ov::json::parseRawMembers;
using ov::json::Value;

TEST(JsonRawMembers, KeepInputOrderTheExactValueTextAndTheDecodedValue) {
  const std::string text =
      " {\"b\" : [1, 2 ] ,\"a\":\"x\\u0041\"\t, \"c\":{\"d\" :null},\"n\":-1.5e3 ,\"t\":true}\n";
  auto members = parseRawMembers(text);
  ASSERT_TRUE(members.has_value()) << members.error().text;
  const struct {
    const char* name;
    const char* raw;
    Value value;
  } expected[] = {
      {"b", "[1, 2 ]", Array{1, 2}},
      {"a", "\"x\\u0041\"", "xA"},
      {"c", "{\"d\" :null}", Object{{"d", nullptr}}},
      {"n", "-1.5e3", -1500.0},
      {"t", "true", true},
  };
  ASSERT_EQ(members->size(), std::size(expected));
  for (std::size_t i = 0; i < members->size(); ++i) {
    const auto& m = (*members)[i];
    EXPECT_EQ(m.name, expected[i].name);
    EXPECT_EQ(m.raw, expected[i].raw) << m.name;
    EXPECT_EQ(m.value, expected[i].value) << m.name;
    // The raw text is a view into the input, not a copy.
    EXPECT_GE(m.raw.data(), text.data());
    EXPECT_LE(m.raw.data() + m.raw.size(), text.data() + text.size());
  }
}

TEST(JsonRawMembers, NamesAreDecodedAndRepeatedNamesAllAppear) {
  auto members = parseRawMembers(R"({"a\u0062":1,"ab":"2","\ud83d\ude00":[]})");
  ASSERT_TRUE(members.has_value()) << members.error().text;
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].name, "ab");
  EXPECT_EQ((*members)[0].raw, "1");
  EXPECT_EQ((*members)[1].name, "ab");
  EXPECT_EQ((*members)[1].raw, "\"2\"");
  EXPECT_EQ((*members)[2].name, "\xF0\x9F\x98\x80");
}

TEST(JsonRawMembers, AnEmptyObjectHasNoMembers) {
  for (const char* text : {"{}", " { } ", "\r\n{\t}\r\n"}) {
    auto members = parseRawMembers(text);
    ASSERT_TRUE(members.has_value()) << text;
    EXPECT_TRUE(members->empty());
  }
}

TEST(JsonRawMembers, AValidNonObjectIsTheWrongType) {
  for (const char* text : {"[]", "[{\"a\":1}]", "1", "null", "\"{}\"", "true", " [ ] "}) {
    auto members = parseRawMembers(text);
    ASSERT_FALSE(members.has_value()) << text;
    EXPECT_NE(members.error().text.find("not an object"), std::string::npos)
        << text << ": " << members.error().text;
  }
}

TEST(JsonRawMembers, MalformedTextIsReportedAsMalformed) {
  const std::string cases[] = {
      "",
      "{",
      "{\"a\":1",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":[1}",
      "{\"a\":1} x",
      "{\"a\":1}}",
      "{1:2}",
      "\xEF\xBB\xBF{}",
      "[1,",
      "{\"a\":01}",
      "{\"a\":1e400}",
      "{\"a\":\"\x01\"}",
      "{\"a\":1 \"b\":2}",
      "{,}",
  };
  for (const auto& text : cases) {
    auto members = parseRawMembers(text);
    ASSERT_FALSE(members.has_value()) << text;
    EXPECT_EQ(members.error().text.find("not an object"), std::string::npos)
        << text << ": " << members.error().text;
    EXPECT_NE(members.error().text.find("offset"), std::string::npos)
        << text << ": " << members.error().text;
  }
}

TEST(JsonRawMembers, TheObjectItselfCountsTowardsTheDepthLimit) {
  const auto nested = [](std::size_t depth) {
    return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  auto atLimit = parseRawMembers(nested(ov::json::kMaxDepth - 1));
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().text;
  EXPECT_EQ(atLimit->at(0).raw.size(), 2 * (ov::json::kMaxDepth - 1));

  auto beyond = parseRawMembers(nested(ov::json::kMaxDepth));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_NE(beyond.error().text.find("depth"), std::string::npos) << beyond.error().text;
  // parse and parseRawMembers agree on the same text.
  EXPECT_FALSE(ov::json::parse(nested(ov::json::kMaxDepth)).has_value());
  EXPECT_TRUE(ov::json::parse(nested(ov::json::kMaxDepth - 1)).has_value());
}

}  // namespace
