#include "platform/json/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using ov::json::Array;
using ov::json::Object;
using ov::json::parse;
using ov::json::Value;

std::uint64_t bitsOf(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

std::string errorOf(std::string_view text) {
  auto v = parse(text);
  return v ? std::string("<accepted>") : v.error().text;
}

// ---- structure ----

TEST(JsonReader, ReadsEveryKindOfValue) {
  const struct {
    const char* text;
    Value expected;
  } cases[] = {
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {"0", 0.0},
      {"-12.5", -12.5},
      {R"("")", ""},
      {R"("a b")", "a b"},
      {"[]", Array{}},
      {"{}", Object{}},
      {"[1,\"x\",null,true,[],{}]", Array{1, "x", nullptr, true, Array{}, Object{}}},
      {R"({"a":{"b":[false]},"c":""})", Object{{"a", Object{{"b", Array{false}}}}, {"c", ""}}},
      // Only space, tab, CR and LF count as white space, and they may stand anywhere between
      // tokens.
      {" \t\r\n[ 1 ,\t2\r,\n{ \"k\" : \"v\" } ] \r\n\t", Array{1, 2, Object{{"k", "v"}}}},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text;
    EXPECT_EQ(*v, c.expected) << c.text;
  }
}

TEST(JsonReader, RejectsMalformedStructure) {
  const char* cases[] = {
      "",       " ",      "[",       "]",          "[1,]",         "[,1]",
      "[1 2]",  "{",      "{\"a\"}", "{\"a\":}",   "{\"a\" 1}",    "{\"a\":1,}",
      "{,}",    "{1:2}",  "{'a':1}", "{a:1}",      "[1}",          "{\"a\":1]",
      "tru",    "True",   "nul",     "nulll",      "[true false]", "\"abc",
      "/*c*/1", "1 // c", "[1,,2]",  "{\"a\"::1}", "[\"a\":1]",    "{\"a\":1 \"b\":2}",
  };
  for (const char* text : cases) EXPECT_FALSE(parse(text).has_value()) << text;
}

TEST(JsonReader, AcceptsOnlyTheFourWhiteSpaceBytes) {
  const char* rejected[] = {
      "\f1",
      "1\v",
      "\v[]",
      "[1,\f2]",
      "\xC2\xA0"
      "1",
      "1\xC2\xA0",
      "\xE2\x80\xA8[]",
      "\xE3\x80\x80"
      "1",
      "\x00"
      "1",
  };
  for (const char* text : rejected) {
    EXPECT_FALSE(parse(std::string_view(text, std::strlen(text) + (text[0] == 0))).has_value())
        << text;
  }
}

TEST(JsonReader, ALeadingByteOrderMarkIsAnError) {
  EXPECT_FALSE(parse("\xEF\xBB\xBF{}").has_value());
  EXPECT_FALSE(parse("\xEF\xBB\xBF").has_value());
  EXPECT_FALSE(parse(" \xEF\xBB\xBF[]").has_value());
}

TEST(JsonReader, AnythingButWhiteSpaceAfterTheValueIsAnError) {
  const char* cases[] = {"{} x", "1 2", "[]]", "nullx", "\"a\"\"b\"", "{}{}", "0 0", "1,", "[] ,"};
  for (const char* text : cases) EXPECT_FALSE(parse(text).has_value()) << text;
  EXPECT_FALSE(parse(std::string_view("{}\0", 3)).has_value());
  EXPECT_TRUE(parse("{} \n").has_value());
}

TEST(JsonReader, ANameGivenTwiceKeepsItsLastValue) {
  auto v = parse(R"({"a":1,"b":{"x":1},"a":[2],"b":"y","a":3})");
  ASSERT_TRUE(v.has_value()) << v.error().text;
  EXPECT_EQ(*v, Value(Object{{"a", 3}, {"b", "y"}}));
  // Names are compared after decoding, so an escaped spelling is the same name.
  auto escaped = parse(R"({"ab":1,"a\u0062":2})");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(*escaped, Value(Object{{"ab", 2}}));
}

// ---- numbers ----

TEST(JsonReader, NumbersAreRoundedCorrectly) {
  const struct {
    const char* text;
    double expected;
  } cases[] = {
      {"0.1", 0.1},
      {"0.30000000000000004", 0.1 + 0.2},
      {"1E5", 1e5},
      {"1e+5", 1e5},
      {"-1.5e-7", -1.5e-7},
      {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
      {"9007199254740995", 9007199254740996.0},
      {"9007199254740993.0000000000000000001", 9007199254740994.0},
      // Exactly halfway between 1 and the next double, then just above it.
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"2.2250738585072011e-308", 2.225073858507201e-308},  // largest subnormal
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"4.9406564584124654e-324", 5e-324},
      {"2.4703282292062328e-324", 5e-324},  // just above half the smallest subnormal
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623158e308", 1.7976931348623157e308},  // still rounds down to the maximum
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.000000000000000000000000000000000000000000001", 1e-45},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text;
    ASSERT_TRUE(v->isNumber()) << c.text;
    EXPECT_EQ(bitsOf(v->asNumber()), bitsOf(c.expected)) << c.text;
  }
}

