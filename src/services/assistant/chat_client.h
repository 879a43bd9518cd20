// The OpenAI chat-completions client: one operation, create a chat completion. It talks to the
// API's version 1 base with the key as a bearer token, sends no organisation and sets no time
// limit. One HTTPS client serves every request of a run, so the API host costs one handshake.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/result.h"
#include "services/auth/bearer_client.h"
#include "services/run_context.h"

namespace ov::services {

// One tool call of a reply: its identifier, its type and the function with its arguments text.
struct ChatToolCall {
  std::string ID;
  std::string Type;
  std::string Name;
  std::string Arguments;
};

// The older single function call of a reply.
struct ChatFunctionCall {
  std::string Name;
  std::string Arguments;
};

// The first choice's message: the parts the assistant acts on, and the message object exactly
// as it was decoded, so that it can be sent back as the model wrote it.
struct ChatReply {
  json::Value message;  // the "message" object (null when the choice had none)
  std::string Content;  // its text content; empty for null
  std::vector<ChatToolCall> ToolCalls;
  std::optional<ChatFunctionCall> FunctionCall;
};

struct ChatCompletion {
  // Empty when the answer had no choice; otherwise the first one (the only one asked for).
  std::optional<ChatReply> firstChoice;
};

// Reads an answer body of the chat-completions API.
Result<ChatCompletion> decodeChatCompletion(std::string_view body);

// The error text of a non-2xx answer: the status with the API's own message when the body is
// its error form ("status 401: Incorrect API key provided"), else the status and a bounded
// excerpt of the body.
std::string openAIErrorText(long status, std::string_view body);

class ChatClient {
 public:
  ChatClient(const RunContext& ctx, std::string apiKey);

  // POSTs `request` (the request object, written with the project's JSON writer) to
  // "<base>/chat/completions".
  Result<ChatCompletion> CreateChatCompletion(const json::Value& request);

 private:
  std::string url_;
  std::unique_ptr<BearerClient> http_;  // the API key as a fixed bearer token
  std::shared_ptr<const Secrets> secrets_;
};

}  // namespace ov::services
