#include "platform/text/text.h"

#include <utf8proc.h>

namespace ov::text {
namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// One step through a UTF-8 text: a code point and the bytes that hold it. A byte that is not
// part of valid UTF-8 comes out alone, as itself, with `valid` false.
struct CodePoint {
  char32_t cp = 0;
  std::string_view bytes;
  bool valid = false;
};

class CodePoints {
 public:
  explicit CodePoints(std::string_view s) : rest_(s) {}

  bool next(CodePoint& step) {
    if (rest_.empty()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(rest_.data());
    std::size_t len = decodeUtf8(p, rest_.size(), step.cp);
    step.valid = len != 0;
    if (!step.valid) {
      step.cp = *p;
      len = 1;
    }
    step.bytes = rest_.substr(0, len);
    rest_.remove_prefix(len);
    return true;
  }

 private:
  std::string_view rest_;
};

// Simple case folding as the upper-then-lower round trip. It agrees with the Unicode folding
// table for every code point except dotted capital I and dotless small i, which have no simple
// folding at all (only Turkic and full ones), yet would round-trip to a plain i.
char32_t fold(char32_t c) {
  if (c == 0x130 || c == 0x131) return c;
  const auto upper = utf8proc_toupper(static_cast<utf8proc_int32_t>(c));
  return static_cast<char32_t>(utf8proc_tolower(upper));
}

// Characters a reader sees: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendHex(std::string& out, char32_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(v >> shift) & 15]);
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  // Leading: decode forwards.
  CodePoints forward(s);
  CodePoint step;
  std::size_t start = 0;
  while (forward.next(step) && step.valid && isSpace(step.cp)) start += step.bytes.size();
  s.remove_prefix(start);
  // Trailing: step back over one code point at a time; every space is at most 3 bytes.
  while (!s.empty()) {
    std::size_t back = 1;
    while (back < 4 && back < s.size() &&
           (static_cast<unsigned char>(s[s.size() - back]) & 0xC0) == 0x80) {
      ++back;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + s.size() - back);
    char32_t cp;
    if (decodeUtf8(p, back, cp) != back || !isSpace(cp)) break;
    s.remove_suffix(back);
  }
  return s;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  CodePoints points(s);
  CodePoint step;
  while (points.next(step)) {
    if (!step.valid) {
      out.append(step.bytes);
    } else if (step.cp < 0x80) {
      const char c = step.bytes[0];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    } else {
      const auto lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(step.cp));
      appendUtf8(out, static_cast<char32_t>(lower));
    }
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  CodePoints left(a);
  CodePoints right(b);
  CodePoint x, y;
  while (true) {
    const bool hasA = left.next(x);
    const bool hasB = right.next(y);
    if (!hasA || !hasB) return hasA == hasB;
    if (x.valid != y.valid) return false;
    if (x.cp == y.cp) continue;
    if (!x.valid || fold(x.cp) != fold(y.cp)) return false;
  }
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  CodePoints points(s);
  CodePoint step;
  while (points.next(step)) {
    const char32_t cp = step.cp;
    if (!step.valid) {
      out += "\\x";
      appendHex(out, cp, 2);
    } else {
      switch (cp) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (isPrint(cp)) {
            out.append(step.bytes);
          } else if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace ov::text