TEST(JsonReader, AMagnitudeBeyondTheDoubleRangeIsAnError) {
  const std::string cases[] = {
      "1e400",
      "-1e400",
      "[1e309]",
      "{\"a\":-1e309}",
      "1.7976931348623159e308",
      "1e999999999999999",
      "1" + std::string(400, '0'),
      "-1" + std::string(400, '0') + ".5",
  };
  for (const auto& text : cases) {
    const auto err = errorOf(text);
    EXPECT_NE(err, "<accepted>") << text;
    EXPECT_NE(err.find("range"), std::string::npos) << text << ": " << err;
  }
}

TEST(JsonReader, AnUnderflowReadsAsZeroKeepingTheSign) {
  const struct {
    std::string text;
    double expected;
  } cases[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"2.4703282292062327e-324", 0.0},  // just below half the smallest subnormal
      {"0." + std::string(400, '0') + "1", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"-0", -0.0},
      {"-0.0e0", -0.0},
      {"0e0", 0.0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text;
    EXPECT_EQ(bitsOf(v->asNumber()), bitsOf(c.expected)) << c.text;
  }
}

TEST(JsonReader, NumberGrammarIsStrict) {
  const char* cases[] = {
      "01",  "-01",       "00",  "1.",    ".1",    "+1",   "1e",           "1e+",   "1E-",
      "-",   "--1",       "- 1", "0x10",  "1_000", "1.e5", "1.5e+-2",      "1ee2",  "Infinity",
      "NaN", "-Infinity", "inf", "1.0.0", "2.",    "-.5",  "\xEF\xBC\x91", "1e5.5", "0.e1",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse(text).has_value()) << text;
    EXPECT_FALSE(parse(std::string("[") + text + "]").has_value()) << text;
  }
}

// ---- strings ----

TEST(JsonReader, DecodesEscapes) {
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9\u20AC")", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\u007f\u0080\u07ff\u0800\uffff")", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      // Surrogate pairs combine into one code point.
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD800\uDC00\uDBFF\uDFFF")", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      // A surrogate that is not part of a pair becomes U+FFFD; what follows is read normally.
      {R"("\uD800")", "\xEF\xBF\xBD"},
      {R"("\uDC00")", "\xEF\xBF\xBD"},
      {R"("\uD800x")", "\xEF\xBF\xBDx"},
      {R"("\uD800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\uD800\n")", "\xEF\xBF\xBD\n"},
      {R"("\uDC00\uD800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\uD800\uD800\uDC00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\uDBFF\uE000")", "\xEF\xBF\xBD\xEE\x80\x80"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text;
    EXPECT_EQ(v->asString(), c.expected) << c.text;
  }
}

