// The client of the product's MCP endpoint: JSON-RPC 2.0 over HTTPS, one POST per call, the
// methods "initialize", "tools/list" and "tools/call". It keeps no session state: the endpoint
// knows the caller only by the session and user headers, which are the same on every request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/json/value.h"
#include "services/assistant/assistant_error.h"
#include "services/run_context.h"

namespace ov::services {

// ---- wire records ----

// The structured "data" of an error that the product sends.
struct mcpErrorData {
  std::string ErrorCode;
  std::string Category;
  std::string UserMessage;   // a sentence meant for the end user
  std::string DebugMessage;  // a technical detail
};

// A JSON-RPC error object as it arrived; `Data` is the raw text of "data", when present.
struct mcpRPCError {
  std::int64_t Code = 0;
  std::string Message;
  std::optional<std::string> Data;
};

// A JSON-RPC response body. "id" and "jsonrpc" are read but never checked.
struct mcpRPCResponse {
  std::string JSONRPC;
  json::Value ID;
  std::optional<std::string> Result;  // raw text; present even when the member was null
  std::optional<mcpRPCError> Error;   // null counts as absent
};

struct mcpTool {
  std::string Name;
  std::string Description;
  json::Object InputSchema;  // the JSON Schema of the tool's arguments; empty when none
};

struct mcpToolsListResult {
  std::vector<mcpTool> Tools;
};

struct mcpToolContent {
  std::string Type;
  std::string Text;
};

struct mcpToolCallResult {
  std::optional<std::vector<mcpToolContent>> Content;  // nullopt: "content" absent or null
  bool IsError = false;
};

// ---- the error a JSON-RPC error object becomes ----

struct MCPError {
  std::int64_t Code = 0;
  std::string Message;
  std::optional<mcpErrorData> Data;  // set only when "data" was a JSON object of that form
  std::string RawData;               // the detail shown in parentheses; empty when none

  // "MCP error <code>: <message>" with " (<RawData>)" when there is a detail.
  std::string Error() const;
  // The end-user message, trimmed; empty when there is none.
  std::string UserFacingMessage() const;
};

// The error of a JSON-RPC error object, or "unknown MCP error" when there is none.
AssistantError buildMCPError(const mcpRPCError* error);

// ---- decoding, apart from the transport so that it can be tested and fuzzed on its own ----

// Steps after a 2xx answer: the body as a JSON-RPC response, its error object, or the raw text
// of its result.
AssistantResult<std::string> decodeMCPResponse(std::string_view body);

// The body preview of a decoding failure: trimmed, at most 240 bytes and "...", or "<empty>".
std::string mcpBodyPreview(std::string_view body);

// A "tools/list" result; null or a result without "tools" gives no tools.
Result<mcpToolsListResult> decodeToolsListResult(std::string_view raw);

// A "tools/call" result; null gives an empty result.
Result<mcpToolCallResult> decodeToolCallResult(std::string_view raw);

// What the model receives from a tool call: the text items, the tool's error report as a
// small JSON object, or the result written again.
std::string toolCallOutput(const mcpToolCallResult& result);

// ---- the client ----

// The endpoint's own HTTPS profile: HTTP/1.1, TLS 1.2 limited to five suites (TLS 1.3 keeps
// its standard ones), never through a proxy, and a time limit on each whole exchange.
http::ClientOptions mcpClientOptions(long timeoutMs);

class MCPClient {
 public:
  // Every answer body is masked with `secrets` (the command's) before anything reads it: what a
  // tool returns goes on to the chat service, and an undecodable body is quoted in part, where
  // a credential cut in two could no longer be found.
  MCPClient(std::string endpoint, std::string apiKey, std::string sessionID, std::string userID,
            std::unique_ptr<http::Client> httpClient, std::shared_ptr<const Secrets> secrets);

  AssistantResult<void> Initialize();
  AssistantResult<std::vector<mcpTool>> ListTools();
  // `arguments` may be null: the endpoint then receives an empty object.
  AssistantResult<std::string> CallTool(const std::string& name, const json::Object* arguments);

  // One JSON-RPC exchange: the raw result text, or an error.
  AssistantResult<std::string> rpc(const std::string& method, const json::Value& params,
                                   std::int64_t id);

 private:
  std::string endpoint;
  std::string apiKey;
  std::string sessionID;
  std::string userID;
  std::unique_ptr<http::Client> httpClient;
  std::shared_ptr<const Secrets> secrets_;
};

// An empty `endpoint` means the product's default endpoint on the loopback interface. The
// texts are used as given. Builds the client's one HTTPS client; sends nothing.
MCPClient NewMCPClient(const RunContext& ctx, std::string endpoint, std::string apiKey,
                       std::string sessionID, std::string userID);

}  // namespace ov::services
