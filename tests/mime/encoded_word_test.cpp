/*
 * Tests encodeHeaderValue by comparing its output with exact strings and by decoding that output
 * with a small reader of its own. splitWords cuts the output at spaces, decodeWords checks the
 * frame and length of a word and hands the inner text to decodeText, and wordStarts reuses both to
 * find the value byte at which a word begins. expectWordsStartAtCharacters compares those offsets
 * with character starts worked out from the original value. The helpers report through EXPECT
 * macros and carry on, so a bad word fails the running test while the decoded bytes still come
 * back for comparison.
 */
#include "platform/mime/encoded_word.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/utf8.h"

namespace ov::mime {
namespace {

// The 10 characters here and the 2 of kClose leave 63 of a word's 75 for encoded text.
constexpr std::string_view kOpen = "=?utf-8?q?";
constexpr std::string_view kClose = "?=";

// An empty input gives one empty word, and two spaces in a row give an empty word between them,
// which decodeWords then reports.
std::vector<std::string> splitWords(const std::string& encoded) {
  std::vector<std::string> words;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = encoded.find(' ', start);
    // For the last word space is npos, and npos - start is at least as large as what remains, so
    // substr takes the rest.
    words.push_back(encoded.substr(start, space - start));
    if (space == std::string::npos) return words;
    start = space + 1;
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not what the writer is meant to produce
}

// Decodes one word's encoded text, failing the test on anything the writer must not produce.
std::string decodeText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      // Two digits must follow: in "=C3" i is 0 and the size 3, so 2 <= 2 holds, while "=C" gives
      // 2 <= 1 and fails. The size is at least 1 inside the loop, so the subtraction cannot wrap.
      EXPECT_LE(i + 2, text.size() - 1) << "cut escape in " << text;
      // EXPECT does not leave the function, so this return is what keeps the two digit reads below
      // in bounds.
      if (i + 2 >= text.size()) return out;
      const int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
      EXPECT_TRUE(hi >= 0 && lo >= 0) << "bad escape in " << text;
      // For "=C3" the digits are 12 and 3, and 12 * 16 + 3 = 195 is the byte 0xC3.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      // '_' and '=' were taken by the branches above. Spaces, controls, DEL and bytes from 0x80 up
      // lie outside '!' to '~', whether char is signed or not.
      EXPECT_TRUE(c >= '!' && c <= '~' && c != '?') << "raw byte " << int(c) << " in " << text;
      out.push_back(c);
    }
  }
  return out;
}

// Checks the frame and length of every word and gives the decoded bytes.
std::string decodeWords(const std::string& encoded) {
  std::string out;
  for (const auto& word : splitWords(encoded)) {
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_EQ(word.substr(0, kOpen.size()), kOpen) << word;
    EXPECT_EQ(word.substr(word.size() - kClose.size()), kClose) << word;
    const std::string_view text =
        std::string_view(word).substr(kOpen.size(), word.size() - kOpen.size() - kClose.size());
    EXPECT_FALSE(text.empty()) << "empty word in " << encoded;
    out += decodeText(text);
  }
  return out;
}

// Where in the decoded bytes each word after the first begins.
std::vector<std::size_t> wordStarts(const std::string& encoded) {
  std::vector<std::size_t> starts;
  std::size_t offset = 0;
  for (const auto& word : splitWords(encoded)) {
    // offset is still 0 at the first word, which keeps that word out of the result. For 58 'a' and
    // a 2-byte character in two words the result is {58}.
    if (offset > 0) starts.push_back(offset);
    offset += decodeWords(word).size();
  }
  return starts;
}

// Every word must begin where a character begins: a well-formed UTF-8 sequence is one
// character, any other byte a character of its own.
void expectWordsStartAtCharacters(const std::string& value, const std::string& encoded) {
  std::vector<bool> characterStart(value.size() + 1, false);
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  for (std::size_t i = 0; i < value.size();) {
    characterStart[i] = true;
    const std::size_t length = text::utf8SequenceLength(bytes + i, value.size() - i);
    // A length of 0 means no well-formed sequence starts here. Stepping one byte makes the bad
    // byte its own character and keeps the loop moving.
    i += length == 0 ? 1 : length;
  }
  for (const std::size_t start : wordStarts(encoded)) {
    // A start at the end of the value would belong to a word that adds none of its bytes. ASSERT
    // leaves this function before the index is used.
    ASSERT_LT(start, value.size()) << encoded;
    EXPECT_TRUE(characterStart[start]) << "a word starts inside a character at byte " << start;
  }
}

// What matters is which bytes the value holds, not what it resembles: text that already looks like
// an encoded word is still printable ASCII and passes unchanged.
TEST(EncodeHeaderValue, LeavesPrintableAsciiAndTabsAlone) {
  const std::string cases[] = {"",
                               "Hello world",
                               "tab\there",
                               " !\"#$%&'()*+,-./0123456789:;<=>?@",
                               "ABCXYZ[\\]^_`abcxyz{|}~",
                               "=?utf-8?q?looks_encoded?="};
  for (const auto& value : cases) EXPECT_EQ(encodeHeaderValue(value), value);
}