TEST(JsonReader, KeepsBytesThatAreNotValidUtf8AsTheyAre) {
  const std::string cases[] = {
      "\xFF",
      "\x80",
      "\xC0\x80",
      "\xED\xA0\x80",  // surrogate, encoded
      "\xE2\x82",
      "a\xF4\x90\x80\x80z",
      "\xF8\x88\x80\x80\x80",
      "\xE9t\xE9",
      "\xC3\xA9\x7F",  // valid non-ASCII and DEL are kept too
  };
  for (const auto& raw : cases) {
    auto v = parse("[\"" + raw + "\"]");
    ASSERT_TRUE(v.has_value()) << raw << ": " << v.error().text;
    EXPECT_EQ(v->asArray().at(0).asString(), raw);
    auto name = parse("{\"" + raw + "\":1}");
    ASSERT_TRUE(name.has_value()) << raw;
    EXPECT_NE(name->find(raw), nullptr);
  }
}

TEST(JsonReader, RawControlBytesInStringsAreErrors) {
  for (int c = 0; c < 0x20; ++c) {
    const std::string text = std::string("\"a") + static_cast<char>(c) + "b\"";
    const auto err = errorOf(text);
    EXPECT_NE(err, "<accepted>") << "byte " << c;
    EXPECT_NE(err.find("offset 2"), std::string::npos) << "byte " << c << ": " << err;
  }
}

TEST(JsonReader, RejectsBadEscapes) {
  const char* cases[] = {
      R"("\x41")",         R"("\a")",      R"("\'")",        R"("\U0041")",
      R"("\u12")",         R"("\u12G4")",  R"("\u")",        R"("\")",
      R"("\u-123")",       R"("\ ")",      "\"\\\xC3\xA9\"", R"("\uD800\u")",
      R"("\uD800\uZZZZ")", R"("\uD800\")",
  };
  for (const char* text : cases) EXPECT_FALSE(parse(text).has_value()) << text;
}

TEST(JsonReader, FindsTheEndOfAPlainRunAtEveryPosition) {
  // Plain runs are scanned several bytes at a time; whatever ends one must be caught wherever it
  // falls, and bytes of every value above it (non-ASCII included) must pass.
  std::string filler;
  for (int i = 0; i < 40; ++i) filler += static_cast<char>(i % 2 ? 0x20 + i : 0x80 + 3 * i);
  for (std::size_t pos = 0; pos < filler.size(); ++pos) {
    const std::string head = filler.substr(0, pos), tail = filler.substr(pos + 1);
    for (char control : {'\x00', '\x01', '\x1f', '\n'}) {
      const auto err = errorOf("\"" + head + control + tail + "\"");
      ASSERT_NE(err.find("offset " + std::to_string(pos + 1)), std::string::npos) << pos << err;
    }
    auto escaped = parse("\"" + head + "\\n" + tail + "\"");
    ASSERT_TRUE(escaped.has_value()) << pos;
    ASSERT_EQ(escaped->asString(), head + "\n" + tail);
    auto quoteEnds = parse("[\"" + head + "\",\"" + tail + "\"]");
    ASSERT_TRUE(quoteEnds.has_value()) << pos;
    ASSERT_EQ(*quoteEnds, Value(Array{head, tail}));
  }
  for (int byte = 0x20; byte < 0x100; ++byte) {
    if (byte == '"' || byte == '\\') continue;
    const std::string run(19, static_cast<char>(byte));
    auto v = parse("\"" + run + "\"");
    ASSERT_TRUE(v.has_value()) << byte;
    ASSERT_EQ(v->asString(), run);
  }
}

// ---- error texts ----

TEST(JsonReader, ErrorTextsAreLowerCaseAndNameTheOffset) {
  const struct {
    std::string text;
    std::size_t offset;
  } cases[] = {
      {"", 0},        {"   ", 3},
      {"[1,]", 3},    {"{\"a\" 1}", 5},
      {"[1 2]", 3},   {"\"ab\x01\"", 3},
      {"[\"abc", 5},  {"[1e400]", 1},
      {"{} x", 3},    {"\xEF\xBB\xBF{}", 0},
      {"[tRUE]", 2},  {"{\"k\":[1,{\"n\":01}]}", 14},
      {"\"\\q\"", 2}, {"[\"\\u00G0\"]", 6},
  };
  for (const auto& c : cases) {
    const auto err = errorOf(c.text);
    ASSERT_NE(err, "<accepted>") << c.text;
    EXPECT_NE(err.find("offset " + std::to_string(c.offset)), std::string::npos)
        << c.text << ": " << err;
    // The one input character that a text may quote is the only place a capital may appear.
    std::string outsideQuotes;
    bool quoted = false;
    for (char ch : err) {
      if (ch == '\'') quoted = !quoted;
      if (!quoted) outsideQuotes += ch;
    }
    EXPECT_TRUE(std::none_of(outsideQuotes.begin(), outsideQuotes.end(),
                             [](unsigned char ch) { return std::isupper(ch); }))
        << c.text << ": " << err;
  }
}

