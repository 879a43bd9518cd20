// The whole front end: any argument bytes must end in one of the command's own lines or one
// result record, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/run.h"
#include "platform/json/reader.h"

namespace {

ov::services::RunContext closedContext() {
  // Every service address points at a closed local port, so a command that gets as far as a
  // request fails fast instead of reaching out.
  ov::services::RunContext ctx;
  const std::string closed = "https://127.0.0.1:9";
  ctx.endpoints.googleTokenUri = closed + "/token";
  ctx.endpoints.googleApisBase = closed;
  ctx.endpoints.gmailBase = closed + "/";
  ctx.endpoints.microsoftLoginBase = closed;
  ctx.endpoints.graphBase = closed + "/v1.0";
  ctx.endpoints.openAIBase = closed + "/v1";
  ctx.endpoints.mcpDefaultEndpoint = closed + "/api/v1/mcp/events";
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ov::services::RunContext ctx = closedContext();
  const std::string arg(reinterpret_cast<const char*>(data), size);
  const std::string out = ov::cli::run({arg}, ctx);
  if (out.empty() || out.back() != '\n') std::abort();
  // A result record is always one line of valid JSON.
  if (out.front() == '{') {
    const std::string_view record(out.data(), out.size() - 1);
    if (record.find('\n') != std::string_view::npos) std::abort();
    if (!ov::json::parse(record)) std::abort();
  }
  return 0;
}
