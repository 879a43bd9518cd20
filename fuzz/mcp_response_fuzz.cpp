// The MCP answer decoding: any body becomes a raw result or an error, never a crash. A raw
// result is valid JSON; a JSON-RPC error's text is its MCPError's text; a tools/call result
// that is written out again (no text items) reads back and writes out the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/reader.h"
#include "services/assistant/mcp_client.h"
#include "services/assistant/openai.h"

namespace {

using namespace ov::services;

void checkToolCall(std::string_view raw) {
  auto result = decodeToolCallResult(raw);
  if (!result) return;
  const std::string output = toolCallOutput(*result);
  if (output.empty()) std::abort();  // the model always receives something
  bool hasText = false;
  if (result->Content) {
    for (const auto& item : *result->Content) hasText |= item.Type == "text" && !item.Text.empty();
  }
  if (result->IsError || hasText) return;
  // Invalid UTF-8 becomes an escaped U+FFFD on the first write and the character itself after
  // it, so from the second write on the text must stay the same.
  auto again = decodeToolCallResult(output);
  if (!again) std::abort();
  const std::string second = toolCallOutput(*again);
  auto third = decodeToolCallResult(second);
  if (!third || toolCallOutput(*third) != second) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto raw = decodeMCPResponse(body);
  if (raw) {
    if (!ov::json::parse(*raw)) std::abort();
    (void)decodeToolsListResult(*raw);
    checkToolCall(*raw);
  } else {
    if (raw.error().text.empty()) std::abort();
    if (raw.error().mcp && raw.error().mcp->Error() != raw.error().text) std::abort();
    (void)getUserFacingMCPError(raw.error());
  }
  // Also any text as an error's "data", as a tools/list result and as a tools/call result.
  mcpRPCError error;
  error.Code = -32000;
  error.Message = "m";
  error.Data = std::string(body);
  const AssistantError built = buildMCPError(&error);
  if (!built.mcp || built.text.rfind("MCP error -32000: m", 0) != 0) std::abort();
  (void)decodeToolsListResult(body);
  checkToolCall(body);
  return 0;
}
