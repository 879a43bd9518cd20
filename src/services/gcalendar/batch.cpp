#include "services/gcalendar/batch.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <utility>

#include "platform/json/reader.h"
#include "platform/mime/multipart_reader.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "services/data_keys.h"
#include "services/gcalendar/calendar_client.h"
#include "services/gcalendar/event_record.h"
#include "services/gcalendar/gcalendar.h"
#include "services/gcalendar/operations.h"

namespace ov::services {
namespace {

constexpr std::string_view kEventIdsRequired = "eventIDs is required and must be a non-empty array";
constexpr std::string_view kNoValidIds = "No valid eventIDs provided";
constexpr std::string_view kCreateFailed = "Failed to create batch request: ";
constexpr std::string_view kRequestFailed = "Batch request failed: ";
constexpr std::string_view kReadFailed = "Failed to read batch response: ";
constexpr std::string_view kBadStatus = "Batch request returned status ";
constexpr std::string_view kNotMultipart = "Unexpected Content-Type in batch response";
constexpr std::string_view kNoBoundary = "Failed to extract boundary from Content-Type";
constexpr std::string_view kPartsUnreadable = "Failed to read batch response parts: ";
constexpr std::string_view kPartUnreadable = "Failed to read sub-response: ";
constexpr std::string_view kPartNotHttp = "Failed to parse sub-response: ";
constexpr std::string_view kRetrieveFailed = "Failed to retrieve event: ";
constexpr std::string_view kUndecodable = "Failed to unmarshal event data: ";
constexpr std::string_view kNoResponse = "No response received for this eventID";
constexpr std::string_view kAllRetrieved = "Batch events processed successfully";
constexpr std::string_view kSomeFailed = "Some events failed to retrieve";
constexpr std::string_view kUnknownEventId = "unknown_event_id";

constexpr std::string_view kMultipartMixed = "multipart/mixed";
constexpr std::string_view kRequestLineStart = "GET /calendar/v3/calendars/";
constexpr std::string_view kRequestLineEnd = " HTTP/1.1";
constexpr std::string_view kEventsSegment = "/events/";

std::int64_t nanosSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Read while the program starts (static initialisation). The generator itself is built on its
// first draw, from this value, so a run that reads no batch pays one clock read and nothing else.
const std::int64_t kProgramStartNanos = nanosSinceEpoch();

std::mt19937_64& boundaryGenerator() {
  static std::mt19937_64 generator(static_cast<std::uint64_t>(kProgramStartNanos));
  return generator;
}

EventResult failure(std::string message) {
  return EventResult{false, std::move(message), {}};
}

EventResult failure(std::string_view prefix, const Error& error) {
  return failure(std::string(prefix) + error.text);
}

json::Value errorEntry(std::string message) {
  return json::Value(json::Object{{"error", json::Value(std::move(message))}});
}

// Takes the first line of `rest`, line feed included, off its front; nothing when `rest` holds no
// line feed.
std::optional<std::string_view> takeLine(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, nl + 1);
  rest.remove_prefix(nl + 1);
  return line;
}

// A decimal integer with an optional sign that fits 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Undoes http::urlEncode: every "%" must start two hexadecimal digits.
Result<std::string> percentDecode(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    if (i + 2 >= segment.size()) return fail("percent sign without two hexadecimal digits");
    const int high = hexValue(segment[i + 1]);
    const int low = hexValue(segment[i + 2]);
    if (high < 0 || low < 0) return fail("percent sign without two hexadecimal digits");
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string_view contentTypeOf(const std::vector<http::Header>& headers) {
  for (const auto& h : headers) {
    if (text::equalFoldAscii(h.name, "Content-Type")) return h.value;
  }
  return {};
}

// The answer's entries in the order the parts came; a later entry for a key replaces an earlier
// one. Gathered first and sorted once at the end: thousands of entries inserted one by one into
// the sorted object would cost time quadratic in their number.
using Entries = decltype(BatchAnswer::entries);

json::Object answerOf(Entries entries) {
  // The object keeps the first of repeated names, so the latest entry is put first.
  std::reverse(entries.begin(), entries.end());
  return json::Object(std::make_move_iterator(entries.begin()),
                      std::make_move_iterator(entries.end()));
}

// Where a part with a status of 200 to 299 goes: the event under its own "id"; a body that is
// not an event under the "id" it names, if it names one as a string. Gives whether it was an
// event.
bool storeEvent(const HTTPResponse& response, Entries& answer) {
  auto event = decodeEvent(response.Body);
  if (event) {
    const json::Value* id = event->find("id");
    std::string key = id && id->isString() ? id->asString() : std::string();
    answer.emplace_back(std::move(key), std::move(*event));
    return true;
  }
  std::string key;
  if (auto body = json::parse(response.Body); body) {
    if (const json::Value* id = body->find("id"); id && id->isString()) key = id->asString();
  }
  answer.emplace_back(std::move(key), errorEntry(std::string(kUndecodable) + event.error().text));
  return false;
}

}  // namespace

std::string generateBoundary() {
  const std::uint64_t draw = boundaryGenerator()() >> 1;  // 0 to 2^63 - 1, every value alike
  return std::to_string(nanosSinceEpoch()) + "_" + std::to_string(draw);
}

void seedBoundaryGenerator(std::uint64_t seed) {
  boundaryGenerator().seed(seed);
}

EmbeddedRequests embedRequests(std::string_view calendarId, std::vector<std::string> eventIds) {
  EmbeddedRequests requests;
  requests.lines.reserve(eventIds.size());
  for (const auto& id : eventIds) {
    std::string line = "GET ";
    line += eventsPath(calendarId, id);
    line += kRequestLineEnd;
    requests.lines.push_back(std::move(line));
  }
  requests.eventIds = std::move(eventIds);
  return requests;
}

Result<std::string> hostOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return fail("the address has no host: " + text::quote(url));
  }
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // user information never goes into a Host line
  }
  if (authority.empty() || authority.front() == ':') {
    return fail("the address has no host: " + text::quote(url));
  }
  for (const char c : authority) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return fail("the address has an invalid host: " + text::quote(url));
  }
  return std::string(authority);
}

