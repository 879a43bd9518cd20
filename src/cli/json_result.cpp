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

// Room for everything of a record but its texts and answers: member names, literals.
constexpr std::size_t kRecordFrame = 4096;

// What the line of a record will take, within kRecordFrame. An answer or a message quoting an
// answer body can be as large as the answer limit: with the line's whole size reserved up front,
// the line is written once, never grown by doubling (which holds the old and the new room at
// once, and touches about twice the line's pages in all).
std::size_t lineSize(const services::ResultRecord& record) {
  return std::visit(
      [](const auto& r) {
        std::size_t size = kRecordFrame + json::writtenStringSize(r.Message);
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, services::OpenAIResult>) {
          size += json::writtenStringSize(r.Answer);
          for (const auto& call : r.ToolTrace) {
            size += json::writtenStringSize(call.Name) + json::writtenStringSize(call.Arguments) +
                    json::writtenStringSize(call.Response);
          }
        } else if constexpr (requires { r.Answer.has_value(); }) {
          if (r.Answer) size += json::writtenSize(*r.Answer);
        } else if constexpr (requires { r.Answer.begin(); }) {
          for (const auto& [key, value] : r.Answer) {
            size += json::writtenStringSize(key) + 2 + json::writtenSize(value);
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
