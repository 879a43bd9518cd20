/*
 * Decodes single mail words of the "=?charset?encoding?text?=" form and assembles them into a
 * display name. decodeEncodedWord splits a word, resolves its charset and turns the Q or B text
 * into raw octets, without converting them. DisplayNameBuilder holds those octets back while
 * further encoded words may still join them, and flush passes them to appendAsUtf8. Text already
 * in the output has therefore been converted, and any plain word, charset change or final take
 * must flush first.
 */
#include "platform/mime/word_decoder.h"

#include <string>

#include "platform/crypto/base64.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace ov::mime {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::optional<Charset> charsetNamed(std::string_view label) {
  // "utf-8*en": the part after the asterisk is a language tag.
  if (const auto star = label.find('*'); star != std::string_view::npos) {
    label = label.substr(0, star);
  }
  const std::string name = text::toLower(label);
  if (name == "utf-8" || name == "utf8") return Charset::Utf8;
  if (name == "us-ascii" || name == "ascii") return Charset::UsAscii;
  if (name == "iso-8859-1" || name == "iso_8859-1" || name == "iso8859-1" || name == "latin1" ||
      name == "latin-1") {
    return Charset::Latin1;
  }
  if (name == "windows-1252" || name == "cp1252") return Charset::Windows1252;
  return std::nullopt;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Gives nothing as soon as one escape is bad, so a word is never half decoded. "=C3" becomes the
// single byte 12 * 16 + 3 = 195.
std::optional<std::string> decodeQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      // Both digits must lie inside the text: "a=4" stops here, since 1 + 2 reaches its size of 3.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> decodeB(std::string_view text) {
  // The standard alphabet, read by the URL-safe decoder once "+" and "/" are swapped in; the
  // URL-safe digits themselves are not part of B.
  std::string swapped(text);
  for (char& c : swapped) {
    if (c == '-' || c == '_') return std::nullopt;
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  auto bytes = crypto::base64UrlDecode(swapped);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// windows-1252 differs from ISO-8859-1 only in 0x80 to 0x9F; 0 marks the five unassigned bytes.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

}  // namespace

std::optional<EncodedWord> decodeEncodedWord(std::string_view word) {
  // "=?" charset "?" encoding "?" text "?=", with a non-empty text of printable ASCII.
  if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=") {
    return std::nullopt;
  }
  const std::string_view inner = word.substr(2, word.size() - 4);
  const auto q1 = inner.find('?');
  // For "=?utf-8?Q?a?=" the inner part is "utf-8?Q?a": q1 is 5, the encoding letter is at 6, the
  // second "?" at 7 and the text starts at 8. The size test comes before the index it guards.
  if (q1 == std::string_view::npos || q1 == 0 || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') {
    return std::nullopt;
  }
  const std::string_view text = inner.substr(q1 + 3);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Refusing "?" keeps two words written without a space between them from passing as one long
    // word.
    if (u <= ' ' || u >= 0x7F || c == '?') return std::nullopt;
  }
  const auto charset = charsetNamed(inner.substr(0, q1));
  if (!charset) return std::nullopt;
  std::optional<std::string> bytes;
  switch (inner[q1 + 1]) {
    case 'Q':
    case 'q':
      bytes = decodeQ(text);
      break;
    case 'B':
    case 'b':
      bytes = decodeB(text);
      break;
    default:
      return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  return EncodedWord{*charset, std::move(*bytes)};
}

void appendAsUtf8(std::string& out, Charset charset, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    switch (charset) {
      case Charset::Utf8: {
        const std::size_t len = text::utf8SequenceLength(p + i, size - i);
        if (len == 0) {
          text::appendUtf8(out, kReplacement);
          // Only one byte is skipped, so valid characters right after a bad byte are still found.
          ++i;
        } else {
          out.append(bytes.substr(i, len));
          i += len;
        }
        // Continues the loop, not the switch: i has already moved, and the shared increment below
        // would skip a byte.
        continue;
      }
      case Charset::UsAscii:
        text::appendUtf8(out, kReplacement);
        break;
      case Charset::Latin1:
        // A Latin-1 byte is its own code point: 0xE9 becomes U+00E9, two bytes in UTF-8.
        text::appendUtf8(out, b);
        break;
      case Charset::Windows1252:
        if (b >= 0xA0) {
          text::appendUtf8(out, b);
        } else {
          // b is 0x80 to 0x9F here, so the index stays within 0 to 31. 0x80 gives U+20AC, while
          // 0x81 finds 0 and becomes U+FFFD.
          const char16_t cp = kWindows1252High[b - 0x80];
          text::appendUtf8(out, cp != 0 ? cp : kReplacement);
        }
        break;
    }
    ++i;
  }
}

void DisplayNameBuilder::flush() {
  if (!pendingCharset_) return;
  appendAsUtf8(out_, *pendingCharset_, pending_);
  pendingCharset_.reset();
  pending_.clear();
}

// Flushes before adding the space, or held octets would land after it. empty_ records whether a
// word was started, not whether out_ has text, so an empty quoted string still gets a space after
// it.
void DisplayNameBuilder::startWord() {
  flush();
  if (!empty_) out_.push_back(' ');
  empty_ = false;
  joinNext_ = true;
}

void DisplayNameBuilder::addAtom(std::string_view atom) {
  auto encoded = decodeEncodedWord(atom);
  if (!encoded) {
    startWord();
    out_.append(atom);
    lastWasEncoded_ = false;
    return;
  }
  if (lastWasEncoded_ && joinNext_) {
    // Octets of different charsets cannot be converted together, so the earlier ones go out first,
    // still without a space.
    if (pendingCharset_ != encoded->charset) {
      flush();
      pendingCharset_ = encoded->charset;
    }
  } else {
    startWord();
    pendingCharset_ = encoded->charset;
  }
  // "=C3" and "=A9" from two adjacent UTF-8 words meet here and later convert as one character,
  // U+00E9.
  pending_ += encoded->bytes;
  lastWasEncoded_ = true;
  joinNext_ = true;
}

void DisplayNameBuilder::addQuoted(std::string_view content) {
  startWord();
  out_.append(content);
  lastWasEncoded_ = false;
}

// Words still held at the end are written out first; the builder is then reset and can take
// another name.
std::string DisplayNameBuilder::take() {
  flush();
  std::string name = std::move(out_);
  *this = DisplayNameBuilder();
  return name;
}

}  // namespace ov::mime