std::string batchBody(std::string_view boundary, std::string_view host,
                      const std::vector<std::string>& requestLines) {
  constexpr std::string_view kPartHeaders =
      "\r\nContent-Type: application/http\r\nContent-Transfer-Encoding: binary\r\n\r\n";
  constexpr std::string_view kHost = "\r\nHost: ";
  std::size_t size = boundary.size() + 6;
  for (const auto& line : requestLines) {
    size +=
        2 + boundary.size() + kPartHeaders.size() + line.size() + kHost.size() + host.size() + 4;
  }
  std::string body;
  body.reserve(size);
  for (const auto& line : requestLines) {
    body += "--";
    body += boundary;
    body += kPartHeaders;
    body += line;
    body += kHost;
    body += host;
    body += "\r\n\r\n";
  }
  body += "--";
  body += boundary;
  body += "--\r\n";
  return body;
}

Result<http::Request> batchRequest(std::string_view apiBase, std::string_view boundary,
                                   const EmbeddedRequests& requests) {
  auto host = hostOf(apiBase);
  if (!host) return tl::unexpected(host.error());
  http::Request request;
  request.method = "POST";
  request.url = std::string(apiBase) + "/batch/calendar/v3";
  request.headers.push_back({"Content-Type", "multipart/mixed; boundary=" + std::string(boundary)});
  request.body = batchBody(boundary, *host, requests.lines);
  return request;
}

std::string extractBoundary(std::string_view contentType) {
  constexpr std::string_view kParameter = "boundary=";
  const std::size_t at = contentType.find(kParameter);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + kParameter.size();
  const std::size_t next = contentType.find(kParameter, start);
  return std::string(
      contentType.substr(start, next == std::string_view::npos ? next : next - start));
}

Result<void> parseSubResponse(std::string_view part, HTTPResponse& response) {
  std::string_view rest = part;
  const auto statusLine = takeLine(rest);
  if (!statusLine) return fail("failed to read status line: the part has no line break");

  const std::string_view status = text::trimSpace(*statusLine);
  const std::size_t firstSpace = status.find(' ');
  if (firstSpace == std::string_view::npos) {
    return fail("invalid status line: " + std::string(status));
  }
  std::string_view code = status.substr(firstSpace + 1);
  code = code.substr(0, code.find(' '));
  const auto value = parseDecimal(code);
  if (!value) return fail("invalid status code: " + std::string(code));

  for (;;) {
    const auto line = takeLine(rest);
    if (!line) {
      return fail("failed to read headers: the part ends before the empty line after its headers");
    }
    if (text::trimSpace(*line).empty()) break;
  }
  // The part is already in memory, so reading the body cannot fail.
  response.StatusCode = *value;
  response.Body.assign(rest);  // a reused response keeps its buffer
  return {};
}

std::string extractEventIDFromRequest(std::string_view requestLine) {
  if (requestLine.substr(0, kRequestLineStart.size()) != kRequestLineStart) return {};
  if (requestLine.size() < kRequestLineStart.size() + kRequestLineEnd.size() ||
      requestLine.substr(requestLine.size() - kRequestLineEnd.size()) != kRequestLineEnd) {
    return {};
  }
  std::string_view path =
      requestLine.substr(kRequestLineStart.size(),
                         requestLine.size() - kRequestLineStart.size() - kRequestLineEnd.size());
  // Both identifiers are single encoded segments, so the first "/" ends the calendar.
  const std::size_t slash = path.find('/');
  if (slash == 0 || slash == std::string_view::npos ||
      path.substr(slash, kEventsSegment.size()) != kEventsSegment) {
    return {};
  }
  const std::string_view segment = path.substr(slash + kEventsSegment.size());
  if (segment.empty() || segment.find_first_of("/ ") != std::string_view::npos) return {};
  auto id = percentDecode(segment);
  return id ? std::move(*id) : std::string();
}

std::size_t maxAnswerParts(std::size_t requests) {
  return requests + std::max<std::size_t>(requests, 100);
}

