#include "platform/json/reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <string>
#include <tuple>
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

  // Reads `"name" :` at the current position; the view lasts until the next name is read.
  Result<std::string_view> readMemberName() {
    if (auto ok = memberName(); !ok) return tl::unexpected(ok.error());
    return name_;
  }
  // Checks one value as value() does, with the same errors, but builds nothing.
  Result<void> skipValue(std::size_t outerDepth);

 private:
  // Goes on reading a string whose opening quotation mark lies behind, appending to `out`.
  Result<void> stringRest(std::string& out);
  // An open container: where its members or elements start in the scratch lists, and where
  // the finished container goes (an index into the enclosing container's list; unused for the
  // outermost one).
  struct Frame {
    bool object;
    std::size_t start;
    std::size_t slot;
    // A name of this object had an escape or a byte above ASCII, so it may print like another.
    bool namesToCheck = false;
  };

  // Reads the string at the current position; `out` views the text itself when the string has
  // no escape, else `buffer` with the decoded bytes.
  Result<void> stringView(std::string_view& out, std::string& buffer);
  // The one grammar of a value, shared by reading and skipping: `sink` is told what was read
  // (a Builder makes the value of it, a Skipper only keeps count of the open containers), so
  // the checks and the error texts cannot differ between the two.
  template <typename Sink>
  Result<void> walk(std::size_t outerDepth, Sink& sink);
  // Reads the scalar at the current position and hands it to `sink`.
  template <typename Sink>
  Result<void> scalar(Sink& sink);
  Result<void> memberName();
  Result<double> number();
  Result<void> literal(std::string_view word);
  Result<unsigned> hex4();
  // Makes a complete value from `args` where the innermost open container takes it (with the
  // pending name in an object) and returns its index there.
  template <typename... Args>
  std::size_t place(Value& root, Args&&... args);
  void finishContainer(Value& root);
  void makeArena();
  // An arena pays for itself on a large text; a small one (an answer of a few kilobytes) is
  // read faster and held in less memory with one heap block per container.
  bool largeTextLeft() const { return static_cast<std::size_t>(end_ - p_) >= kArenaFromBytes; }
  static constexpr std::size_t kArenaFromBytes = 64 * 1024;

  const char* begin_;
  const char* p_;
  const char* end_;

  // Every open container gathers its content here first and is built at its exact size when it
  // closes: no container grows by reallocation, and an object is sorted once.
  std::vector<Frame> frames_;
  Object::Members members_;
  std::vector<Value> elements_;
  // Where the finished containers take their memory from: the heap, or on a large text one
  // arena for all the values this parser reads, made with the first container.
  Allocator<Value> allocator_;
  std::string_view name_;  // the pending member name of the innermost object
  bool namePlain_ = true;  // the name read last is plain ASCII as it stands (no escape)
  std::string nameBuffer_;
  std::string stringBuffer_;
  std::vector<bool> skipping_;  // the open containers of skipValue, true for an object

  struct Builder;
  struct Skipper;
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

// The same for a member name, which also stops at a byte above ASCII: a name of plain ASCII
// can never print like another name, and the check for that then costs nothing more.
const char* endOfPlainAsciiRun(const char* p, const char* end) {
  const auto* stop = detail::findStop(
      reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end),
      [](std::uint64_t w) {
        return detail::bytesEqual(w, '"') | detail::bytesEqual(w, '\\') |
               detail::bytesBelow(w, 0x20) | (w & detail::kHighBits);
      },
      [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; });
  return reinterpret_cast<const char*>(stop);
}

Result<void> Parser::string(std::string& out) {
  ++p_;
  return stringRest(out);
}

Result<void> Parser::stringRest(std::string& out) {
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

template <typename... Args>
std::size_t Parser::place(Value& root, Args&&... args) {
  if (frames_.empty()) {
    root = Value(std::forward<Args>(args)...);
    return 0;
  }
  if (frames_.back().object) {
    members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name_),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    return members_.size() - 1;
  }
  elements_.emplace_back(std::forward<Args>(args)...);
  return elements_.size() - 1;
}

