// The stand-in of the product's MCP endpoint: JSON-RPC 2.0 over HTTPS POST, served on the
// sandbox's own address (kDirectHost) at /api/v1/mcp/events or the config's "path".
// Methods: initialize, ping, tools/list, tools/call; notifications get 202 and no body.
// A tools/call of a tool the endpoint does not offer is a JSON-RPC error -32602 ("Unknown
// tool: NAME"), as the MCP reference servers answer it; a tool's own failure is a result with
// "isError" true. Every tools/call is kept as one line of mcp/calls.jsonl (name, arguments,
// answer text, isError; never a key or a session header).
//
// Config section "mcp": {"apiKey": "...", "path": "/...", "tools": "tools.json" | [...]}; see
// mcp_tools.h for the tools. Without "apiKey" the X-MCP-API-KEY header is not checked.
#pragma once

#include <memory>
#include <string_view>

#include "sandbox/core/service.h"

namespace ov::sandbox {

inline constexpr std::string_view kMcpDefaultPath = "/api/v1/mcp/events";

std::unique_ptr<Service> makeMcpService(const ServiceSetup& setup);

}  // namespace ov::sandbox
