// The assistant: an OpenAI chat model working through the product's MCP tools.
#pragma once

#include "platform/json/value.h"
#include "services/records.h"
#include "services/run_context.h"

namespace ov::services {

class OpenAIService {
 public:
  explicit OpenAIService(const RunContext& ctx) : ctx(ctx) {}

  OpenAIResult Send(const json::Value& data);

 private:
  const RunContext& ctx;
};

inline OpenAIService NewOpenAIService(const RunContext& ctx) {
  return OpenAIService(ctx);
}

}  // namespace ov::services
