#include "sandbox/core/http_parser.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/text/ascii.h"

namespace ov::sandbox {
namespace {

constexpr std::string_view kBadRequestLine = "malformed request line";
constexpr std::string_view kBadHeader = "malformed header line";
constexpr std::string_view kBadLength = "malformed content-length";
constexpr std::string_view kBadChunk = "malformed chunked body";
constexpr std::size_t kMaxChunkLine = 4096;
// Empty lines a client may send before a request line (RFC 9112 asks servers to skip some).
constexpr std::size_t kMaxLeadingEmptyLines = 8;

bool isTchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTchar(c); });
}

// Visible ASCII and any byte above it; no controls, no space.
bool isTargetByte(unsigned char c) {
  return c > 0x20 && c != 0x7F;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = trimOws(list.substr(0, comma));
    if (text::equalFoldAscii(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool parseDecimal(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 19) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

RequestParser::RequestParser(ParseLimits limits) : limits_(limits) {}

RequestParser::State RequestParser::feed(std::string_view bytes) {
  if (state_ != State::NeedMore) return state_;
  buffer_.append(bytes);
  while (state_ == State::NeedMore && step()) {
  }
  // What was parsed has been copied out: only the unparsed rest is kept, so a request that
  // always breaks off mid-line (a chunk-size line with long extensions around one body byte)
  // holds no more than one line, however long it goes on.
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  return state_;
}

bool RequestParser::wantsContinue() const {
  return expectContinue_ && state_ == State::NeedMore && phase_ > Phase::Headers;
}

bool RequestParser::readLine(std::size_t limit, std::string_view& line, bool& tooLong) {
  tooLong = false;
  std::string_view rest(buffer_.data() + pos_, buffer_.size() - pos_);
  auto lf = rest.substr(0, limit + 2).find('\n');
  if (lf == std::string_view::npos) {
    tooLong = rest.size() > limit + 1;
    return false;
  }
  line = rest.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > limit) {
    tooLong = true;
    return false;
  }
  pos_ += lf + 1;
  return true;
}

bool RequestParser::fail(int status, std::string text) {
  state_ = State::Failed;
  errorStatus_ = status;
  errorText_ = std::move(text);
  keepAlive_ = false;
  return false;
}

bool RequestParser::step() {
  std::string_view line;
  bool tooLong = false;
  switch (phase_) {
    case Phase::RequestLine: {
      if (!readLine(limits_.maxRequestLine, line, tooLong)) {
        if (tooLong) return fail(414, "request line too long");
        return false;
      }
      if (line.empty()) {
        if (++headerLines_ > kMaxLeadingEmptyLines) return fail(400, "too many empty lines");
        return true;
      }
      headerLines_ = 0;
      return parseRequestLine(line);
    }
    case Phase::Headers:
    case Phase::Trailers: {
      const bool trailer = phase_ == Phase::Trailers;
      std::size_t left =
          limits_.maxHeaderBytes > headerBytes_ ? limits_.maxHeaderBytes - headerBytes_ : 0;
      if (!readLine(left, line, tooLong)) {
        if (tooLong) return fail(431, "header block too large");
        return false;
      }
      headerBytes_ += line.size() + 2;
      if (line.empty()) {
        if (trailer) {
          complete();
          return false;
        }
        return finishHead();
      }
      if (++headerLines_ > limits_.maxHeaderLines) return fail(431, "too many header lines");
      return parseHeaderLine(line, trailer);
    }
    case Phase::Body: {
      std::size_t have = buffer_.size() - pos_;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(have, remaining_));
      request_.body.append(buffer_, pos_, take);
      pos_ += take;
      remaining_ -= take;
      if (remaining_ == 0) {
        complete();
        return false;
      }
      return false;
    }
    case Phase::ChunkSize: {
      if (!readLine(kMaxChunkLine, line, tooLong)) {
        if (tooLong) return fail(400, std::string(kBadChunk));
        return false;
      }
      return parseChunkSize(line);
    }
    case Phase::ChunkData: {
      std::size_t have = buffer_.size() - pos_;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(have, remaining_));
      request_.body.append(buffer_, pos_, take);
      pos_ += take;
      remaining_ -= take;
      if (remaining_ > 0) return false;
      phase_ = Phase::ChunkEnd;
      return true;
    }
    case Phase::ChunkEnd: {
      if (!readLine(0, line, tooLong)) {
        if (tooLong) return fail(400, std::string(kBadChunk));
        return false;
      }
      phase_ = Phase::ChunkSize;
      return true;
    }
    case Phase::Done:
      return false;
  }
  return false;
}

bool RequestParser::parseRequestLine(std::string_view line) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return fail(400, std::string(kBadRequestLine));
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return fail(400, std::string(kBadRequestLine));
  }
  auto method = line.substr(0, sp1);
  auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty() || !std::all_of(target.begin(), target.end(), [](char c) {
        return isTargetByte(static_cast<unsigned char>(c));
      })) {
    return fail(400, std::string(kBadRequestLine));
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return fail(400, std::string(kBadRequestLine));
  }
  if (version[5] != '1') return fail(505, "http version not supported");
  http10_ = version[7] == '0';
  request_.method.assign(method);
  request_.target.assign(target);
  auto q = target.find('?');
  request_.path.assign(target.substr(0, q));
  if (q != std::string_view::npos) request_.query.assign(target.substr(q + 1));
  phase_ = Phase::Headers;
  headerBytes_ = 0;
  headerLines_ = 0;
  return true;
}

