#include "cli/json_result.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "platform/json/writer.h"

namespace ov::cli {
namespace {

// Room for everything of a record but its long texts: member names, literals, short answers.
constexpr std::size_t kRecordFrame = 4096;
constexpr std::size_t kMeasureSlice = 64 * 1024;

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// How many bytes the writer puts out for `s`, quotes included. Measured by writing it in slices
// that each begin at the start of a character, so that every slice is escaped exactly as it is
// inside the whole; only one slice is held at a time.
std::size_t writtenSize(std::string_view s) {
  std::size_t size = 2;
  std::string slice;
  while (!s.empty()) {
    std::size_t n = std::min(kMeasureSlice, s.size());
    while (n < s.size() && n > 0 && isContinuationByte(s[n])) --n;
    if (n == 0) n = std::min(kMeasureSlice, s.size());
    slice.clear();
    json::writeString(slice, s.substr(0, n));
    size += slice.size() - 2;
    s.remove_prefix(n);
  }
  return size;
}

// What the line of a record will take, within kRecordFrame, when its answer is a text or none.
// An answer body quoted in a message can be as large as the answer limit: with the line's whole
// size reserved up front, the line is written once, never grown by doubling while the message
// is still held beside it.
std::size_t lineSize(const services::ResultRecord& record) {
  return std::visit(
      [](const auto& r) {
        std::size_t size = kRecordFrame + writtenSize(r.Message);
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, services::OpenAIResult>) {
          size += writtenSize(r.Answer);
          for (const auto& call : r.ToolTrace) {
            size +=
                writtenSize(call.Name) + writtenSize(call.Arguments) + writtenSize(call.Response);
          }
        }
        return size;
      },
      record);
}

}  // namespace

std::string JsonResult(const services::ResultRecord& result) {
  std::string line;
  line.reserve(lineSize(result));
  if (!services::encodeRecord(line, result)) {
    line.assign(kMarshalFailure);
  }
  line.push_back('\n');
  return line;
}

std::string JsonResult(services::ResultRecord result, const services::Secrets& secrets) {
  secrets.mask(result);
  return JsonResult(result);
}

std::string errorDetailJson(const services::ErrorDetail& detail, const services::Secrets& secrets) {
  std::string out = "{";
  if (detail.status) out += "\"status\":" + std::to_string(*detail.status) + ",";
  if (!detail.code.empty()) {
    // A code comes from an answer, which may echo what the command sent.
    std::string code = detail.code;
    secrets.mask(code);
    out += "\"code\":";
    json::writeString(out, code);
    out += ",";
  }
  if (detail.retryAfterSeconds) {
    out += "\"retryAfterSeconds\":" + std::to_string(*detail.retryAfterSeconds) + ",";
  }
  out += detail.retryable ? "\"retryable\":true}" : "\"retryable\":false}";
  return out;
}

std::string JsonResult(services::ResultRecord result, const services::Secrets& secrets,
                       const services::ErrorDetail* detail) {
  const bool success = std::visit([](const auto& r) { return r.Success; }, result);
  std::string line = JsonResult(std::move(result), secrets);
  constexpr std::string_view kFailed = "{\"success\":false";
  constexpr std::string_view kMessage = ",\"message\":\"";
  if (detail == nullptr || success || line.compare(0, kFailed.size(), kFailed) != 0) return line;
  std::size_t at = kFailed.size();
  if (line.compare(at, kMessage.size(), kMessage) == 0) {
    // Past the message's closing quote: the writer escapes every quote inside it.
    at += kMessage.size();
    while (at < line.size() && line[at] != '"') at += line[at] == '\\' ? 2 : 1;
    ++at;
  }
  if (at > line.size()) return line;
  line.insert(at, ",\"error\":" + errorDetailJson(*detail, secrets));
  return line;
}

bool writeStdout(std::string_view bytes) {
  // Nothing else writes to stdout, so bypassing stdio keeps the line in one system call.
  std::fflush(stdout);
  while (!bytes.empty()) {
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace ov::cli
