/*
 * Turns a header value into text that is safe in a mail header: plain values pass through, others
 * become Q-encoded words. The encoder walks the value one UTF-8 character at a time, measures its
 * encoded form first, and closes the open word when the character would not fit.
 */
#include "platform/mime/encoded_word.h"

#include <algorithm>

#include "platform/text/utf8.h"

namespace ov::mime {
namespace {

constexpr std::string_view kOpen = "=?utf-8?q?";
constexpr std::string_view kClose = "?=";
constexpr std::size_t kMaxEncodedText = 75 - 10 - 2;  // a word's length less its frame

bool isPlain(char c) {
  return (c >= ' ' && c <= '~') || c == '\t';
}

// Bytes that stand for themselves in the encoded text.
bool isLiteral(unsigned char b) {
  return b >= '!' && b <= '~' && b != '=' && b != '?' && b != '_';
}

// Must agree with appendEncoded on what each byte costs, since the word limit rests on this count.
std::size_t encodedSize(std::string_view bytes) {
  std::size_t n = 0;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    n += (b == ' ' || isLiteral(b)) ? 1 : 3;
  }
  return n;
}

void appendEncoded(std::string& out, std::string_view bytes) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out.push_back('_');
    } else if (isLiteral(b)) {
      out.push_back(c);
    } else {
      out.push_back('=');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
}

}  // namespace

std::string encodeHeaderValue(std::string_view value) {
  // An empty value passes here too, so the code below always has a character to put in its first
  // word.
  if (std::all_of(value.begin(), value.end(), isPlain)) return std::string(value);

  std::string out;
  out.reserve(value.size() * 3 + (value.size() / 20 + 1) * (kOpen.size() + kClose.size() + 1));
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  std::size_t wordText = 0;  // encoded characters in the open word
  out.append(kOpen);
  for (std::size_t i = 0; i < value.size();) {
    // A malformed sequence has length 0; taking at least one byte keeps the loop moving.
    const std::size_t length =
        std::max<std::size_t>(1, text::utf8SequenceLength(bytes + i, value.size() - i));
    const std::string_view character = value.substr(i, length);
    const std::size_t size = encodedSize(character);  // at most 12: always fits an empty word
    // Four-byte characters cost 12 each: five make 60, and a sixth would reach 72, so it opens a
    // new word.
    if (wordText + size > kMaxEncodedText) {
      out.append(kClose);
      out.push_back(' ');
      out.append(kOpen);
      wordText = 0;
    }
    appendEncoded(out, character);
    wordText += size;
    i += length;
  }
  out.append(kClose);
  return out;
}

}  // namespace ov::mime
