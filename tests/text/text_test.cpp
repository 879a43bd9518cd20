#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ov::text::equalFold;
using ov::text::quote;
using ov::text::toLower;
using ov::text::trimSpace;

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"x", "x"},
      {" \t\n\v\f\r x \r\n", "x"},
      {"  a b  ", "a b"},  // inner space stays
      {" \t ", ""},
      {"\xC2\x85x\xC2\xA0", "x"},                      // NEL, no-break space
      {"\xE1\x9A\x80x\xE2\x80\x80", "x"},              // U+1680, U+2000
      {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+200A, U+2028, U+2029
      {"\xE2\x80\xAFx\xE2\x81\x9F", "x"},              // U+202F, U+205F
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},              // U+3000
      {"\xE3\x80\x80", ""},
      // Not white space: zero-width space, byte-order mark, Mongolian vowel separator.
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF"},
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(TrimSpace, BytesThatAreNotValidUtf8AreNotSpace) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xA0x\xA0", "\xA0x\xA0"},  // the last byte of U+00A0 alone
      {"\x85", "\x85"},
      {" \xC2", "\xC2"},  // a lead byte alone
      {"x \xFF ", "x \xFF"},
      {"\x80\x80\x85", "\x80\x80\x85"},      // continuation bytes with no lead
      {"\xE2\x80\xA8\xE2\x80", "\xE2\x80"},  // space, then a truncated sequence
      {"\xE2\xE2\x80\xA8", "\xE2"},          // a stray lead byte before a whole space
      {"\xC0\xA0x", "\xC0\xA0x"},            // overlong space
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(TrimSpace, ReturnsAViewIntoTheInput) {
  const std::string s = "  abc ";
  const auto t = trimSpace(s);
  EXPECT_EQ(t.data(), s.data() + 2);
  EXPECT_EQ(t.size(), 3u);
}

TEST(ToLower, MapsEachCodePointByTheSimpleMapping) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"HeLLo, World 42!", "hello, world 42!"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},  // ÀÉÎ
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ, no final-sigma rule
      {"\xC4\xB0", "i"},                         // İ has the one-to-one mapping to plain i
      {"\xE2\x84\xAA", "k"},                     // Kelvin sign
      {"\xE2\x84\xA6", "\xCF\x89"},              // ohm sign to omega
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // capital sharp s
      {"\xC3\x9F\xC5\xBF", "\xC3\x9F\xC5\xBF"},  // ß and long s are already lower case
      {"\xC7\x85", "\xC7\x86"},                  // title-case Dž
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0"},          // Cherokee
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
      {"\xE2\x85\xAB", "\xE2\x85\xBB"},          // Roman numeral twelve
      // Bytes that are not valid UTF-8 are kept, and the text around them is still mapped.
      {"\xFF"
       "A\xC3",
       "\xFF"
       "a\xC3"},
      {"\xC3\x89\xC3", "\xC3\xA9\xC3"},
      {"\xED\xA0\x80Z", "\xED\xA0\x80z"},
  };
  for (const auto& c : cases) EXPECT_EQ(toLower(c.in), c.out) << c.in;
}

TEST(EqualFold, ComparesUnderSimpleCaseFolding) {
  const struct {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"service", "service", true},
      {"SERVICE", "service", true},
      {"Service", "sErViCe", true},
      {"\xC5\xBF"
       "ervice",
       "service", true},  // long s
      {"\xC5\xBF", "S", true},
      {"\xE2\x84\xAA", "k", true},  // Kelvin sign, a different byte length
      {"\xE2\x84\xAA", "K", true},
      {"\xE2\x84\xAB", "\xC3\xA5", true},  // Angstrom sign, å
      {"\xC3\x9F", "\xE1\xBA\x9E", true},  // ß, capital sharp s
      {"\xCF\x82", "\xCE\xA3", true},      // final sigma, capital sigma
      {"\xCF\x82", "\xCF\x83", true},      // final sigma, sigma
      {"\xC7\x84", "\xC7\x85", true},      // DŽ, Dž
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0", true},
      // Different texts.
      {"service", "services", false},
      {"services", "service", false},
      {"", "a", false},
      {"a", "", false},
      {"gmail", "gmial", false},
      {"ss", "\xC3\x9F", false},  // that needs full folding
      {"k", "\xE2\x84\xAB", false},
      // Dotted and dotless i fold to nothing else under simple folding.
      {"\xC4\xB0", "i", false},
      {"\xC4\xB0", "I", false},
      {"\xC4\xB1", "i", false},
      {"\xC4\xB1", "I", false},
      {"\xC4\xB0", "\xC4\xB0", true},
      // Bytes that are not valid UTF-8 match only themselves.
      {"\xFF", "\xFF", true},
      {"a\xC3", "A\xC3", true},
      {"\xFF", "\xFE", false},
      {"\xC3", "\xC3\xA9", false},
      {"\xE9", "\xC3\xA9", false},  // the byte E9 is not the character U+00E9
      {"\xC9", "\xE9", false},      // nor do two such bytes fold like É and é
      {"\xC3\xA9", "\xC3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Quote, EscapesWhatDoesNotPrint) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"abc 'x' ~", R"("abc 'x' ~")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m\x7F", R"("\x1b[0m\x7f")"},
      // Printable non-ASCII stays as it is, combining marks included.
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
       "e\xCC\x81",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
       "e\xCC\x81\""},
      // Other characters that do not print: spaces other than U+0020, controls, format
      // characters, private use, unassigned.
      {"\xC2\xA0\xC2\x85", R"("\u00a0\u0085")"},
      {"\xE2\x80\x8B\xEF\xBB\xBF\xE2\x80\xA8", R"("\u200b\ufeff\u2028")"},
      {"\xE3\x80\x80\xEE\x80\x80", R"("\u3000\ue000")"},
      {"\xF4\x8F\xBF\xBF\xF3\xA0\x80\x81", R"("\U0010ffff\U000e0001")"},
      // Bytes that are not valid UTF-8, one escape each.
      {"\xFF", R"("\xff")"},
      {"a\xC3", R"("a\xc3")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

}  // namespace
