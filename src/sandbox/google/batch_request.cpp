#include "sandbox/google/batch_request.h"

#include "platform/mime/multipart_reader.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "sandbox/core/http_parser.h"

namespace ov::sandbox::google {
namespace {

constexpr std::string_view kMultipartMixed = "multipart/mixed";
constexpr std::string_view kApplicationHttp = "application/http";

tl::unexpected<BatchReadError> malformed(std::string text) {
  return tl::unexpected<BatchReadError>(BatchReadError{false, std::move(text)});
}

// Takes one line (without its CR LF or LF) off the front of `rest`; the last line may lack a
// line break.
std::string_view takeLine(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
  }
  return true;
}

// The embedded request of one part: request line, header lines, an empty line, the body. The
// empty line may be missing when there is no body (the part's content ends with the headers).
tl::expected<InnerRequest, BatchReadError> readInner(std::string_view content,
                                                     const BatchLimits& limits) {
  InnerRequest inner;
  std::string_view rest = content;
  // Blank lines in front of the request line are tolerated, as HTTP servers do.
  std::string_view line;
  do {
    if (rest.empty()) return malformed("a part holds no request line");
    line = takeLine(rest);
  } while (text::trimSpace(line).empty());
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return malformed("a part's request line is not \"METHOD target HTTP/1.1\"");
  }
  inner.method = std::string(line.substr(0, sp1));
  inner.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(inner.method) || !isToken(inner.target) ||
      !text::startsWithFoldAscii(version, "HTTP/")) {
    return malformed("a part's request line is not \"METHOD target HTTP/1.1\"");
  }
  while (!rest.empty()) {
    line = takeLine(rest);
    if (line.empty()) break;
    if (inner.headers.size() >= limits.maxHeaderLines) {
      return malformed("a part's request has more than " + std::to_string(limits.maxHeaderLines) +
                       " header lines");
    }
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return malformed("a part's request has a malformed header line");
    }
    inner.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(text::trimSpace(line.substr(colon + 1))));
  }
  inner.body = std::string(rest);
  return inner;
}

}  // namespace

std::string mixedBoundary(std::string_view contentType) {
  const std::size_t semi = contentType.find(';');
  if (!text::equalFoldAscii(text::trimSpace(contentType.substr(0, semi)), kMultipartMixed)) {
    return {};
  }
  std::string_view params =
      semi == std::string_view::npos ? std::string_view() : contentType.substr(semi + 1);
  while (!params.empty()) {
    const std::size_t eq = params.find('=');
    if (eq == std::string_view::npos) break;
    const std::string_view name = text::trimSpace(params.substr(0, eq));
    params.remove_prefix(eq + 1);
    std::string value;
    if (!params.empty() && params.front() == '"') {
      std::size_t i = 1;
      for (; i < params.size() && params[i] != '"'; ++i) {
        if (params[i] == '\\' && i + 1 < params.size()) ++i;
        value.push_back(params[i]);
      }
      params.remove_prefix(std::min(i + 1, params.size()));
      const std::size_t next = params.find(';');
      params.remove_prefix(next == std::string_view::npos ? params.size() : next + 1);
    } else {
      const std::size_t next = params.find(';');
      value = std::string(text::trimSpace(params.substr(0, next)));
      params.remove_prefix(next == std::string_view::npos ? params.size() : next + 1);
    }
    if (text::equalFoldAscii(name, "boundary")) return value;
  }
  return {};
}

tl::expected<std::vector<InnerRequest>, BatchReadError> readBatchRequest(
    std::string_view contentType, std::string_view body, const BatchLimits& limits) {
  const std::string boundary = mixedBoundary(contentType);
  if (boundary.empty()) return malformed("the Content-Type is not multipart/mixed with a boundary");
  mime::MultipartLimits readerLimits;
  // One part beyond the limit is read, so that "too many" is told apart from a broken body.
  readerLimits.maxParts = limits.maxCalls + 1;
  readerLimits.maxHeaderBytes = 16 * 1024;
  readerLimits.maxHeaderLines = limits.maxHeaderLines;
  mime::MultipartReader reader(body, boundary, readerLimits);
  std::vector<InnerRequest> calls;
  mime::Part part;
  for (;;) {
    auto more = reader.nextPart(part);
    if (!more) return malformed(more.error().text);
    if (!*more) break;
    if (calls.size() == limits.maxCalls) {
      return tl::unexpected<BatchReadError>(
          BatchReadError{true, "A batch request cannot contain more than " +
                                   std::to_string(limits.maxCalls) + " calls"});
    }
    const std::string_view type = part.header("Content-Type");
    if (!type.empty() &&
        !text::equalFoldAscii(text::trimSpace(type.substr(0, type.find(';'))), kApplicationHttp)) {
      return malformed("a part's Content-Type is not application/http");
    }
    auto content = reader.content();
    if (!content) return malformed(content.error().text);
    if (content->size() > limits.maxPartBytes) {
      return malformed("a part is larger than " + std::to_string(limits.maxPartBytes) + " bytes");
    }
    auto inner = readInner(*content, limits);
    if (!inner) return tl::unexpected(std::move(inner.error()));
    inner->contentId = std::string(part.header("Content-ID"));
    calls.push_back(std::move(*inner));
  }
  if (calls.empty()) return malformed("the batch request holds no part");
  return calls;
}

std::string answerContentId(std::string_view contentId, std::size_t position) {
  if (contentId.empty()) return "response-" + std::to_string(position);
  if (contentId.size() >= 2 && contentId.front() == '<' && contentId.back() == '>') {
    return "<response-" + std::string(contentId.substr(1, contentId.size() - 2)) + ">";
  }
  return "response-" + std::string(contentId);
}

std::string writeBatchAnswer(std::string_view boundary,
                             const std::vector<std::pair<std::string, Response>>& answers) {
  std::string out;
  for (const auto& [contentId, response] : answers) {
    out += "--";
    out += boundary;
    out += "\r\nContent-Type: application/http\r\nContent-ID: ";
    out += contentId;
    out += "\r\n\r\nHTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += reasonPhrase(response.status);
    out += "\r\n";
    for (const auto& [name, value] : response.headers) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    out += "Content-Length: ";
    out += std::to_string(response.body.size());
    out += "\r\n\r\n";
    out += response.body;
    out += "\r\n";
  }
  out += "--";
  out += boundary;
  out += "--\r\n";
  return out;
}

}  // namespace ov::sandbox::google
