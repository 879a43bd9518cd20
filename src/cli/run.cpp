#include "cli/run.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "cli/command.h"
#include "cli/dispatch.h"
#include "cli/json_result.h"
#include "cli/redact.h"
#include "platform/fs/file.h"
#include "platform/http/library_versions.h"
#include "platform/json/writer.h"
#include "platform/netlib/library.h"
#include "platform/text/text.h"
#include "services/auth/token_cache.h"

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
constexpr std::string_view kVersionOption = "--version";
constexpr std::string_view kHelpOption = "--help";
// The payload path that stands for standard input; a file of that name is still "./-".
constexpr std::string_view kStdinPath = "-";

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

#ifndef OV_VERSION
#define OV_VERSION "0"
#endif

// "ov-cli 0.1.0 (libcurl 7.88.1-10+deb12u15, OpenSSL 3.0.17, nghttp2 1.52.0)"
std::string versionLine() {
  const auto libs = http::libraryVersions();
  std::string out = "ov-cli " OV_VERSION " (libcurl " + libs.curl + ", OpenSSL " + libs.openssl;
  if (!libs.nghttp2.empty()) out += ", nghttp2 " + libs.nghttp2;
  out += ")\n";
  return out;
}

std::string helpText() {
  std::string out =
      "ov-cli " OV_VERSION
      ": performs one JSON command against an outside service and prints\n"
      "one line: a JSON result record, or a plain-text line for a malformed command.\n"
      "\n"
      "Usage: ov-cli '<command JSON>'\n"
      "       ov-cli --payload-file <path>    (the path - reads standard input)\n"
      "       ov-cli --stream                 (one command per line of standard input)\n"
      "       ov-cli --stream --parallel N    (the same, up to N commands at once, 1 to 64)\n"
      "       ov-cli --error-detail '<command JSON>'   (a failure record tells what failed)\n"
      "       ov-cli --stream [--parallel N] [--error-detail] [--retry-throttled]\n"
      "       ov-cli --version | --help\n"
      "\n"
      "The command: {\"service\":\"<service>\",\"action\":\"<action>\",\"data\":{...}}\n"
      "\n"
      "Services and actions:\n";
  for (const auto& entry : serviceActions()) {
    std::string row = "  " + std::string(entry.service);
    row.resize(std::max<std::size_t>(row.size() + 1, 13), ' ');
    for (std::size_t i = 0; i < entry.actions.size(); ++i) {
      if (i > 0) row += ", ";
      row += entry.actions[i];
    }
    out += row + "\n";
  }
  out +=
      "\n"
      "The manual: man ov-cli.\n";
  return out;
}

// --version and --help stand alone as the first argument; no command JSON begins with "--".
std::optional<std::string> informationOption(const std::vector<std::string>& args) {
  if (args[0] == kVersionOption) return versionLine();
  if (args[0] == kHelpOption) return helpText();
  return std::nullopt;
}

// The payload: the first argument, or the file (or standard input) that --payload-file names.
// On failure the front end's line to print.
Result<std::string> readPayload(const std::vector<std::string>& args) {
  if (args[0] != kPayloadOption) return args[0];
  if (args.size() < 2) return fail(std::string(kMissingPath));
  auto bytes = args[1] == kStdinPath ? fs::readStdin(kMaxPayloadBytes)
                                     : fs::readFile(args[1], kMaxPayloadBytes);
  if (!bytes) return fail(payloadReadFailure(bytes.error().text));
  return bytes;
}

// In a worker, every line masks every token the worker holds, whichever command's credential
// brought it: a front-end line echoes the caller's text, which may quote one too.
std::string maskKeptTokens(std::string text, const services::RunContext& ctx) {
  if (!ctx.tokens || ctx.tokens->size() == 0) return text;
  services::Secrets kept;
  ctx.tokens->addTo(kept);
  kept.mask(text);
  return text;
}

std::string runPayloadUnguarded(std::string_view payload, const services::RunContext& ctx) {
  if (ctx.errorDetail && !ctx.answers) {
    // The failures a command met are its own, as its credentials are.
    services::RunContext detailed = ctx;
    detailed.answers = std::make_shared<services::AnswerLog>();
    return runPayloadUnguarded(payload, detailed);
  }
  auto command = decodeCommand(payload);
  if (!command) return maskKeptTokens(line(kParseFailed, command.error().text), ctx);

  // The payload is echoed back here, so credentials in it are masked first.
  if (!text::isValidUtf8(payload)) {
    return maskKeptTokens(line(kNotUtf8, redactSecrets(payload)), ctx);
  }

  // The credentials this command learns are its own: they are masked in its line and end with
  // it, whatever the caller runs next with the same context.
  services::RunContext commandCtx = ctx;
  commandCtx.secrets = std::make_shared<services::Secrets>();
  auto result = dispatch(command->Service, command->Action, command->Data, commandCtx);
  switch (result.outcome) {
    case Dispatch::Outcome::UnknownService:
      return maskKeptTokens(line(kUnknownService, command->Service), ctx);
    case Dispatch::Outcome::UnknownAction:
      return maskKeptTokens(line(kUnknownAction, command->Action), ctx);
    case Dispatch::Outcome::Done:
      break;
  }
  // An answer to this command may quote a token that another command's credential brought.
  if (ctx.tokens) ctx.tokens->addTo(*commandCtx.secrets);
  if (commandCtx.answers) {
    const services::ErrorDetail detail = commandCtx.answers->detail(commandCtx.now());
    return JsonResult(std::move(*result.record), *commandCtx.secrets, &detail);
  }
  return JsonResult(std::move(*result.record), *commandCtx.secrets);
}

std::string runUnguarded(const std::vector<std::string>& args, const services::RunContext& ctx) {
  if (!args.empty() && args[0] == kErrorDetailOption) {
    services::RunContext detailed = ctx;
    detailed.errorDetail = true;
    return runUnguarded(std::vector<std::string>(args.begin() + 1, args.end()), detailed);
  }
  // "--stream" alone starts the worker before a run begins; with more after it, it is misused.
  if (args.empty() || args[0] == kStreamOption) return std::string(kUsage);
  if (auto info = informationOption(args)) return std::move(*info);

  auto read = readPayload(args);
  if (!read) return read.error().text;
  return runPayloadUnguarded(*read, ctx);
}

// A program whose libcurl and OpenSSL could not be loaded (a broken installation) still answers
// with one record, which says what is missing: the file's path, never anything of the command.
std::string networkLibraryFailure(const netlib::Unavailable& e) {
  try {
    std::string out = "{\"success\":false,\"message\":";
    json::writeString(out, std::string("Internal error: ") + e.what());
    out += "}\n";
    return out;
  } catch (...) {
    return std::string(kInternalFailure);
  }
}

}  // namespace

std::string run(const std::vector<std::string>& args, const services::RunContext& ctx) {
  try {
    return runUnguarded(args, ctx);
  } catch (const netlib::Unavailable& e) {
    return networkLibraryFailure(e);
  } catch (...) {
    return std::string(kInternalFailure);
  }
}

std::string runPayload(std::string_view payload, const services::RunContext& ctx) {
  try {
    return runPayloadUnguarded(payload, ctx);
  } catch (const netlib::Unavailable& e) {
    return networkLibraryFailure(e);
  } catch (...) {
    return std::string(kInternalFailure);
  }
}

std::string payloadReadFailure(std::string_view detail) {
  return line(kReadFailed, detail);
}

}  // namespace ov::cli