std::optional<EventResult> gatherBatchAnswer(long status, std::string_view contentType,
                                             std::string_view body,
                                             const EmbeddedRequests& requests, BatchAnswer& into) {
  if (status != 200) return failure(std::string(kBadStatus) + std::to_string(status));
  // Byte for byte, letter case included.
  if (contentType.substr(0, kMultipartMixed.size()) != kMultipartMixed) {
    return failure(std::string(kNotMultipart));
  }
  const std::string boundary = extractBoundary(contentType);
  if (boundary.empty()) return failure(std::string(kNoBoundary));

  mime::MultipartLimits limits;
  limits.maxParts = maxAnswerParts(requests.lines.size());
  mime::MultipartReader reader(body, boundary, limits);
  mime::Part part;
  // One response for all parts, so that its body buffer is allocated once, not per part.
  HTTPResponse response;
  for (std::size_t index = 0;; ++index) {
    auto more = reader.nextPart(part);
    if (!more) return failure(kPartsUnreadable, more.error());
    if (!*more) break;
    auto content = reader.content();
    if (!content) return failure(kPartUnreadable, content.error());

    // Google answers in request order: the part's position names the request it answers.
    if (index < requests.lines.size()) {
      response.Request.assign(requests.lines[index]);
    } else {
      response.Request.clear();
    }
    if (auto ok = parseSubResponse(*content, response); !ok) {
      return failure(kPartNotHttp, ok.error());
    }
    if (response.StatusCode >= 200 && response.StatusCode <= 299) {
      if (!storeEvent(response, into.entries)) into.success = false;
      continue;
    }
    std::string key = extractEventIDFromRequest(response.Request);
    if (key.empty()) key = kUnknownEventId;
    into.entries.emplace_back(std::move(key),
                              errorEntry(std::string(kRetrieveFailed) + response.Body));
    into.success = false;
  }
  return std::nullopt;
}

BatchGetEventResult finishBatchAnswer(BatchAnswer gathered,
                                      const std::vector<std::string>& eventIds) {
  json::Object answer = answerOf(std::move(gathered.entries));

  BatchGetEventResult result;
  result.Success = gathered.success;
  result.Message = gathered.success ? kAllRetrieved : kSomeFailed;
  const json::Value noResponse = errorEntry(std::string(kNoResponse));
  Entries missing;
  for (const auto& id : eventIds) {
    if (!answer.contains(id)) missing.emplace_back(id, noResponse);
  }
  answer.insert(std::make_move_iterator(missing.begin()), std::make_move_iterator(missing.end()));
  result.Answer = std::move(answer);
  return result;
}

ResultRecord readBatchAnswer(long status, std::string_view contentType, std::string_view body,
                             const EmbeddedRequests& requests) {
  BatchAnswer gathered;
  if (auto failed = gatherBatchAnswer(status, contentType, body, requests, gathered)) {
    return std::move(*failed);
  }
  return finishBatchAnswer(std::move(gathered), requests.eventIds);
}

ResultRecord GCalendarService::BatchGetEvents(const json::Value& input) {
  auto begun = start(input);
  if (!begun) return std::move(begun.error());
  const auto& [data, clients, calendar] = *begun;

  const json::Value* ids = dataKey(data, "eventIDs");
  if (!ids || !ids->isArray() || ids->asArray().empty()) {
    return failure(std::string(kEventIdsRequired));
  }
  std::vector<std::string> eventIds;
  for (const auto& id : ids->asArray()) {
    if (id.isString() && !id.asString().empty()) eventIds.push_back(id.asString());
  }
  if (eventIds.empty()) return failure(std::string(kNoValidIds));

  // Google refuses a batch of more calls than it takes, so a longer list goes out in consecutive
  // batches, each built and read as a batch of its own. Their answers are gathered into one
  // record; a batch that fails as a whole ends the read, and nothing gathered before is printed.
  BatchAnswer gathered;
  for (std::size_t first = 0; first < eventIds.size(); first += kMaxBatchCalls) {
    const std::size_t last = std::min(eventIds.size(), first + kMaxBatchCalls);
    const EmbeddedRequests requests = embedRequests(
        calendar, std::vector<std::string>(eventIds.begin() + static_cast<std::ptrdiff_t>(first),
                                           eventIds.begin() + static_cast<std::ptrdiff_t>(last)));
    const std::string boundary = "batch_" + generateBoundary();
    auto request = batchRequest(ctx.endpoints.googleApisBase, boundary, requests);
    if (!request) return failure(kCreateFailed, request.error());

    // The client hands over the whole answer or none. A transfer that broke off once the status
    // line had come is an answer that could not be read; one that broke before it, no answer.
    auto response = clients.http->send(std::move(*request));
    if (!response) {
      return failure(response.error().answerStarted ? kReadFailed : kRequestFailed,
                     response.error());
    }
    if (auto failed = gatherBatchAnswer(response->status, contentTypeOf(response->headers),
                                        response->body, requests, gathered)) {
      return std::move(*failed);
    }
  }
  return finishBatchAnswer(std::move(gathered), eventIds);
}

}  // namespace ov::services
