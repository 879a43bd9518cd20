#include "cli/run.h"

#include <exception>
#include <string_view>

#include "cli/command.h"
#include "cli/dispatch.h"
#include "cli/json_result.h"
#include "cli/redact.h"
#include "platform/fs/file.h"
#include "platform/text/text.h"

namespace ov::cli {
namespace {

constexpr std::string_view kUsage =
    "Usage: ov-cli '{\"service\":\"gmail\", \"action\":\"send\", \"data\":{...}}'\n"
    "   or: ov-cli --payload-file <path>\n";
constexpr std::string_view kPayloadOption = "--payload-file";
constexpr std::string_view kMissingPath = "Error: --payload-file requires a path argument\n";
constexpr std::string_view kReadFailed = "Error reading payload file: ";
constexpr std::string_view kParseFailed = "Error parsing JSON argument: ";
constexpr std::string_view kNotUtf8 = "The input is not valid UTF-8 encoded text: ";
constexpr std::string_view kUnknownService = "Unknown service: ";
constexpr std::string_view kUnknownAction = "Unknown action: ";

// What a run prints when something escaped every other path: still one result line.
constexpr std::string_view kInternalFailure =
    "{\"success\":false,\"message\":\"Internal error\"}\n";

// A front-end line echoes text from the caller (a name, a path, the payload). The product reads
// one line per run, so a line break in that text would end the line early and let the rest pass
// for a line of its own, a forged result record among them. CR and LF are written as the two
// characters \r and \n; every other byte is echoed as it stands.
std::string line(std::string_view prefix, std::string_view detail) {
  std::string out;
  out.reserve(prefix.size() + detail.size() + 1);
  out.append(prefix);
  for (const char c : detail) {
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

std::string runPayloadUnguarded(std::string_view payload, const services::RunContext& ctx) {
  auto command = decodeCommand(payload);
  if (!command) return line(kParseFailed, command.error().text);

  // The payload is echoed back here, so credentials in it are masked first.
  if (!text::isValidUtf8(payload)) return line(kNotUtf8, redactSecrets(payload));

  auto result = dispatch(command->Service, command->Action, command->Data, ctx);
  switch (result.outcome) {
    case Dispatch::Outcome::UnknownService:
      return line(kUnknownService, command->Service);
    case Dispatch::Outcome::UnknownAction:
      return line(kUnknownAction, command->Action);
    case Dispatch::Outcome::Done:
      break;
  }
  return JsonResult(*result.record);
}

std::string runUnguarded(const std::vector<std::string>& args, const services::RunContext& ctx) {
  // "--stream" alone starts the worker before a run begins; with more after it, it is misused.
  if (args.empty() || args[0] == kStreamOption) return std::string(kUsage);

  if (args[0] == kPayloadOption) {
    if (args.size() < 2) return std::string(kMissingPath);
    auto bytes = fs::readFile(args[1], kMaxPayloadBytes);
    if (!bytes) return payloadReadFailure(bytes.error().text);
    return runPayloadUnguarded(*bytes, ctx);
  }
  return runPayloadUnguarded(args[0], ctx);
}

}  // namespace

std::string run(const std::vector<std::string>& args, const services::RunContext& ctx) {
  try {
    return runUnguarded(args, ctx);
  } catch (...) {
    return std::string(kInternalFailure);
  }
}

std::string runPayload(std::string_view payload, const services::RunContext& ctx) {
  try {
    return runPayloadUnguarded(payload, ctx);
  } catch (...) {
    return std::string(kInternalFailure);
  }
}

std::string payloadReadFailure(std::string_view detail) {
  return line(kReadFailed, detail);
}

}  // namespace ov::cli