Result<void> Parser::stringView(std::string_view& out, std::string& buffer) {
  const char* run = p_ + 1;
  const char* stop = endOfPlainRun(run, end_);
  if (stop != end_ && *stop == '"') {
    out = std::string_view(run, static_cast<std::size_t>(stop - run));
    p_ = stop + 1;
    return {};
  }
  // The plain run is known already: decoding goes on from where it stopped.
  buffer.assign(run, stop);
  p_ = stop;
  if (auto ok = stringRest(buffer); !ok) return ok;
  out = buffer;
  return {};
}

template <typename Sink>
Result<void> Parser::scalar(Sink& sink) {
  switch (*p_) {
    case '"': {
      std::string_view text;
      if (auto ok = stringView(text, stringBuffer_); !ok) return ok;
      sink.string(text);
      return {};
    }
    case 't':
      if (auto ok = literal("true"); !ok) return ok;
      sink.boolean(true);
      return {};
    case 'f':
      if (auto ok = literal("false"); !ok) return ok;
      sink.boolean(false);
      return {};
    case 'n':
      if (auto ok = literal("null"); !ok) return ok;
      sink.null();
      return {};
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
        // Converted when skipping too: a magnitude beyond the double range is an error there.
        auto d = number();
        if (!d) return tl::unexpected(d.error());
        sink.number(*d);
        return {};
      }
      return error("invalid character " + describe(*p_) + " looking for beginning of value");
  }
}

// Reads `"name" :` at the current position into the pending name.
Result<void> Parser::memberName() {
  if (p_ == end_) return unexpectedEnd();
  if (*p_ != '"') {
    return error("invalid character " + describe(*p_) +
                 " looking for beginning of object key string");
  }
  const char* run = p_ + 1;
  const char* stop = endOfPlainAsciiRun(run, end_);
  namePlain_ = stop != end_ && *stop == '"';
  if (namePlain_) {
    name_ = std::string_view(run, static_cast<std::size_t>(stop - run));
    p_ = stop + 1;
  } else {
    if (auto ok = stringView(name_, nameBuffer_); !ok) return ok;
  }
  skipSpace();
  if (p_ == end_) return unexpectedEnd();
  if (*p_ != ':') return error("invalid character " + describe(*p_) + " after object key");
  ++p_;
  return {};
}

// Builds the innermost open container from its gathered content and puts it in its slot.
void Parser::finishContainer(Value& root) {
  const Frame frame = frames_.back();
  frames_.pop_back();
  Value built;
  if (frame.object) {
    built = detail::ObjectBuilder::build(members_, frame.start, frame.namesToCheck,
                                         Allocator<Object::value_type>(allocator_));
  } else {
    const auto first = elements_.begin() + static_cast<std::ptrdiff_t>(frame.start);
    built =
        Array(std::make_move_iterator(first), std::make_move_iterator(elements_.end()), allocator_);
    elements_.erase(first, elements_.end());
  }
  if (frames_.empty()) {
    root = std::move(built);
  } else if (frames_.back().object) {
    members_[frame.slot].second = std::move(built);
  } else {
    elements_[frame.slot] = std::move(built);
  }
}

// Containers are tracked with an explicit stack of the open ones, so nesting depth costs heap,
// not call stack.
template <typename Sink>
Result<void> Parser::walk(std::size_t outerDepth, Sink& sink) {
  while (true) {
    skipSpace();
    if (p_ == end_) return unexpectedEnd();
    const char c = *p_;
    if (c == '{' || c == '[') {
      if (outerDepth + sink.depth() >= kMaxDepth) return error("exceeded max depth");
      const bool object = c == '{';
      ++p_;
      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      if (*p_ == (object ? '}' : ']')) {
        ++p_;  // an empty container is complete at once
        sink.empty(object);
      } else {
        sink.open(object);
        if (object) {
          if (auto ok = memberName(); !ok) return ok;
          sink.named(namePlain_);
        }
        continue;
      }
    } else {
      if (auto ok = scalar(sink); !ok) return ok;
    }

    // A value is complete: read what follows it in its container, closing containers as they end.
    while (true) {
      if (sink.depth() == 0) return {};
      const bool isObject = sink.inObject();
      skipSpace();
      if (p_ == end_) return unexpectedEnd();
      const char d = *p_;
      if (d == ',') {
        ++p_;
        if (isObject) {
          skipSpace();
          if (auto ok = memberName(); !ok) return ok;
          sink.named(namePlain_);
        }
        break;
      }
      if (d != (isObject ? '}' : ']')) {
        return error("invalid character " + describe(d) +
                     (isObject ? " after object key:value pair" : " after array element"));
      }
      ++p_;
      sink.close();
    }
  }
}

