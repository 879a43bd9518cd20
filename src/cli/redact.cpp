#include "cli/redact.h"

#include <array>
#include <cstddef>
#include <vector>

#include "platform/json/reader.h"

namespace ov::cli {
namespace {

constexpr std::array<std::string_view, 7> kSecretNames = {
    "clientSecret", "accessToken",    "apiKey",     "mcpApiKey",
    "mcpSessionID", "jsonPrivateKey", "private_key"};

constexpr std::string_view kMask = "\"[REDACTED]\"";

bool isSecretName(std::string_view quotedName) {
  // Names are compared decoded, so an escaped spelling ("api\u004bey") is caught too.
  auto name = json::parse(quotedName);
  if (!name || !name->isString()) return false;
  for (auto secret : kSecretNames) {
    if (name->asString() == secret) return true;
  }
  return false;
}

// Index just past the string that starts with the quotation mark at `i`.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Index just past the value that starts at `i` (no white space before it).
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) ++i;
  return i;
}

}  // namespace

std::string redactSecrets(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One entry per open container: whether it is an object, and whether the next string in it
  // is a member name.
  struct Frame {
    bool object;
    bool expectName;
  };
  std::vector<Frame> stack;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      const std::size_t end = skipString(s, i);
      const std::string_view token = s.substr(i, end - i);
      out.append(token);
      i = end;
      if (stack.empty() || !stack.back().object || !stack.back().expectName) continue;
      stack.back().expectName = false;
      while (i < s.size() && (isSpace(s[i]) || s[i] == ':')) out.push_back(s[i++]);
      if (isSecretName(token)) {
        i = skipValue(s, i);
        out.append(kMask);
      }
      continue;
    }
    if (c == '{' || c == '[') {
      stack.push_back({c == '{', c == '{'});
    } else if ((c == '}' || c == ']') && !stack.empty()) {
      stack.pop_back();
    } else if (c == ',' && !stack.empty() && stack.back().object) {
      stack.back().expectName = true;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace ov::cli
