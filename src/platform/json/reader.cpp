#include "platform/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/byte_scan.h"
#include "platform/text/utf8.h"

namespace ov::json {
namespace {

// The character at fault, quoted for an error text: printable ASCII as itself, anything else
// as a hexadecimal byte, so no run of input bytes ever reaches a message.
std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) {
    if (c == '\'') return "'\\''";
    return std::string("'") + c + "'";
  }
  static const char* hex = "0123456789abcdef";
  return std::string("'\\x") + hex[u >> 4] + hex[u & 15] + "'";
}

// Whether a number literal of valid grammar is 1 or more in magnitude. Only the side of 1 it
// falls on matters, so a huge exponent is simply capped.
bool magnitudeAtLeastOne(std::string_view literal) {
  std::size_t i = literal[0] == '-' ? 1 : 0;
  long long digitsBeforePoint = 0;  // counted from the first non-zero digit
  bool seenNonZero = false;
  long long fractionZeros = 0;  // zeros after the point before the first non-zero digit
  for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
    seenNonZero = seenNonZero || literal[i] != '0';
    if (seenNonZero) ++digitsBeforePoint;
  }
  if (i < literal.size() && literal[i] == '.') {
    for (++i; i < literal.size() && literal[i] >= '0' && literal[i] <= '9'; ++i) {
      if (!seenNonZero && literal[i] == '0') ++fractionZeros;
      seenNonZero = seenNonZero || literal[i] != '0';
    }
  }
  if (!seenNonZero) return false;
  long long exponent = 0;
  if (i < literal.size()) {  // 'e' or 'E'
    ++i;
    const bool negative = literal[i] == '-';
    if (literal[i] == '-' || literal[i] == '+') ++i;
    for (; i < literal.size(); ++i) {
      exponent = std::min(exponent * 10 + (literal[i] - '0'), 1000000000LL);
    }
    if (negative) exponent = -exponent;
  }
  // The value is 0.ddd x 10^scale with a non-zero first digit.
  const long long scale = (digitsBeforePoint > 0 ? digitsBeforePoint : -fractionZeros) + exponent;
  return scale >= 1;
}

class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Reads one value starting at the current position (white space before it allowed), inside
  // `outerDepth` containers that the caller has opened.
  Result<Value> value(std::size_t outerDepth = 0);
  // Reads one complete document: a value and nothing but white space after it.
  Result<Value> document() {
    auto v = value();
    if (!v) return v;
    skipSpace();
    if (p_ != end_) return error("invalid character " + describe(*p_) + " after top-level value");
    return v;
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool atEnd() const { return p_ == end_; }
  char peek() const { return *p_; }
  void advance() { ++p_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  const char* position() const { return p_; }

  tl::unexpected<Error> error(const std::string& what) const {
    return fail(what + " at offset " + std::to_string(offset()));
  }
  tl::unexpected<Error> unexpectedEnd() const { return error("unexpected end of json input"); }

  // Reads the string at the current position (at its quotation mark) and appends its decoded
  // bytes to `out`.
  Result<void> string(std::string& out);

 private:
  Result<void> scalar(Value& into);
  Result<void> memberName(std::string& name);
  Result<double> number();
  Result<void> literal(std::string_view word);
  Result<unsigned> hex4();

  const char* begin_;
  const char* p_;
  const char* end_;
};

Result<void> Parser::literal(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) < word.size()) {
    for (std::size_t i = 0; p_ + i != end_; ++i) {
      if (p_[i] != word[i]) {
        p_ += i;
        return error("invalid character " + describe(*p_) + " in literal " + std::string(word));
      }
    }
    return unexpectedEnd();
  }
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (p_[i] != word[i]) {
      p_ += i;
      return error("invalid character " + describe(*p_) + " in literal " + std::string(word));
    }
  }
  p_ += word.size();
  return {};
}