// One byte outside printable ASCII and tab switches the whole value to the encoded form. A tab,
// '_', '=' or '?' in it, harmless in the test above, then becomes =09, =5F, =3D or =3F, and a
// space becomes '_'.
TEST(EncodeHeaderValue, EncodesEveryOtherValueWhole) {
  struct Case {
    std::string value;
    std::string encoded;
  };
  // The NUL case passes its length, 4, because a string built from the bare literal would stop
  // before the NUL.
  const Case cases[] = {
      {"Café", "=?utf-8?q?Caf=C3=A9?="},
      {"Réunion à 10:00 _=?", "=?utf-8?q?R=C3=A9union_=C3=A0_10:00_=5F=3D=3F?="},
      {"tab\tand é", "=?utf-8?q?tab=09and_=C3=A9?="},
      {"line\r\nbreak", "=?utf-8?q?line=0D=0Abreak?="},
      {"del\x7f", "=?utf-8?q?del=7F?="},
      {std::string("nul\0", 4), "=?utf-8?q?nul=00?="},
      {"日本", "=?utf-8?q?=E6=97=A5=E6=9C=AC?="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeHeaderValue(c.value), c.encoded) << c.encoded;
    // Decodes the expected text rather than the output, so a slip in the table shows up as well.
    EXPECT_EQ(decodeWords(c.encoded), c.value);
  }
}

TEST(EncodeHeaderValue, FillsWordsToSixtyThreeCharactersWithoutSplittingACharacter) {
  struct Case {
    const char* name;
    std::string value;
    std::vector<std::size_t> wordLengths;  // of each whole word, frame included
  };
  // A word's length is 12 for the frame plus its encoded text, where a 2-, 3- or 4-byte character
  // takes 6, 9 or 12. 55 'a' and a 3-byte character need 64, so the character moves on whole: 55 +
  // 12 = 67, then 9 + 12 = 21. In the long text the second word holds 7 spaces, 6 + 9 + 12 for the
  // three characters and 29 'a', again 63, and the other 29 'a' make the word of 41.
  const std::string a57(57, 'a'), a58(58, 'a');
  const Case cases[] = {
      {"exactly 63", "\xc3\xa9" + a57, {75}},
      {"one over 63", "\xc3\xa9" + a58, {75, 13}},
      {"2-byte character ends at 63", a57 + "\xc3\xa9", {75}},
      {"2-byte character would straddle 63", a58 + "\xc3\xa9", {70, 18}},
      {"3-byte character ends at 63", std::string(54, 'a') + "\xe2\x82\xac", {75}},
      {"3-byte character would straddle 63", std::string(55, 'a') + "\xe2\x82\xac", {67, 21}},
      {"4-byte character ends at 63", std::string(51, 'a') + "\xf0\x9f\x98\x80", {75}},
      {"4-byte character would straddle 63", std::string(52, 'a') + "\xf0\x9f\x98\x80", {64, 24}},
      {"a long non-ASCII text",
       std::string(40, 'x') + std::string(30, ' ') + "é€😀" + a58,
       {75, 75, 41}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string encoded = encodeHeaderValue(c.value);
    std::vector<std::size_t> lengths;
    for (const auto& word : splitWords(encoded)) lengths.push_back(word.size());
    EXPECT_EQ(lengths, c.wordLengths) << encoded;
    EXPECT_EQ(decodeWords(encoded), c.value);
    expectWordsStartAtCharacters(c.value, encoded);
  }
}

TEST(EncodeHeaderValue, TakesEachByteOfMalformedUtf8AsACharacterOfItsOwn) {
  // 60 'a' and =E2 fill the 63 characters, so a word may end inside the cut sequence, as its bytes
  // count singly. The "b" has a literal of its own because after \x82 it would be read as one more
  // hex digit.
  const std::string cases[] = {
      "\xff",
      "caf\xe9",                                       // Latin-1, not UTF-8
      std::string(21, 'a') + std::string(30, '\x80'),  // stray continuation bytes
      std::string(60, 'a') + "\xe2\x82" + "b",         // a cut sequence
      "\xed\xa0\x80\xc0\xaf\xf4\x90\x80\x80",          // surrogate, overlong, above U+10FFFF
      std::string(62, 'a') + "\xf0\x9f\x98",           // a cut 4-byte sequence at the end
  };
  for (const auto& value : cases) {
    const std::string encoded = encodeHeaderValue(value);
    EXPECT_EQ(decodeWords(encoded), value) << encoded;
    expectWordsStartAtCharacters(value, encoded);
  }
  // Invalid bytes fill a word three encoded characters each, 21 to a word.
  const std::string run(22, '\x80');
  const auto words = splitWords(encodeHeaderValue(run));
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].size(), 75u);
  EXPECT_EQ(words[1], "=?utf-8?q?=80?=");
}

}  // namespace
}  // namespace ov::mime
