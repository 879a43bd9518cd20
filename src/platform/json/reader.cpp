#include "platform/json/reader.h"

#include "platform/text/utf8.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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

class Parser {
 public:
  explicit Parser(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Reads one value starting at the current position (white space before it allowed).
  Result<Value> value();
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
  tl::unexpected<Error> unexpectedEnd() const { return fail("unexpected end of JSON input"); }

  Result<std::string> string();

 private:
  Result<Value> scalar();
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
  const std::string copy(start, p_);
  errno = 0;
  d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) {
    return fail("number " + std::string(copy.size() > 32 ? "literal" : copy) +
                " is out of the range of a double at offset " +
                std::to_string(static_cast<std::size_t>(start - begin_)));
  }
  return d;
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

// Expects the opening quotation mark at the current position.
Result<std::string> Parser::string() {
  ++p_;
  std::string out;
  while (true) {
    // Copy the plain run up to the next quotation mark, backslash or control byte in one go.
    const char* run = p_;
    while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    out.append(run, p_);
    if (p_ == end_) return unexpectedEnd();
    const char c = *p_;
    if (c == '"') {
      ++p_;
      return out;
    }
    if (c != '\\') return error("invalid character " + describe(c) + " in string literal");
    ++p_;
    if (p_ == end_) return unexpectedEnd();
    const char e = *p_++;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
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

Result<Value> Parser::scalar() {
  switch (*p_) {
    case '"': {
      auto s = string();
      if (!s) return tl::unexpected(s.error());
      return Value(std::move(*s));
    }
    case 't':
      if (auto ok = literal("true"); !ok) return tl::unexpected(ok.error());
      return Value(true);
    case 'f':
      if (auto ok = literal("false"); !ok) return tl::unexpected(ok.error());
      return Value(false);
    case 'n':
      if (auto ok = literal("null"); !ok) return tl::unexpected(ok.error());
      return Value(nullptr);
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
        auto d = number();
        if (!d) return tl::unexpected(d.error());
        return Value(*d);
      }
      return error("invalid character " + describe(*p_) + " looking for beginning of value");
  }
}

// Containers are built with an explicit stack, so nesting depth costs heap, not call stack.
Result<Value> Parser::value() {
  struct Frame {
    Value container;
    std::string key;  // the pending member name of an object
  };
  std::vector<Frame> stack;

  // Reads `"name" :` inside an object; the current position is at the name.
  auto memberName = [&](Frame& frame) -> Result<void> {
    if (p_ == end_) return unexpectedEnd();
    if (*p_ != '"') {
      return error("invalid character " + describe(*p_) + " looking for beginning of object key string");
    }
    auto name = string();
    if (!name) return tl::unexpected(name.error());
    frame.key = std::move(*name);
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    if (*p_ != ':') return error("invalid character " + describe(*p_) + " after object key");
    ++p_;
    return {};
  };

  while (true) {
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    Value current;
    if (*p_ == '{' || *p_ == '[') {
      const bool object = *p_ == '{';
      ++p_;
      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      if (*p_ == (object ? '}' : ']')) {
        ++p_;
        current = object ? Value(Object{}) : Value(Array{});
      } else {
        if (stack.size() >= kMaxDepth) return error("exceeded max depth");
        stack.push_back({object ? Value(Object{}) : Value(Array{}), {}});
        if (object) {
          if (auto ok = memberName(stack.back()); !ok) return tl::unexpected(ok.error());
        }
        continue;
      }
    } else {
      auto v = scalar();
      if (!v) return v;
      current = std::move(*v);
    }

    // `current` is complete: hand it to its container, closing containers as they end.
    while (true) {
      if (stack.empty()) return current;
      Frame& top = stack.back();
      if (top.container.isArray()) {
        top.container.asArray().push_back(std::move(current));
      } else {
        top.container.asObject().insert_or_assign(std::move(top.key), std::move(current));
      }
      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      const char c = *p_;
      const bool isObject = top.container.isObject();
      if (c == ',') {
        ++p_;
        if (isObject) {
          skipSpace();
          if (auto ok = memberName(top); !ok) return tl::unexpected(ok.error());
        }
        break;
      }
      if (c == (isObject ? '}' : ']')) {
        ++p_;
        current = std::move(top.container);
        stack.pop_back();
        continue;
      }
      return error("invalid character " + describe(c) +
                   (isObject ? " after object key:value pair" : " after array element"));
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

Result<std::vector<RawMember>> parseRawMembers(std::string_view text) {
  Parser parser(text);
  parser.skipSpace();
  if (parser.atEnd()) return parser.unexpectedEnd();
  if (parser.peek() != '{') {
    // Still report a malformed text as such rather than as the wrong type.
    auto whole = parser.document();
    if (!whole) return tl::unexpected(whole.error());
    return fail("json value is not an object");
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
      auto name = parser.string();
      if (!name) return tl::unexpected(name.error());
      parser.skipSpace();
      if (parser.atEnd()) return parser.unexpectedEnd();
      if (parser.peek() != ':') {
        return parser.error("invalid character " + describe(parser.peek()) + " after object key");
      }
      parser.advance();
      parser.skipSpace();
      const char* start = parser.position();
      auto value = parser.value();
      if (!value) return tl::unexpected(value.error());
      members.push_back({std::move(*name),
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