Result<double> Parser::number() {
  const char* start = p_;
  auto digit = [this] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
  auto needDigit = [&]() -> Result<void> {
    if (p_ == end_) return unexpectedEnd();
    if (!digit()) return error("invalid character " + describe(*p_) + " in numeric literal");
    return {};
  };
  if (*p_ == '-') ++p_;
  if (auto ok = needDigit(); !ok) return tl::unexpected(ok.error());
  if (*p_ == '0') {
    ++p_;
  } else {
    while (digit()) ++p_;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (auto ok = needDigit(); !ok) return tl::unexpected(ok.error());
    while (digit()) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (auto ok = needDigit(); !ok) return tl::unexpected(ok.error());
    while (digit()) ++p_;
  }
  double d = 0;
  const auto [ptr, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc() && ptr == p_) return d;
  // from_chars reports both overflow and underflow as out of range; only overflow is an error.
  // The literal itself stays out of the message: payloads carry secrets.
  const std::string_view literal(start, static_cast<std::size_t>(p_ - start));
  if (magnitudeAtLeastOne(literal)) {
    return fail("number out of the range of a double at offset " +
                std::to_string(static_cast<std::size_t>(start - begin_)));
  }
  return literal[0] == '-' ? -0.0 : 0.0;
}

Result<unsigned> Parser::hex4() {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) return unexpectedEnd();
    const char c = *p_;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return error("invalid character " + describe(c) + " in \\u hexadecimal character escape");
    }
    v = v * 16 + digit;
    ++p_;
  }
  return v;
}

// The bytes that end a plain run inside a string: quotation mark, backslash and control bytes.
const char* endOfPlainRun(const char* p, const char* end) {
  const auto* stop = detail::findStop(
      reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end),
      [](std::uint64_t w) {
        return detail::bytesEqual(w, '"') | detail::bytesEqual(w, '\\') |
               detail::bytesBelow(w, 0x20);
      },
      [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; });
  return reinterpret_cast<const char*>(stop);
}

Result<void> Parser::string(std::string& out) {
  ++p_;
  while (true) {
    // Copy the plain run up to the next quotation mark, backslash or control byte in one go.
    const char* run = p_;
    p_ = endOfPlainRun(p_, end_);
    out.append(run, p_);
    if (p_ == end_) return unexpectedEnd();
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c != '\\') return error("invalid character " + describe(c) + " in string literal");
    ++p_;
    if (p_ == end_) return unexpectedEnd();
    const char e = *p_++;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto unit = hex4();
        if (!unit) return tl::unexpected(unit.error());
        unsigned cp = *unit;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate counts only with a low one right after it.
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            auto low = hex4();
            if (!low) return tl::unexpected(low.error());
            if (*low >= 0xDC00 && *low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            } else {
              p_ = save;
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        text::appendUtf8(out, cp);
        break;
      }
      default:
        p_ -= 1;
        return error("invalid character " + describe(e) + " in string escape code");
    }
  }
}

Result<void> Parser::scalar(Value& into) {
  switch (*p_) {
    case '"':
      into = std::string();
      return string(into.asString());
    case 't':
      if (auto ok = literal("true"); !ok) return ok;
      into = true;
      return {};
    case 'f':
      if (auto ok = literal("false"); !ok) return ok;
      into = false;
      return {};
    case 'n':
      if (auto ok = literal("null"); !ok) return ok;
      into = nullptr;
      return {};
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
        auto d = number();
        if (!d) return tl::unexpected(d.error());
        into = *d;
        return {};
      }
      return error("invalid character " + describe(*p_) + " looking for beginning of value");
  }
}

// Reads `"name" :` at the current position into `name`.
Result<void> Parser::memberName(std::string& name) {
  if (p_ == end_) return unexpectedEnd();
  if (*p_ != '"') {
    return error("invalid character " + describe(*p_) +
                 " looking for beginning of object key string");
  }
  name.clear();
  if (auto ok = string(name); !ok) return ok;
  skipSpace();
  if (p_ == end_) return unexpectedEnd();
  if (*p_ != ':') return error("invalid character " + describe(*p_) + " after object key");
  ++p_;
  return {};
}

// The slot for the member `name` of `object`, appended in arrival order; the object is put in
// name order once, when it closes (a name given twice keeps its last value then).
Value& memberSlot(Object& object, std::string& name) {
  return detail::ObjectBuilder::append(object, std::move(name));
}