TEST(JsonReader, ErrorTextsNeverEchoMoreThanOneInputCharacter) {
  // Payloads carry secrets; an error must not copy a run of them into a message.
  const struct {
    std::string text;
    std::string secret;
  } cases[] = {
      {"[1e4000000]", "4000000"},
      {"{\"k\":-98765432109876543210e999}", "98765"},
      {"[1,QZXW]", "QZXW"},
      {"{\"token\":\"abc\" QZXW}", "QZXW"},
      {"\"QZXW\x01\"", "QZXW"},
      {"[truQZXW]", "QZXW"},
      {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF"},
  };
  for (const auto& c : cases) {
    const auto err = errorOf(c.text);
    ASSERT_NE(err, "<accepted>") << c.text;
    for (std::size_t i = 0; i + 2 <= c.secret.size(); ++i) {
      if (err.find(c.secret.substr(i, 2)) != std::string::npos) {
        ADD_FAILURE() << c.text << ": " << err;
        break;
      }
    }
  }
  // A byte that does not print is named in hexadecimal, not copied.
  const auto bom = errorOf("\xEF\xBB\xBF{}");
  EXPECT_NE(bom.find("\\xef"), std::string::npos) << bom;
  for (char ch : bom) EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << bom;
}

// ---- depth ----

std::string nestedArrays(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string nestedObjects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

TEST(JsonReader, NestingUpToTheLimitIsRead) {
  using ov::json::kMaxDepth;
  for (const auto& text :
       {nestedArrays(kMaxDepth), nestedArrays(kMaxDepth, "7"), nestedObjects(kMaxDepth)}) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().text;
  }
}

TEST(JsonReader, NestingBeyondTheLimitIsAnError) {
  using ov::json::kMaxDepth;
  // The offset is that of the first opening bracket past the limit.
  const struct {
    std::string text;
    std::size_t offset;
  } cases[] = {
      {nestedArrays(kMaxDepth + 1), kMaxDepth},
      {nestedArrays(kMaxDepth + 1, "7"), kMaxDepth},
      {nestedObjects(kMaxDepth + 1), 5 * kMaxDepth},
      {"{\"a\":" + nestedArrays(kMaxDepth), 5 + kMaxDepth - 1},
      {"[{}," + nestedArrays(kMaxDepth) + "]", 4 + kMaxDepth - 1},
  };
  for (const auto& c : cases) {
    const auto err = errorOf(c.text);
    EXPECT_NE(err.find("depth"), std::string::npos) << err;
    EXPECT_NE(err.find("offset " + std::to_string(c.offset)), std::string::npos) << err;
  }
}

TEST(JsonReader, AMillionOpeningBracketsFailWithoutCrashing) {
  for (const char* open : {"[", "{\"a\":", "[{\"a\":"}) {
    std::string text;
    for (int i = 0; i < 1000000; ++i) text += open;
    const auto err = errorOf(text);
    EXPECT_NE(err.find("depth"), std::string::npos) << open << ": " << err;
  }
}

TEST(JsonReader, DeepValuesAreCopiedComparedAndDestroyedWithoutExhaustingTheStack) {
  // Tearing down, copying or comparing a value level by level on the call stack would overflow
  // it (the sanitizer builds use much larger frames); the test passes by finishing.
  const auto text = nestedArrays(ov::json::kMaxDepth, "1");
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  {
    Value copy = *v;
    EXPECT_TRUE(copy == *v);
    Value moved = std::move(copy);
    copy = moved;      // assignment over an empty value
    moved = Value(1);  // assignment over a deep value
  }
  auto objects = parse(nestedObjects(ov::json::kMaxDepth));
  ASSERT_TRUE(objects.has_value());
  objects = parse("0");
}

}  // namespace