// Makes the value: every open container gathers its content in the parser's scratch lists.
struct Parser::Builder {
  Parser& parser;
  Value root;

  std::size_t depth() const { return parser.frames_.size(); }
  bool inObject() const { return parser.frames_.back().object; }
  void empty(bool object) {
    if (object) {
      parser.place(root, Object());
    } else {
      parser.place(root, Array());
    }
  }
  void open(bool object) {
    if (parser.allocator_.arena() == nullptr && parser.largeTextLeft()) parser.makeArena();
    // A slot for the container, filled when it closes.
    const std::size_t slot = parser.place(root);
    const std::size_t start = object ? parser.members_.size() : parser.elements_.size();
    parser.frames_.push_back({object, start, slot, false});
  }
  void named(bool plain) {
    if (!plain) parser.frames_.back().namesToCheck = true;
  }
  void close() { parser.finishContainer(root); }
  void string(std::string_view text) { parser.place(root, text); }
  void boolean(bool b) { parser.place(root, b); }
  void null() { parser.place(root); }
  void number(double d) { parser.place(root, d); }
};

// Checks the value and builds nothing.
struct Parser::Skipper {
  std::vector<bool>& containers;  // the open ones, true for an object

  std::size_t depth() const { return containers.size(); }
  bool inObject() const { return containers.back(); }
  void empty(bool) {}
  void open(bool object) { containers.push_back(object); }
  void named(bool) {}
  void close() { containers.pop_back(); }
  void string(std::string_view) {}
  void boolean(bool) {}
  void null() {}
  void number(double) {}
};

void Parser::makeArena() {
  // The containers of a document take about two and a half times its text: the arena starts
  // with room for what is left of the text and grows from there.
  const auto left = static_cast<std::size_t>(end_ - p_);
  detail::Arena* arena = detail::Arena::make(left * 2 + left / 2);
  allocator_ = Allocator<Value>(arena);
  arena->release();  // the parser's allocator holds it now
}

Result<Value> Parser::value(std::size_t outerDepth) {
  frames_.clear();
  members_.clear();
  elements_.clear();
  // Once the values read before are gone, their room serves the next one.
  if (allocator_.arena() != nullptr) allocator_.arena()->rewindIfUnused();
  Builder builder{*this, Value()};
  if (auto ok = walk(outerDepth, builder); !ok) return tl::unexpected(ok.error());
  return std::move(builder.root);
}

Result<void> Parser::skipValue(std::size_t outerDepth) {
  skipping_.clear();
  Skipper skipper{skipping_};
  return walk(outerDepth, skipper);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  return Parser(text).document();
}

