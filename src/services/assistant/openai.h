// The assistant: an OpenAI chat model answering one prompt of an orvanta user, working on the
// product's data through the tools of its MCP endpoint, with how-to questions held to the
// product's knowledge base.
#pragma once

#include <string>
#include <vector>

#include "platform/json/value.h"
#include "services/assistant/assistant_error.h"
#include "services/assistant/mcp_client.h"
#include "services/records.h"
#include "services/run_context.h"

namespace ov::services {

class OpenAIService {
 public:
  explicit OpenAIService(const RunContext& ctx) : ctx(ctx) {}

  // The action "send": validates the data, lists the MCP tools, runs the conversation (at most
  // ten iterations of tool calls and one closing request) and returns the record to print.
  OpenAIResult Send(const json::Value& data);

 private:
  const RunContext& ctx;
};

inline OpenAIService NewOpenAIService(const RunContext& ctx) {
  return OpenAIService(ctx);
}

// `messages` with the usable turns of "history" appended: objects whose "role" is exactly
// "user", "system" or "assistant" and whose "content" is a non-empty string. `history` may be
// null or of any JSON type; only an array counts.
json::Array appendHistoryMessages(json::Array messages, const json::Value* history);

// One function tool per MCP tool, in the same order; a tool without an input schema takes
// {"type":"object","properties":{}}.
json::Array buildOpenAIToolsFromMCPTools(const std::vector<mcpTool>& tools);

// The tool list of the result record: name and description of each tool, in order.
std::vector<MCPToolInfo> mcpToolsToInfo(const std::vector<mcpTool>& tools);

// The end-user message of the JSON-RPC error inside `error` (itself or wrapped), trimmed; empty
// when there is none.
std::string getUserFacingMCPError(const AssistantError& error);

}  // namespace ov::services
