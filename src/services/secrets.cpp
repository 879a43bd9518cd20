#include "services/secrets.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

namespace ov::services {
namespace {

constexpr std::size_t kNone = std::string::npos;

// One piece of a text as JSON would decode it: the bytes it stands for, and how many bytes of
// the text spell it (1 for a byte that is not part of an escape).
struct Unit {
  std::size_t length = 1;
  std::size_t count = 1;
  char bytes[4] = {};
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool readHex4(std::string_view t, std::size_t at, unsigned& out) {
  if (at + 4 > t.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int d = hexDigit(t[i]);
    if (d < 0) return false;
    out = out * 16 + static_cast<unsigned>(d);
  }
  return true;
}

std::size_t encodeUtf8(unsigned cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

char simpleEscape(char letter) {
  switch (letter) {
    case '"':
      return '"';
    case '/':
      return '/';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// The unit that starts at `at`. An escape may begin with any number of backslashes: a JSON text
// quoted inside another one (an answer that echoes a request body) spells "y" as "\\u0079".
Unit unitAt(std::string_view t, std::size_t at) {
  Unit u;
  u.bytes[0] = t[at];
  if (t[at] != '\\') return u;
  std::size_t letter = at;
  while (letter < t.size() && t[letter] == '\\') ++letter;
  if (letter == t.size()) return u;
  if (const char c = simpleEscape(t[letter])) {
    u.length = letter + 1 - at;
    u.bytes[0] = c;
    return u;
  }
  unsigned unit = 0;
  if (t[letter] == 'u' && readHex4(t, letter + 1, unit)) {
    std::size_t end = letter + 5;
    unsigned codePoint = unit;
    if (unit >= 0xD800 && unit < 0xDC00) {
      std::size_t low = end;
      while (low < t.size() && t[low] == '\\') ++low;
      unsigned second = 0;
      if (low > end && low < t.size() && t[low] == 'u' && readHex4(t, low + 1, second) &&
          second >= 0xDC00 && second < 0xE000) {
        codePoint = 0x10000 + ((unit - 0xD800) << 10) + (second - 0xDC00);
        end = low + 5;
      }
    }
    u.length = end - at;
    u.count = encodeUtf8(codePoint, u.bytes);
    return u;
  }
  // An escaped backslash stands for one backslash; a lone one for itself.
  if (letter - at >= 2) u.length = 2;
  return u;
}

// Where a spelling of `secret` that starts at the unit at `at` ends, or kNone. A secret that
// ends inside a unit takes the whole unit.
std::size_t escapedMatchEnd(std::string_view t, std::size_t at, std::string_view secret) {
  std::size_t matched = 0;
  std::size_t p = at;
  while (matched < secret.size()) {
    if (p >= t.size()) return kNone;
    const Unit u = unitAt(t, p);
    for (std::size_t k = 0; k < u.count && matched < secret.size(); ++k, ++matched) {
      if (u.bytes[k] != secret[matched]) return kNone;
    }
    p += u.length;
  }
  return p;
}

// Builds the masked text from stretches given in order of their start; overlapping stretches
// become one. Copies nothing until the first stretch.
class Rewriter {
 public:
  explicit Rewriter(const std::string& text) : text_(text) {}

  void stretch(std::size_t start, std::size_t end, std::string_view mask) {
    if (pending_ && start < end_) {
      end_ = std::max(end_, end);
      return;
    }
    flush();
    pending_ = true;
    start_ = start;
    end_ = end;
    mask_ = mask;
  }
  std::size_t pendingEnd() const { return pending_ ? end_ : 0; }

  // Replaces `text` with the result when anything was masked.
  void finish(std::string& text) {
    flush();
    if (!started_) return;
    out_.append(text_, cursor_, std::string::npos);
    text.swap(out_);
  }

 private:
  void flush() {
    if (!pending_) return;
    if (!started_) {
      out_.reserve(text_.size());
      started_ = true;
    }
    out_.append(text_, cursor_, start_ - cursor_);
    out_.append(mask_);
    cursor_ = end_;
    pending_ = false;
  }

  const std::string& text_;
  std::string out_;
  std::size_t cursor_ = 0;
  bool started_ = false;
  bool pending_ = false;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::string_view mask_;
};

}  // namespace

void Secrets::add(std::string_view secret, std::string_view mask) {
  if (secret.size() < kShortestMaskedSecret) return;
  for (const auto& entry : entries_) {
    if (entry.secret == secret) return;
  }
  Entry entry{std::string(secret), std::string(mask)};
  const auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.secret.size() < entry.secret.size();
  });
  entries_.insert(at, std::move(entry));
}

bool Secrets::mayHold(std::string_view text) const {
  if (entries_.empty() || text.size() < kShortestMaskedSecret) return false;
  if (text.find('\\') != std::string_view::npos) return true;
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return text.find(entry.secret) != std::string_view::npos;
  });
}

void Secrets::mask(std::string& text) const {
  if (entries_.empty() || text.size() < kShortestMaskedSecret) return;
  Rewriter rewriter(text);
  if (text.find('\\') == std::string::npos) {
    // No escape anywhere: each secret can only be there as it is, and the library's search is
    // the fastest way to find it. The stretches come in order of their start, the longer secret
    // first at one position.
    std::vector<std::size_t> next(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) next[i] = text.find(entries_[i].secret);
    for (;;) {
      std::size_t first = kNone;
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (next[i] != kNone && (first == kNone || next[i] < next[first])) first = i;
      }
      if (first == kNone) break;
      const std::string& secret = entries_[first].secret;
      const std::size_t start = next[first];
      rewriter.stretch(start, start + secret.size(), entries_[first].mask);
      // Occurrences that lie wholly inside the stretch so far change nothing.
      const std::size_t end = rewriter.pendingEnd();
      const std::size_t from =
          std::max(start + 1, end >= secret.size() ? end - secret.size() + 1 : 0);
      next[first] = text.find(secret, from);
    }
  } else {
    // Every position is a start of the secret as it is; every start of a unit (a byte or a whole
    // escape) is also a start of a spelling with escapes.
    std::array<bool, 256> firstByte{};
    for (const auto& entry : entries_)
      firstByte[static_cast<unsigned char>(entry.secret[0])] = true;
    Unit u;
    std::size_t nextUnit = 0;
    for (std::size_t p = 0; p < text.size(); ++p) {
      const bool unitStart = p == nextUnit;
      if (unitStart) {
        u = unitAt(text, p);
        nextUnit = p + u.length;
      }
      const bool rawCandidate = firstByte[static_cast<unsigned char>(text[p])];
      const bool escapedCandidate =
          unitStart && u.length > 1 && firstByte[static_cast<unsigned char>(u.bytes[0])];
      if (!rawCandidate && !escapedCandidate) continue;
      for (const auto& entry : entries_) {
        const std::string& secret = entry.secret;
        if (text.compare(p, secret.size(), secret) == 0) {
          rewriter.stretch(p, p + secret.size(), entry.mask);
        } else if (unitStart && secret[0] == u.bytes[0]) {
          const std::size_t end = escapedMatchEnd(text, p, secret);
          if (end != kNone) rewriter.stretch(p, end, entry.mask);
        }
      }
    }
  }
  rewriter.finish(text);
}

