#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/json/byte_scan.h"
#include "platform/text/utf8.h"

namespace ov::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need more than a plain copy: quotation mark, backslash, controls, the three HTML
// characters, and every byte of a multi-byte sequence (checked for validity and U+2028/9).
bool needsCare(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

std::uint64_t wordNeedsCare(std::uint64_t w) {
  using namespace detail;
  return bytesBelow(w, 0x20) | (w & kHighBits) | bytesEqual(w, '"') | bytesEqual(w, '\\') |
         bytesEqual(w, '<') | bytesEqual(w, '>') | bytesEqual(w, '&');
}

// U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
bool isLineSeparator(const unsigned char* p, std::size_t len) {
  return len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

template <typename Out>
void escapeAscii(Out& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    }
  }
}

// Takes the place of the text where only its length is wanted: the writer then measures what it
// would write by the very steps that write it, so the two can never disagree.
struct Counter {
  std::size_t size = 0;
  void push_back(char) { ++size; }
  void append(const char*, std::size_t n) { size += n; }
  void append(const char* begin, const char* end) { size += static_cast<std::size_t>(end - begin); }
  void append(std::size_t n, char) { size += n; }
  Counter& operator+=(std::string_view s) {
    size += s.size();
    return *this;
  }
};

template <typename Out>
void stringTo(Out& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const unsigned char* run = p;  // start of the bytes still to be copied as they are
  auto flush = [&] {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
  };
  while (true) {
    p = detail::findStop(p, end, wordNeedsCare, needsCare);
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      flush();
      escapeAscii(out, c);
      run = ++p;
      continue;
    }
    const std::size_t len = text::utf8SequenceLength(p, static_cast<std::size_t>(end - p));
    if (len != 0 && !isLineSeparator(p, len)) {
      p += len;  // valid text stays in the run
      continue;
    }
    flush();
    if (len == 0) {
      out += "\\ufffd";
      ++p;
    } else {
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += len;
    }
    run = p;
  }
  flush();
  out.push_back('"');
}

template <typename Out>
void integerTo(Out& out, long long i) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

template <typename Out>
bool numberTo(Out& out, double d) {
  if (!std::isfinite(d)) return false;
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return true;
  }
  // Whole numbers below 2^53 are exact, and their shortest form is their integer digits.
  if (std::fabs(d) < 9007199254740992.0 && std::trunc(d) == d) {
    integerTo(out, static_cast<long long>(d));
    return true;
  }
  // The shortest round-trip digits in scientific form: "d.ddde±x".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int k = 0;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp10);
  // ECMAScript lays the number out from its digits and n, where value = 0.digits x 10^n.
  const int n = exp10 + 1;
  if (k <= n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    char e[8];
    const auto er = std::to_chars(e, e + sizeof e, std::abs(n - 1));
    out.append(e, er.ptr);
  }
  return true;
}

tl::unexpected<Error> unsupportedNumber(double d) {
  return fail(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN"
                                                          : d > 0       ? "+Inf"
                                                                        : "-Inf"));
}

// A container being written: where its next element is.
struct OpenContainer {
  const Value* container;
  Array::const_iterator element;
  Object::const_iterator member;
};

// Containers are tracked on a heap stack, so a value as deep as the reader allows is written
// without deep recursion.
template <typename Out>
Result<void> valueTo(Out& out, const Value& root) {
  std::vector<OpenContainer> open;
  const Value* next = &root;
  while (true) {
    if (next != nullptr) {
      switch (next->type()) {
        case Type::Null:
          out += "null";
          break;
        case Type::Bool:
          out += next->asBool() ? "true" : "false";
          break;
        case Type::Number:
          if (!numberTo(out, next->asNumber())) return unsupportedNumber(next->asNumber());
          break;
        case Type::String:
          stringTo(out, next->asString());
          break;
        case Type::Array:
          out.push_back('[');
          open.push_back({next, next->asArray().begin(), {}});
          break;
        case Type::Object:
          out.push_back('{');
          open.push_back({next, {}, next->asObject().begin()});
          break;
      }
      next = nullptr;
    }
    if (open.empty()) return {};
    OpenContainer& top = open.back();
    if (top.container->isArray()) {
      const auto& array = top.container->asArray();
      if (top.element == array.end()) {
        out.push_back(']');
        open.pop_back();
        continue;
      }
      if (top.element != array.begin()) out.push_back(',');
      next = &*top.element++;
    } else {
      const auto& object = top.container->asObject();
      if (top.member == object.end()) {
        out.push_back('}');
        open.pop_back();
        continue;
      }
      if (top.member != object.begin()) out.push_back(',');
      stringTo(out, top.member->first);
      out.push_back(':');
      next = &top.member->second;
      ++top.member;
    }
  }
}

}  // namespace

void writeString(std::string& out, std::string_view s) {
  stringTo(out, s);
}

bool writeNumber(std::string& out, double d) {
  return numberTo(out, d);
}

void writeInteger(std::string& out, long long i) {
  integerTo(out, i);
}

Result<void> write(std::string& out, const Value& v) {
  return valueTo(out, v);
}

std::size_t writtenStringSize(std::string_view s) {
  Counter counter;
  stringTo(counter, s);
  return counter.size;
}

std::size_t writtenSize(const Value& v) {
  Counter counter;
  (void)valueTo(counter, v);
  return counter.size;
}

Result<std::string> toString(const Value& v) {
  std::string out;
  if (auto ok = write(out, v); !ok) return tl::unexpected(ok.error());
  return out;
}

}  // namespace ov::json