// Containers are built in place with an explicit stack of the open ones, so nesting depth costs
// heap, not call stack, and no finished value is moved again.
Result<Value> Parser::value(std::size_t outerDepth) {
  Value root;
  std::vector<Value*> open;  // the containers being filled, innermost last
  std::string name;          // the pending member name of the innermost object
  Value* slot = &root;
  while (true) {
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    const char c = *p_;
    bool complete = true;
    if (c == '{' || c == '[') {
      if (outerDepth + open.size() >= kMaxDepth) return error("exceeded max depth");
      const bool object = c == '{';
      ++p_;
      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      if (object) {
        *slot = Object();
        if (*p_ != '}') {
          if (auto ok = memberName(name); !ok) return tl::unexpected(ok.error());
          open.push_back(slot);
          slot = &memberSlot(slot->asObject(), name);
          complete = false;
        }
      } else {
        *slot = Array();
        if (*p_ != ']') {
          open.push_back(slot);
          slot = &slot->asArray().emplace_back();
          complete = false;
        }
      }
      if (complete) ++p_;  // the closing bracket of an empty container
    } else if (auto ok = scalar(*slot); !ok) {
      return tl::unexpected(ok.error());
    }
    if (!complete) continue;

    // A value is complete: read what follows it in its container, closing containers as they end.
    while (true) {
      if (open.empty()) return root;
      Value& top = *open.back();
      const bool isObject = top.isObject();
      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      const char d = *p_;
      if (d == ',') {
        ++p_;
        if (isObject) {
          skipSpace();
          if (auto ok = memberName(name); !ok) return tl::unexpected(ok.error());
          slot = &memberSlot(top.asObject(), name);
        } else {
          slot = &top.asArray().emplace_back();
        }
        break;
      }
      if (d != (isObject ? '}' : ']')) {
        return error("invalid character " + describe(d) +
                     (isObject ? " after object key:value pair" : " after array element"));
      }
      ++p_;
      if (isObject) detail::ObjectBuilder::finish(top.asObject());
      open.pop_back();
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  return Parser(text).document();
}

Result<std::vector<RawMember>> parseRawMembers(std::string_view text) {
  Parser parser(text);
  parser.skipSpace();
  if (parser.atEnd()) return parser.unexpectedEnd();
  if (parser.peek() != '{') {
    const std::size_t at = parser.offset();
    // Still report a malformed text as such rather than as the wrong type.
    auto whole = parser.document();
    if (!whole) return tl::unexpected(whole.error());
    return fail("json value at offset " + std::to_string(at) + " is not an object");
  }
  parser.advance();
  std::vector<RawMember> members;
  parser.skipSpace();
  if (parser.atEnd()) return parser.unexpectedEnd();
  if (parser.peek() == '}') {
    parser.advance();
  } else {
    while (true) {
      parser.skipSpace();
      if (parser.atEnd()) return parser.unexpectedEnd();
      if (parser.peek() != '"') {
        return parser.error("invalid character " + describe(parser.peek()) +
                            " looking for beginning of object key string");
      }
      std::string name;
      if (auto ok = parser.string(name); !ok) return tl::unexpected(ok.error());
      parser.skipSpace();
      if (parser.atEnd()) return parser.unexpectedEnd();
      if (parser.peek() != ':') {
        return parser.error("invalid character " + describe(parser.peek()) + " after object key");
      }
      parser.advance();
      parser.skipSpace();
      const char* start = parser.position();
      auto value = parser.value(1);
      if (!value) return tl::unexpected(value.error());
      members.push_back(
          {std::move(name),
           std::string_view(start, static_cast<std::size_t>(parser.position() - start)),
           std::move(*value)});
      parser.skipSpace();
      if (parser.atEnd()) return parser.unexpectedEnd();
      if (parser.peek() == ',') {
        parser.advance();
        continue;
      }
      if (parser.peek() == '}') {
        parser.advance();
        break;
      }
      return parser.error("invalid character " + describe(parser.peek()) +
                          " after object key:value pair");
    }
  }
  parser.skipSpace();
  if (!parser.atEnd()) {
    return parser.error("invalid character " + describe(parser.peek()) + " after top-level value");
  }
  return members;
}

}  // namespace ov::json
