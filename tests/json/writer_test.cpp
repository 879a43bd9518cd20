#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "platform/json/reader.h"

namespace {

using ov::json::Array;
using ov::json::Object;
using ov::json::toString;
using ov::json::Value;

std::string number(double d) {
  std::string out;
  EXPECT_TRUE(ov::json::writeNumber(out, d)) << d;
  return out;
}

std::string escaped(std::string_view s) {
  std::string out;
  ov::json::writeString(out, s);
  return out;
}

std::string encoded(const Value& v) {
  auto text = toString(v);
  EXPECT_TRUE(text.has_value()) << text.error().text;
  return text ? *text : std::string();
}

// ---- numbers ----

TEST(JsonWriter, NumbersTakeTheEcmaScriptLayout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {100, "100"},
      {0.5, "0.5"},
      {-12.25, "-12.25"},
      {0.1, "0.1"},
      {4.35, "4.35"},
      {1.0 / 3, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      // Whole numbers up to 1e21 in plain digits, from there on with an exponent.
      {1e7, "10000000"},
      {123456789.0, "123456789"},
      {-4503599627370497.0, "-4503599627370497"},
      {9007199254740991.0, "9007199254740991"},  // the largest whole number below 2^53
      {9007199254740992.0, "9007199254740992"},
      {18014398509481988.0, "18014398509481988"},
      {9007199254740993.0, "9007199254740992"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e20, "100000000000000000000"},
      {123e18, "123000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.23e21, "1.23e+21"},
      {1e100, "1e+100"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      // Small magnitudes down to 1e-6 in plain digits, below that with an exponent.
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {2.5e-5, "0.000025"},
      {0.000009999999999999999, "0.000009999999999999999"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-300, "-1.5e-300"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {5e-324, "5e-324"},
      {-5e-324, "-5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(number(c.value), c.text) << c.text;
}

TEST(JsonWriter, NonFiniteNumbersCannotBeWritten) {
  for (double d :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(ov::json::writeNumber(out, d));
    EXPECT_EQ(out, "x");  // nothing appended
    auto whole = toString(Value(Object{{"a", Array{1, Value(d)}}}));
    ASSERT_FALSE(whole.has_value());
    EXPECT_NE(whole.error().text.find("unsupported value"), std::string::npos);
  }
}

// The fewest significant digits that read back as `d`, found by trying every precision.
int shortestDigitCount(double d) {
  char buf[64];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision - 1, d);
    if (std::strtod(buf, nullptr) == d) return precision;
  }
  return 17;
}

int significantDigits(const std::string& text) {
  const auto mantissa = text.substr(0, text.find('e'));
  std::string digits;
  for (char c : mantissa) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  digits.erase(0, first);
  if (text.find('e') != std::string::npos || mantissa.find('.') != std::string::npos) {
    return static_cast<int>(digits.size());
  }
  // Trailing zeros of a whole number in plain digits are padding, not significant digits.
  return static_cast<int>(digits.find_last_not_of('0') + 1);
}

TEST(JsonWriter, NumbersAreTheShortestTextThatReadsBackExactly) {
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = random();
    // Half the cases near the layout boundaries, half from the whole range.
    if (i % 2 == 0) {
      const double scale = std::pow(10.0, static_cast<int>(bits % 60) - 30);
      const double d = static_cast<double>(bits >> 11) / 9007199254740992.0 * scale;
      std::memcpy(&bits, &d, sizeof bits);
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const auto text = number(d);
    auto back = ov::json::parse(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text;
    const double read = back->asNumber();
    ASSERT_EQ(std::memcmp(&d, &read, sizeof d), 0) << text;
    if (d == 0) continue;
    ASSERT_EQ(significantDigits(text), shortestDigitCount(d)) << text;
    const double magnitude = std::fabs(d);
    const bool plain = magnitude >= 1e-6 && magnitude < 1e21;
    ASSERT_EQ(text.find('e') == std::string::npos, plain) << text;
  }
}

TEST(JsonWriter, IntegersAreWrittenInDecimal) {
  const struct {
    long long value;
    const char* text;
  } cases[] = {{0, "0"},
               {-1, "-1"},
               {42, "42"},
               {LLONG_MAX, "9223372036854775807"},
               {LLONG_MIN, "-9223372036854775808"}};
  for (const auto& c : cases) {
    std::string out;
    ov::json::writeInteger(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

// ---- strings ----

TEST(JsonWriter, StringEscapes) {
  const struct {
    std::string raw;
    const char* text;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"/", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1a\x1f", R"("\u0001\u000b\u001a\u001f")"},
      {"\x7F", "\"\x7F\""},
      {"<b> & \"x\"", R"("\u003cb\u003e \u0026 \"x\"")"},
      // The two JavaScript line terminators, and their neighbours that stay raw.
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      // Valid non-ASCII is written as its bytes, U+FFFD and the largest code point included.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD\xF4\x8F\xBF\xBF\xC2\x80", "\"\xEF\xBF\xBD\xF4\x8F\xBF\xBF\xC2\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.raw), c.text) << c.text;
}

TEST(JsonWriter, EachByteOutsideValidUtf8BecomesAReplacementCharacter) {
  const struct {
    std::string raw;
    const char* text;
  } cases[] = {
      {"\xFF", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},            // overlong NUL
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},  // overlong '/'
      {"\xF0\x8F\xBF\xBF", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xED\xBF\xBF", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},         // truncated at the end
      {"\xE2\x82<", R"("\ufffd\ufffd\u003c")"},  // truncated before an escaped byte
      {"\xF0\x9F\x98"
       "a",
       R"("\ufffd\ufffd\ufffda")"},
      {"\xC3\xC3\xA9", "\"\\ufffd\xC3\xA9\""},  // a lead byte, then a whole character
      {"\xE2\xE2\x80\xA8", R"("\ufffd\u2028")"},
      {"\xFE\xFF", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.raw), c.text) << c.text;
}

TEST(JsonWriter, EveryAsciiByteIsWrittenAsTheRulesSay) {
  for (int c = 0; c < 0x80; ++c) {
    const std::string text = escaped(std::string(1, static_cast<char>(c)));
    const bool raw = c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    if (raw) {
      EXPECT_EQ(text, std::string("\"") + static_cast<char>(c) + "\"") << c;
    } else {
      // Whatever the escape, it reads back as the same byte.
      auto back = ov::json::parse(text);
      ASSERT_TRUE(back.has_value()) << c;
      EXPECT_EQ(back->asString(), std::string(1, static_cast<char>(c))) << c;
      EXPECT_EQ(text[1], '\\') << c;
    }
  }
}

// The plain runs between escapes are found several bytes at a time; a byte that needs an
// escape must be caught wherever it falls in a long string.
std::string escapedAscii(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        return buf;
      }
      return std::string(1, static_cast<char>(c));
  }
}

TEST(JsonWriter, FindsEveryByteThatNeedsCareAtEveryPosition) {
  const std::string filler = "The quick brown fox~\x7F jumps over it";  // 38 bytes, ASCII
  const unsigned char probes[] = {0x00, 0x01, 0x0A, 0x1F, '"', '\\', '<', '>', '&', 0x7F, ' '};
  for (std::size_t pos = 0; pos < filler.size(); ++pos) {
    for (unsigned char probe : probes) {
      std::string raw = filler;
      raw[pos] = static_cast<char>(probe);
      std::string expected = "\"";
      for (unsigned char c : raw) expected += escapedAscii(c);
      expected += '"';
      ASSERT_EQ(escaped(raw), expected) << "byte " << int(probe) << " at " << pos;
    }
    // Non-ASCII is checked too: a valid character stays, a stray byte is replaced.
    const std::string head = filler.substr(0, pos), tail = filler.substr(pos + 1);
    ASSERT_EQ(escaped(head + "\xC3\xA9" + tail), "\"" + head + "\xC3\xA9" + tail + "\"") << pos;
    ASSERT_EQ(escaped(head + "\xFF" + tail), "\"" + head + "\\ufffd" + tail + "\"") << pos;
    ASSERT_EQ(escaped(head + "\xE2\x80\xA8" + tail), "\"" + head + "\\u2028" + tail + "\"") << pos;
  }
}

// ---- containers ----

TEST(JsonWriter, ContainersAreCompact) {
  const Value v = Object{{"list", Array{1, true, false, nullptr, "x", Array{}, Object{}}},
                         {"nested", Object{{"k", Array{Value(Array{0.5})}}}},
                         {"empty", ""}};
  EXPECT_EQ(encoded(v),
            R"({"empty":"","list":[1,true,false,null,"x",[],{}],"nested":{"k":[[0.5]]}})");
  EXPECT_EQ(encoded(Value()), "null");
  EXPECT_EQ(encoded(Array{}), "[]");
}

TEST(JsonWriter, MembersAreInAscendingByteOrderOfTheirNames) {
  Object o;
  for (const char* name :
       {"b", "a", "B", "", "aa", "\xC3\xA9", "z", "\x7F", "\xFF", "A", "_", "1"}) {
    o[name] = 0;
  }
  EXPECT_EQ(encoded(o),
            "{\"\":0,\"1\":0,\"A\":0,\"B\":0,\"_\":0,\"a\":0,\"aa\":0,\"b\":0,\"z\":0,\"\x7F\":0,"
            "\"\xC3\xA9\":0,\"\\ufffd\":0}");
}

TEST(JsonWriter, NamesAreEscapedLikeStrings) {
  EXPECT_EQ(encoded(Object{{"<a\n\xFF>", 1}}), R"({"\u003ca\n\ufffd\u003e":1})");
}

// ---- round trips ----

TEST(JsonWriter, ReadTextIsWrittenInTheCanonicalForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"( { "b" : 1.0 , "a" : [ 1E21, -0.0, 3.0e0, 0.10 ] } )", R"({"a":[1e+21,-0,3,0.1],"b":1})"},
      {R"({"z":{"y":1,"x":2},"a":{}})", R"({"a":{},"z":{"x":2,"y":1}})"},
      {R"(["\u003c\/\u00e9\ud83d\ude00\u2028\u0007"])",
       "[\"\\u003c/\xC3\xA9\xF0\x9F\x98\x80\\u2028\\u0007\"]"},
      {R"(["\uD800"])", "[\"\xEF\xBF\xBD\"]"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"[12345678901234567890123,1e-400,100e-2]", "[1.2345678901234568e+22,0,1]"},
  };
  for (const auto& c : cases) {
    auto v = ov::json::parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().text;
    const auto text = encoded(*v);
    EXPECT_EQ(text, c.out) << c.in;
    // The canonical form is a fixed point.
    auto again = ov::json::parse(text);
    ASSERT_TRUE(again.has_value()) << text;
    EXPECT_EQ(encoded(*again), text);
  }
}

TEST(JsonWriter, BytesKeptByTheReaderAreReplacedByTheWriter) {
  auto v = ov::json::parse(
      "[\"a\xFF"
      "b\"]");
  ASSERT_TRUE(v.has_value());
  const auto text = encoded(*v);
  EXPECT_EQ(text, R"(["a\ufffdb"])");
  // Read back, the escape is the valid replacement character, which is written as itself.
  auto again = ov::json::parse(text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(encoded(*again),
            "[\"a\xEF\xBF\xBD"
            "b\"]");
}

TEST(JsonWriter, WritesAValueNestedToTheReadersLimit) {
  const std::size_t depth = ov::json::kMaxDepth;
  const std::string text = std::string(depth, '[') + "1" + std::string(depth, ']');
  auto v = ov::json::parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(encoded(*v), text);
}

// ---- sizes ----

// The size is what a line's room is reserved from: it must be the size of the text written, to
// the byte, for every escape, every number layout and every container.
TEST(JsonWriter, WrittenSizeIsTheSizeOfTheTextWritten) {
  const std::string strings[] = {
      "",
      "plain text",
      "\"quoted\" \\ back\b\f\n\r\t\x01\x1F\x7F",
      "<b>&amp;</b>",
      "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8\xE2\x80\xA9",
      "stray \xFF\xC3 \xE2\x80 bytes\xF0",
      std::string("nul\0inside", 10),
      std::string(70000, 'x') + "\xE2\x82\xAC" + std::string(70000, '<'),
  };
  for (const auto& s : strings) {
    EXPECT_EQ(ov::json::writtenStringSize(s), escaped(s).size()) << s.substr(0, 40);
  }
  const Value values[] = {
      Value(),
      true,
      false,
      0.0,
      -0.0,
      1e21,
      1e20,
      1.5e-6,
      1e-7,
      -123456789.125,
      5e-324,
      DBL_MAX,
      9007199254740993.0,
      static_cast<double>(LLONG_MIN),
      "<\n\xFF>",
      Array{},
      Object{},
      Object{{"list", Array{1, true, nullptr, "x\"y", Array{Array{}}, Object{{"", 0.25}}}},
             {"<name\xFF>", Object{{"k", Array{Value(Array{0.5}), -1e-300}}}},
             {"\xE2\x80\xA8", ""}},
  };
  for (const auto& v : values) {
    EXPECT_EQ(ov::json::writtenSize(v), encoded(v).size()) << encoded(v);
  }
  const std::size_t depth = ov::json::kMaxDepth;
  const std::string deep = std::string(depth, '[') + "\"a\"" + std::string(depth, ']');
  auto v = ov::json::parse(deep);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(ov::json::writtenSize(*v), deep.size());
}

}  // namespace
