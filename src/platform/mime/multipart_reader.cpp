#include "platform/mime/multipart_reader.h"

#include <algorithm>
#include <cstring>

#include "platform/text/text.h"

namespace ov::mime {
namespace {

constexpr std::string_view kPrefix = "multipart: ";

bool isPadding(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimPadding(std::string_view s) {
  while (!s.empty() && isPadding(s.front())) s.remove_prefix(1);
  while (!s.empty() && isPadding(s.back())) s.remove_suffix(1);
  return s;
}

// A short, escaped piece of outside input for an error text: never the whole of a hostile line,
// and never more than a few dozen characters even when every byte needs an escape.
std::string excerpt(std::string_view s) {
  constexpr std::size_t kMaxBytes = 40;
  constexpr std::size_t kMaxQuoted = 64;
  std::size_t n = std::min(s.size(), kMaxBytes);
  std::string quoted = text::quote(s.substr(0, n));
  while (quoted.size() > kMaxQuoted) {  // one character quotes to at most 12
    n -= (n + 3) / 4;
    quoted = text::quote(s.substr(0, n));
  }
  return n < s.size() ? quoted + "..." : quoted;
}

// Field names are printable ASCII without space or colon (RFC 5322 ftext).
bool isFieldName(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '!' && c <= '~' && c != ':'; });
}

bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view Part::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalAsciiFold(h.name, name)) return h.value;
  }
  return {};
}

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary,
                                 MultipartLimits limits)
    : body_(body), boundary_(boundary), limits_(limits) {}

tl::unexpected<Error> MultipartReader::failWith(std::string text) {
  state_ = State::kFailed;
  error_ = Error(std::string(kPrefix) + text);
  return tl::unexpected(error_);
}

// Whether "--" and the boundary stand at `dash`, followed by the end of the body, padding, a line
// break or "--". Whether such a candidate's line is well formed is for readDelimiterLine to
// judge, so that a damaged delimiter is an error rather than silently taken as content.
bool MultipartReader::isDelimiterAt(std::size_t dash) const {
  const std::size_t after = dash + 2 + boundary_.size();
  if (after > body_.size() || body_.compare(dash, 2, "--") != 0 ||
      body_.compare(dash + 2, boundary_.size(), boundary_) != 0) {
    return false;
  }
  if (after == body_.size()) return true;
  const char c = body_[after];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
  return c == '-' && after + 1 < body_.size() && body_[after + 1] == '-';
}

// The position of the "--" of the next delimiter candidate that follows a line break at or after
// `from`, or npos.
std::size_t MultipartReader::findDelimiter(std::size_t from) const {
  const char* const data = body_.data();
  const std::size_t last = body_.size() - std::min(body_.size(), 2 + boundary_.size());
  std::size_t i = from;
  while (i < last) {
    const void* hit = std::memchr(data + i, '\n', last - i);
    if (hit == nullptr) break;
    const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (isDelimiterAt(nl + 1)) return nl + 1;
    i = nl + 1;
  }
  return std::string_view::npos;
}

// Reads the delimiter line at pos_: true and pos_ at the header block for a part, false for the
// close delimiter.
Result<bool> MultipartReader::readDelimiterLine() {
  const std::size_t after = pos_ + 2 + boundary_.size();
  if (body_.compare(after, 2, "--") == 0) return false;  // the rest is epilogue
  std::size_t i = after;
  while (i < body_.size() && isPadding(body_[i])) ++i;
  if (i == body_.size()) return failWith("body ends in a delimiter line without a line break");
  if (body_[i] == '\n') {
    pos_ = i + 1;
    return true;
  }
  if (body_[i] == '\r' && i + 1 < body_.size() && body_[i + 1] == '\n') {
    pos_ = i + 2;
    return true;
  }
  std::string_view line = body_.substr(pos_, std::min(body_.find('\n', pos_), body_.size()) - pos_);
  if (line.back() == '\r') line.remove_suffix(1);
  return failWith("malformed delimiter line: " + excerpt(line));
}

