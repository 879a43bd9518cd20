// The error value of the assistant's MCP side. Its text gathers prefixes as it travels up
// ("MCP request failed: ...", "failed to decode ...: ..."), while the JSON-RPC error object it
// started from stays attached, so that the end-user message of a failed tool call can still be
// found however often the error was wrapped.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "platform/result.h"

namespace ov::services {

struct MCPError;

struct AssistantError {
  std::string text;
  // The JSON-RPC error behind this one, if any: the error itself when it is one, or the error
  // that it wraps.
  std::shared_ptr<const MCPError> mcp;

  AssistantError() = default;
  explicit AssistantError(std::string t, std::shared_ptr<const MCPError> cause = nullptr)
      : text(std::move(t)), mcp(std::move(cause)) {}
};

template <typename T>
using AssistantResult = tl::expected<T, AssistantError>;

inline tl::unexpected<AssistantError> assistantFail(std::string text) {
  return tl::unexpected<AssistantError>(AssistantError(std::move(text)));
}

// "prefix" + the inner text, the inner JSON-RPC error kept reachable (the %w of the messages).
inline tl::unexpected<AssistantError> assistantWrap(std::string_view prefix,
                                                    const AssistantError& inner) {
  return tl::unexpected<AssistantError>(
      AssistantError(std::string(prefix) + inner.text, inner.mcp));
}

// A platform error (transport, JSON reader) under a prefix; it carries no JSON-RPC error.
inline tl::unexpected<AssistantError> assistantWrap(std::string_view prefix, const Error& inner) {
  return tl::unexpected<AssistantError>(AssistantError(std::string(prefix) + inner.text));
}

}  // namespace ov::services