bool RequestParser::parseHeaderLine(std::string_view line, bool trailer) {
  // A folded line continues the one before; RFC 9112 lets a server refuse it.
  if (line.front() == ' ' || line.front() == '\t') return fail(400, "folded header line");
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return fail(400, std::string(kBadHeader));
  auto name = line.substr(0, colon);
  if (!isToken(name)) return fail(400, std::string(kBadHeader));
  auto value = trimOws(line.substr(colon + 1));
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) return fail(400, std::string(kBadHeader));
  }
  // Trailer fields are read and checked but not kept: nothing the sandbox answers needs them.
  if (!trailer) request_.headers.emplace_back(std::string(name), std::string(value));
  return true;
}

bool RequestParser::finishHead() {
  const auto& headers = request_.headers;
  auto connection = [&](std::string_view token) {
    for (const auto& [n, v] : headers) {
      if (text::equalFoldAscii(n, "Connection") && hasToken(v, token)) return true;
    }
    return false;
  };
  keepAlive_ = http10_ ? connection("keep-alive") : !connection("close");

  bool chunked = false;
  bool hasLength = false;
  std::uint64_t length = 0;
  for (const auto& [n, v] : headers) {
    if (text::equalFoldAscii(n, "Transfer-Encoding")) {
      // Only "chunked" alone: any other coding would leave the body's end unknown.
      if (chunked || !text::equalFoldAscii(trimOws(v), "chunked")) {
        return fail(501, "transfer coding not supported");
      }
      chunked = true;
    } else if (text::equalFoldAscii(n, "Content-Length")) {
      std::uint64_t n2 = 0;
      if (!parseDecimal(trimOws(v), n2)) return fail(400, std::string(kBadLength));
      if (hasLength && n2 != length) return fail(400, std::string(kBadLength));
      hasLength = true;
      length = n2;
    }
  }
  // Both at once is how requests are smuggled past a proxy: refused outright.
  if (chunked && hasLength) return fail(400, "both content-length and chunked");
  if (chunked && http10_) return fail(400, std::string(kBadChunk));
  if (hasLength && length > limits_.maxBody) return fail(413, "request body too large");
  auto expect = headerValue(headers, "Expect");
  if (!expect.empty()) {
    if (!text::equalFoldAscii(trimOws(expect), "100-continue")) {
      return fail(417, "expectation not supported");
    }
    expectContinue_ = !http10_;
  }
  headerBytes_ = 0;
  headerLines_ = 0;
  if (chunked) {
    phase_ = Phase::ChunkSize;
    return true;
  }
  if (length == 0) {
    complete();
    return false;
  }
  request_.body.reserve(static_cast<std::size_t>(length));
  remaining_ = length;
  phase_ = Phase::Body;
  return true;
}

bool RequestParser::parseChunkSize(std::string_view line) {
  auto semi = line.find(';');
  auto digits = trimOws(line.substr(0, semi));
  if (digits.empty() || digits.size() > 15) return fail(400, std::string(kBadChunk));
  std::uint64_t size = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return fail(400, std::string(kBadChunk));
    }
    size = size * 16 + static_cast<std::uint64_t>(d);
  }
  if (size > limits_.maxBody || request_.body.size() + size > limits_.maxBody) {
    return fail(413, "request body too large");
  }
  if (size == 0) {
    phase_ = Phase::Trailers;
    return true;
  }
  remaining_ = size;
  phase_ = Phase::ChunkData;
  return true;
}

void RequestParser::complete() {
  phase_ = Phase::Done;
  state_ = State::Complete;
}

Request RequestParser::take() {
  Request out = std::move(request_);
  request_ = Request{};
  phase_ = Phase::RequestLine;
  state_ = State::NeedMore;
  http10_ = false;
  expectContinue_ = false;
  headerBytes_ = 0;
  headerLines_ = 0;
  remaining_ = 0;
  // The bytes of the next request stay; parsing them waits for the next feed().
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  return out;
}

Result<ConnectTarget> parseAuthority(std::string_view target) {
  constexpr std::string_view kBad = "malformed connect target";
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return fail(std::string(kBad));
  auto host = target.substr(0, colon);
  auto portText = target.substr(colon + 1);
  std::uint64_t port = 0;
  if (portText.size() > 5 || !parseDecimal(portText, port) || port == 0 || port > 65535) {
    return fail(std::string(kBad));
  }
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return fail(std::string(kBad));
    for (char c : host.substr(1, host.size() - 2)) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                c == ':' || c == '.';
      if (!ok) return fail(std::string(kBad));
    }
  } else {
    if (host.size() > 253) return fail(std::string(kBad));
    for (char c : host) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                c == '-' || c == '.' || c == '_';
      if (!ok) return fail(std::string(kBad));
    }
  }
  ConnectTarget out;
  out.host = text::toLowerAscii(host);
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

Result<ConnectTarget> parseConnectLine(std::string_view line) {
  RequestParser parser;
  std::string head(line);
  head += "\r\n\r\n";
  if (parser.feed(head) != RequestParser::State::Complete) {
    return fail(parser.errorText().empty() ? std::string(kBadRequestLine) : parser.errorText());
  }
  auto request = parser.take();
  if (request.method != "CONNECT") return fail("not a connect request");
  return parseAuthority(request.target);
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Content";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

}  // namespace ov::sandbox