// Reads the header block that starts at pos_ up to and including its empty line, and leaves
// pos_ at the first byte of the content.
Result<void> MultipartReader::readHeaderBlock(Part& part) {
  part.headers.clear();
  const std::size_t limit = pos_ + std::min(body_.size() - pos_, limits_.maxHeaderBytes);
  std::size_t i = pos_;
  std::size_t lines = 0;
  for (;;) {
    const std::size_t nl = body_.substr(0, limit).find('\n', i);
    if (nl == std::string_view::npos) {
      if (limit < body_.size()) {
        return failWith("part header block longer than " + std::to_string(limits_.maxHeaderBytes) +
                        " bytes");
      }
      return failWith("body ends inside a part's header block");
    }
    std::string_view line = body_.substr(i, nl - i);
    i = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (++lines > limits_.maxHeaderLines) {
      return failWith("part header block has more than " + std::to_string(limits_.maxHeaderLines) +
                      " lines");
    }
    if (isPadding(line.front())) {
      if (part.headers.empty()) {
        return failWith("header continuation line without a header: " + excerpt(line));
      }
      const std::string_view more = trimPadding(line);
      if (more.empty()) continue;
      std::string& value = part.headers.back().value;
      if (!value.empty()) value.push_back(' ');
      value.append(more);
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isFieldName(line.substr(0, colon))) {
      return failWith("malformed header line: " + excerpt(line));
    }
    part.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trimPadding(line.substr(colon + 1)))});
  }
  pos_ = i;
  return {};
}

Result<bool> MultipartReader::nextPart(Part& part) {
  switch (state_) {
    case State::kFailed:
      return tl::unexpected(error_);
    case State::kDone:
      return false;
    case State::kStart: {
      if (boundary_.empty()) return failWith("boundary is empty");
      if (boundary_.size() > kMaxBoundaryLength) {
        return failWith("boundary is longer than " + std::to_string(kMaxBoundaryLength) +
                        " characters");
      }
      // The first delimiter line may also open the body, with no line break in front.
      const std::size_t first = isDelimiterAt(0) ? 0 : findDelimiter(0);
      if (first == std::string_view::npos) return failWith("no delimiter line for boundary found");
      pos_ = first;
      break;
    }
    case State::kInPart:
      if (contentEnd_ == std::string_view::npos) {
        auto located = content();
        if (!located) return tl::unexpected(located.error());
      }
      pos_ = nextDelimiter_;
      break;
  }

  auto more = readDelimiterLine();
  if (!more) return tl::unexpected(more.error());
  if (!*more) {
    state_ = State::kDone;
    return false;
  }
  if (partsRead_ >= limits_.maxParts) {
    return failWith("more than " + std::to_string(limits_.maxParts) + " parts");
  }
  auto headers = readHeaderBlock(part);
  if (!headers) return tl::unexpected(headers.error());
  state_ = State::kInPart;
  contentEnd_ = std::string_view::npos;
  ++partsRead_;
  return true;
}

Result<std::string_view> MultipartReader::content() {
  if (state_ == State::kFailed) return tl::unexpected(error_);
  if (state_ != State::kInPart) return fail(std::string(kPrefix) + "no current part");
  if (contentEnd_ == std::string_view::npos) {
    // The header block ended with a line break at pos_ - 1, so a delimiter right at the start
    // of the content is found too, and then the content is empty.
    const std::size_t next = findDelimiter(pos_ - 1);
    if (next == std::string_view::npos) {
      return failWith("part content ends before its closing delimiter");
    }
    std::size_t end = next;
    if (next > pos_) {
      end = next - 1;
      if (end > pos_ && body_[end - 1] == '\r') --end;
    }
    nextDelimiter_ = next;
    contentEnd_ = end;
  }
  return body_.substr(pos_, contentEnd_ - pos_);
}

}  // namespace ov::mime
