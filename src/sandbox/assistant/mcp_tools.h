// The tools the MCP stand-in offers: a set from the config (names, schemas and answers per
// arguments), or a built-in set with the product's two knowledge-base tools and a few sample
// articles, so an assistant can be tested end to end with no config at all.
//
// Tools file (config "mcp.tools": the array inline, or the name of a JSON file):
//   [{"name": "list_bookings", "description": "...", "inputSchema": {...},
//     "answers": [{"arguments": {"day": "2026-01-05"}, "text": "...", "isError": false}],
//     "default": "text when no answer matches"}]
// An answer matches a call when every member of its "arguments" equals the call's member of
// that name (numbers by value: 1 equals 1.0); the first match wins, an answer without
// "arguments" matches every call. With no match the "default" text answers; with no "default"
// either, the call gets an isError answer that says so.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::sandbox::assistant {

struct ToolOutput {
  std::string text;
  bool isError = false;
};

struct ToolAnswer {
  json::Object arguments;
  ToolOutput output;
};

struct McpTool {
  std::string name;
  std::string description;
  json::Value inputSchema;
  std::vector<ToolAnswer> answers;
  std::optional<std::string> fallback;
  // Built-in tools compute their answer; configured ones use `answers`.
  std::function<ToolOutput(const json::Object&)> compute;
};

// Reads a tools file; the error names the entry at fault ("tools[1].answers[0].text: ...").
Result<std::vector<McpTool>> parseMcpTools(const json::Value& tools);

// The built-in set: knowledgebase_search_articles, knowledgebase_get_article, list_bookings and
// get_projects, with invented sample content about the orvanta booking product.
std::vector<McpTool> defaultMcpTools();

// The answer of `tool` to a call with `arguments`.
ToolOutput answerToolCall(const McpTool& tool, const json::Object& arguments);

}  // namespace ov::sandbox::assistant
