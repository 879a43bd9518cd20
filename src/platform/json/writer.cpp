#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/text/utf8.h"

namespace ov::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need more than a plain copy: quotation mark, backslash, controls, the three HTML
// characters, and every byte of a multi-byte sequence (checked for validity and U+2028/9).
struct SpecialTable {
  bool special[256] = {};
  constexpr SpecialTable() {
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    special[static_cast<unsigned char>('"')] = true;
    special[static_cast<unsigned char>('\\')] = true;
    special[static_cast<unsigned char>('<')] = true;
    special[static_cast<unsigned char>('>')] = true;
    special[static_cast<unsigned char>('&')] = true;
    for (int c = 0x80; c < 0x100; ++c) special[c] = true;
  }
};
constexpr SpecialTable kSpecial;

void escapeAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    }
  }
}

}  // namespace

void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && !kSpecial.special[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      escapeAscii(out, c);
      ++p;
      continue;
    }
    const std::size_t len = text::utf8SequenceLength(p, static_cast<std::size_t>(end - p));
    if (len == 0) {
      out += "\\ufffd";
      ++p;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (len == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
    }
    p += len;
  }
  out.push_back('"');
}

bool writeNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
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

void writeInteger(std::string& out, long long i) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

Result<void> write(std::string& out, const Value& v) {
  switch (v.type()) {
    case Type::Null:
      out += "null";
      return {};
    case Type::Bool:
      out += v.asBool() ? "true" : "false";
      return {};
    case Type::Number:
      if (!writeNumber(out, v.asNumber())) {
        return fail(std::string("json: unsupported value: ") +
                    (std::isnan(v.asNumber()) ? "NaN" : v.asNumber() > 0 ? "+Inf" : "-Inf"));
      }
      return {};
    case Type::String:
      writeString(out, v.asString());
      return {};
    case Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v.asArray()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto ok = write(out, element); !ok) return ok;
      }
      out.push_back(']');
      return {};
    }
    case Type::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : v.asObject()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, name);
        out.push_back(':');
        if (auto ok = write(out, member); !ok) return ok;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

Result<std::string> toString(const Value& v) {
  std::string out;
  if (auto ok = write(out, v); !ok) return tl::unexpected(ok.error());
  return out;
}

}  // namespace ov::json
