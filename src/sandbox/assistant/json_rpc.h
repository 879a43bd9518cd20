// JSON-RPC 2.0 requests as the MCP endpoint receives them: one request object per HTTP body,
// read with a size limit. A pure function of the bytes, so it can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::sandbox::assistant {

// Far above any request an MCP client sends (tool arguments included).
inline constexpr std::size_t kMaxJsonRpcBytes = 1024 * 1024;
// Tool arguments nest a few levels; anything deeper is not a request someone meant.
inline constexpr std::size_t kMaxJsonRpcDepth = 64;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct JsonRpcRequest {
  std::string method;
  json::Value id;             // a string, a number or null
  bool notification = false;  // no "id" member: the client expects no answer
  json::Value params;         // an object or an array; null when absent
};

struct JsonRpcError {
  int code = kInvalidRequest;
  std::string message;
  json::Value id;  // the request's id when it could be read, else null
};

// Reads one request. A body over kMaxJsonRpcBytes, or nested deeper than kMaxJsonRpcDepth, is
// refused before it is parsed; a batch (a JSON array) is refused as well.
tl::expected<JsonRpcRequest, JsonRpcError> parseJsonRpcRequest(std::string_view body);

// The response texts: {"id":...,"jsonrpc":"2.0","result":...} and the error form.
std::string jsonRpcResult(const json::Value& id, json::Value result);
std::string jsonRpcError(const json::Value& id, int code, std::string_view message);

}  // namespace ov::sandbox::assistant