std::string Secrets::masked(std::string_view text) const {
  std::string out(text);
  mask(out);
  return out;
}

void Secrets::rename(json::Object& object) const {
  // A masked name may now equal another name, or print like it (the two differ only in bytes
  // outside valid UTF-8). They merge as names read twice do: one member, the one the object
  // held last, under its own name. The object is rebuilt from its members in reverse, because
  // building keeps the first of names that meet.
  std::vector<json::Object::value_type> members;
  members.reserve(object.size());
  for (auto at = object.rbegin(); at != object.rend(); ++at) {
    std::string name = std::move(at->first);
    if (mayHold(name)) mask(name);
    members.emplace_back(std::move(name), std::move(at->second));
  }
  object = json::Object(std::make_move_iterator(members.begin()),
                        std::make_move_iterator(members.end()));
}

void Secrets::mask(json::Value& value) const {
  if (entries_.empty()) return;
  // Iterative: an answer may be nested as deep as the reader allows.
  std::vector<json::Value*> pending{&value};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->isString()) {
      mask(v->asString());
    } else if (v->isArray()) {
      for (auto& element : v->asArray()) pending.push_back(&element);
    } else if (v->isObject()) {
      json::Object& object = v->asObject();
      if (std::any_of(object.begin(), object.end(), [this](const auto& m) {
            return mayHold(m.first) && masked(m.first) != m.first;
          })) {
        rename(object);
      }
      for (auto& [name, member] : object) pending.push_back(&member);
    }
  }
}

void Secrets::mask(ResultRecord& record) const {
  if (entries_.empty()) return;
  std::visit(
      [this](auto& r) {
        using R = std::decay_t<decltype(r)>;
        mask(r.Message);
        if constexpr (std::is_same_v<R, EventResult> || std::is_same_v<R, MSGraphEventResult>) {
          if (r.Answer) mask(*r.Answer);
        } else if constexpr (std::is_same_v<R, BatchGetEventResult> ||
                             std::is_same_v<R, MSGraphBatchGetEventResult>) {
          json::Value answer(std::move(r.Answer));
          mask(answer);
          r.Answer = std::move(answer.asObject());
        } else if constexpr (std::is_same_v<R, OpenAIResult>) {
          mask(r.Answer);
          for (auto& call : r.ToolTrace) {
            mask(call.Name);
            mask(call.Arguments);
            mask(call.Response);
          }
          for (auto& tool : r.MCPTools) {
            mask(tool.Name);
            mask(tool.Description);
          }
        }
      },
      record);
}

}  // namespace ov::services
