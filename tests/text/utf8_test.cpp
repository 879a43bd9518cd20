#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ov::text::isValidUtf8;

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(Utf8, AcceptsWellFormedText) {
  const std::string cases[] = {
      "",
      "plain ASCII",
      std::string("nul\0inside", 10),
      "\x7F",
      "\xC2\x80\xDF\xBF",                  // U+0080, U+07FF
      "\xE0\xA0\x80\xED\x9F\xBF",          // U+0800, U+D7FF (last before the surrogates)
      "\xEE\x80\x80\xEF\xBF\xBF",          // U+E000 (first after them), U+FFFF
      "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",  // U+10000, U+10FFFF
      "gr\xC3\xBC\xC3\x9F"
      " \xE2\x82\xAC \xF0\x9F\x98\x80",
  };
  for (const auto& s : cases) EXPECT_TRUE(isValidUtf8(s)) << s;
}

TEST(Utf8, RejectsEveryMalformedForm) {
  const std::string cases[] = {
      "\x80",  // lone continuation byte
      "a\xBFz",
      "\xC0\x80",  // overlong forms
      "\xC1\xBF",
      "\xE0\x9F\xBF",
      "\xF0\x8F\xBF\xBF",
      "\xED\xA0\x80",  // surrogates
      "\xED\xBF\xBF",
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "\xFE",
      "\xFF",
      "\xE2\x82",  // truncated
      "\xF0\x9F\x98",
      "ok\xC3",
      "\xC3"
      "A",  // lead byte followed by ASCII
      "\xE2\x28\xA1",
  };
  for (const auto& s : cases) EXPECT_FALSE(isValidUtf8(s)) << s;
}

TEST(Utf8, DecodesWithinTheAvailableBytesOnly) {
  const std::string euro = "\xE2\x82\xAC";
  char32_t cp = 0;
  EXPECT_EQ(ov::text::decodeUtf8(bytes(euro), 3, cp), 3u);
  EXPECT_EQ(cp, U'\u20AC');
  EXPECT_EQ(ov::text::decodeUtf8(bytes(euro), 2, cp), 0u);
  EXPECT_EQ(ov::text::decodeUtf8(bytes(euro), 0, cp), 0u);
  EXPECT_EQ(ov::text::utf8SequenceLength(bytes(euro), 3), 3u);
  EXPECT_EQ(ov::text::utf8SequenceLength(bytes(euro), 1), 0u);
  EXPECT_EQ(ov::text::utf8SequenceLength(bytes(euro) + 1, 2), 0u);
  const std::string a = "A";
  EXPECT_EQ(ov::text::utf8SequenceLength(bytes(a), 1), 1u);
}

TEST(Utf8, EncodesAndDecodesEveryScalarValue) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    ov::text::appendUtf8(s, cp);
    const std::size_t expectedLength = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(s.size(), expectedLength) << std::hex << static_cast<unsigned>(cp);
    char32_t back = 0;
    ASSERT_EQ(ov::text::decodeUtf8(bytes(s), s.size(), back), expectedLength)
        << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(back, cp);
  }
}

}  // namespace