Result<FirstValue> parseFirst(std::string_view text) {
  Parser parser(text);
  auto value = parser.value();
  if (!value) return tl::unexpected(value.error());
  // Filled member by member: GCC 12 at -O2 takes the aggregate's moved-in variant for
  // uninitialised (a false -Wmaybe-uninitialized).
  Result<FirstValue> first(tl::in_place);
  first->value = std::move(*value);
  first->end = parser.offset();
  return first;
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

// ---- Cursor ----

struct Cursor::State {
  explicit State(std::string_view text) : parser(text) {}

  // An open container; `first` until its first member or element (or its end) was looked for.
  struct Open {
    bool object;
    bool first;
  };

  Parser parser;
  std::vector<Open> open;
  bool atValue =
      true;  // the next step must take a value (the document's, a member's, an element's)
};

Cursor::Cursor(std::string_view text) : state_(std::make_unique<State>(text)) {}

Cursor::~Cursor() = default;

Result<Type> Cursor::peek() {
  Parser& p = state_->parser;
  p.skipSpace();
  if (p.atEnd()) return p.unexpectedEnd();
  switch (p.peek()) {
    case '{':
      return Type::Object;
    case '[':
      return Type::Array;
    case '"':
      return Type::String;
    case 't':
    case 'f':
      return Type::Bool;
    case 'n':
      return Type::Null;
    default:
      if (p.peek() == '-' || (p.peek() >= '0' && p.peek() <= '9')) return Type::Number;
      return p.error("invalid character " + describe(p.peek()) + " looking for beginning of value");
  }
}

Result<void> Cursor::enter() {
  if (!state_->atValue) return state_->parser.error("no value can follow here");
  auto type = peek();
  if (!type) return tl::unexpected(type.error());
  Parser& p = state_->parser;
  if (*type != Type::Object && *type != Type::Array) {
    return p.error("json value is not an object or an array");
  }
  if (state_->open.size() >= kMaxDepth) return p.error("exceeded max depth");
  const bool object = *type == Type::Object;
  p.advance();
  p.skipSpace();
  if (p.atEnd()) return p.unexpectedEnd();
  state_->open.push_back({object, true});
  state_->atValue = false;
  return {};
}

Result<std::optional<std::string_view>> Cursor::nextMember() {
  Parser& p = state_->parser;
  if (state_->atValue || state_->open.empty() || !state_->open.back().object) {
    return p.error("no object member can follow here");
  }
  State::Open& top = state_->open.back();
  if (top.first) {
    top.first = false;  // enter() has stepped over the white space and found a byte
  } else {
    p.skipSpace();
    if (p.atEnd()) return p.unexpectedEnd();
    if (p.peek() == ',') {
      p.advance();
      p.skipSpace();
      return name();
    }
    if (p.peek() != '}') {
      return p.error("invalid character " + describe(p.peek()) + " after object key:value pair");
    }
  }
  if (p.peek() == '}') {
    p.advance();
    state_->open.pop_back();
    return std::optional<std::string_view>();
  }
  return name();
}

Result<std::optional<std::string_view>> Cursor::name() {
  auto name = state_->parser.readMemberName();
  if (!name) return tl::unexpected(name.error());
  state_->atValue = true;
  return std::optional<std::string_view>(*name);
}

Result<bool> Cursor::nextElement() {
  Parser& p = state_->parser;
  if (state_->atValue || state_->open.empty() || state_->open.back().object) {
    return p.error("no array element can follow here");
  }
  State::Open& top = state_->open.back();
  if (top.first) {
    top.first = false;
  } else {
    p.skipSpace();
    if (p.atEnd()) return p.unexpectedEnd();
    if (p.peek() == ',') {
      p.advance();
      state_->atValue = true;
      return true;
    }
    if (p.peek() != ']') {
      return p.error("invalid character " + describe(p.peek()) + " after array element");
    }
  }
  if (p.peek() == ']') {
    p.advance();
    state_->open.pop_back();
    return false;
  }
  state_->atValue = true;
  return true;
}

Result<Value> Cursor::read() {
  if (!state_->atValue) return state_->parser.error("no value can follow here");
  state_->atValue = false;
  return state_->parser.value(state_->open.size());
}

Result<std::string_view> Cursor::skip() {
  Parser& p = state_->parser;
  if (!state_->atValue) return p.error("no value can follow here");
  p.skipSpace();
  const char* start = p.position();
  state_->atValue = false;
  if (auto ok = p.skipValue(state_->open.size()); !ok) return tl::unexpected(ok.error());
  return std::string_view(start, static_cast<std::size_t>(p.position() - start));
}

Result<void> Cursor::finish() {
  while (true) {
    if (state_->atValue) {
      if (auto ok = skip(); !ok) return tl::unexpected(ok.error());
      continue;
    }
    if (state_->open.empty()) break;
    if (state_->open.back().object) {
      if (auto ok = nextMember(); !ok) return tl::unexpected(ok.error());
    } else {
      if (auto ok = nextElement(); !ok) return tl::unexpected(ok.error());
    }
  }
  Parser& p = state_->parser;
  p.skipSpace();
  if (!p.atEnd()) {
    return p.error("invalid character " + describe(p.peek()) + " after top-level value");
  }
  return {};
}

}  // namespace ov::json
