#include "services/assistant/chat_client.h"

#include <utility>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/text.h"
#include "services/wire_fields.h"

namespace ov::services {
namespace {

constexpr std::string_view kRequestFailed = "chat completion request failed: ";
constexpr std::string_view kUndecodable = "invalid chat completion response: ";
constexpr std::size_t kExcerptBytes = 200;

Result<ChatToolCall> decodeToolCall(const json::Value& v, const std::string& where) {
  ChatToolCall call;
  if (v.isNull()) return call;
  if (!v.isObject()) return tl::unexpected(wire::typeError(where, v, "an object"));
  auto id = wire::stringAt(v.find("id"), where + ".id");
  if (!id) return tl::unexpected(id.error());
  auto type = wire::stringAt(v.find("type"), where + ".type");
  if (!type) return tl::unexpected(type.error());
  const json::Value* fn = v.find("function");
  auto function = wire::objectAt(fn, where + ".function");
  if (!function) return tl::unexpected(function.error());
  call.ID = std::move(*id);
  call.Type = std::move(*type);
  if (*function) {
    auto name = wire::stringAt(fn->find("name"), where + ".function.name");
    if (!name) return tl::unexpected(name.error());
    auto arguments = wire::stringAt(fn->find("arguments"), where + ".function.arguments");
    if (!arguments) return tl::unexpected(arguments.error());
    call.Name = std::move(*name);
    call.Arguments = std::move(*arguments);
  }
  return call;
}

Result<ChatFunctionCall> decodeFunctionCall(const json::Value& v, const std::string& where) {
  auto name = wire::stringAt(v.find("name"), where + ".name");
  if (!name) return tl::unexpected(name.error());
  auto arguments = wire::stringAt(v.find("arguments"), where + ".arguments");
  if (!arguments) return tl::unexpected(arguments.error());
  return ChatFunctionCall{std::move(*name), std::move(*arguments)};
}

Result<ChatReply> decodeReply(const json::Value& choice) {
  ChatReply reply;
  if (choice.isNull()) return reply;
  if (!choice.isObject()) return tl::unexpected(wire::typeError("choices[0]", choice, "an object"));
  const json::Value* message = choice.find("message");
  auto object = wire::objectAt(message, "choices[0].message");
  if (!object) return tl::unexpected(object.error());
  if (!*object) return reply;
  reply.message = *message;

  const std::string where = "choices[0].message";
  auto content = wire::stringAt(message->find("content"), where + ".content");
  if (!content) return tl::unexpected(content.error());
  reply.Content = std::move(*content);

  auto calls = wire::arrayAt(message->find("tool_calls"), where + ".tool_calls");
  if (!calls) return tl::unexpected(calls.error());
  if (*calls) {
    for (std::size_t i = 0; i < (*calls)->size(); ++i) {
      auto call = decodeToolCall((**calls)[i], where + ".tool_calls[" + std::to_string(i) + "]");
      if (!call) return tl::unexpected(call.error());
      reply.ToolCalls.push_back(std::move(*call));
    }
  }

  const json::Value* functionCall = message->find("function_call");
  auto function = wire::objectAt(functionCall, where + ".function_call");
  if (!function) return tl::unexpected(function.error());
  if (*function) {
    auto decoded = decodeFunctionCall(*functionCall, where + ".function_call");
    if (!decoded) return tl::unexpected(decoded.error());
    reply.FunctionCall = std::move(*decoded);
  }
  return reply;
}

std::string excerpt(std::string_view body) {
  const std::string_view trimmed = text::trimSpace(body);
  if (trimmed.empty()) return "empty body";
  if (trimmed.size() > kExcerptBytes) return std::string(trimmed.substr(0, kExcerptBytes)) + "...";
  return std::string(trimmed);
}

}  // namespace

Result<ChatCompletion> decodeChatCompletion(std::string_view body) {
  auto value = json::parse(body);
  if (!value) return wrap(std::string(kUndecodable), value.error());
  if (!value->isObject()) {
    return fail(std::string(kUndecodable) +
                wire::typeError("the answer", *value, "an object").text);
  }
  auto choices = wire::arrayAt(value->find("choices"), "choices");
  if (!choices) return wrap(std::string(kUndecodable), choices.error());
  ChatCompletion completion;
  if (!*choices || (*choices)->empty()) return completion;
  auto reply = decodeReply((*choices)->front());
  if (!reply) return wrap(std::string(kUndecodable), reply.error());
  completion.firstChoice = std::move(*reply);
  return completion;
}

std::string openAIErrorText(long status, std::string_view body) {
  std::string text = "status " + std::to_string(status) + ": ";
  auto value = json::parse(body);
  const json::Value* error = value ? value->find("error") : nullptr;
  const json::Value* message = error ? error->find("message") : nullptr;
  if (message && message->isString() && !text::trimSpace(message->asString()).empty()) {
    return text + std::string(text::trimSpace(message->asString()));
  }
  return text + excerpt(body);
}

ChatClient::ChatClient(const RunContext& ctx, std::string apiKey)
    : url_(ctx.endpoints.openAIBase + "/chat/completions"),
      http_(std::make_unique<BearerClient>(ctx.httpClient(ctx.httpOptions()),
                                           std::make_unique<FixedTokenSource>(std::move(apiKey)),
                                           ctx.now, ctx.secrets)),
      secrets_(ctx.secrets) {}

Result<ChatCompletion> ChatClient::CreateChatCompletion(const json::Value& request) {
  auto body = json::toString(request);
  if (!body) return wrap("unable to encode the chat completion request: ", body.error());
  http::Request post;
  post.method = "POST";
  post.url = url_;
  post.headers.push_back({"Content-Type", "application/json"});
  post.body = std::move(*body);
  auto response = http_->send(post);
  if (!response) return wrap(std::string(kRequestFailed), response.error());
  if (!http::isSuccess(response->status)) {
    // The excerpt of an error body may cut a credential in two, where masking the message
    // could no longer find it: the body is masked first.
    secrets_->mask(response->body);
    return fail(openAIErrorText(response->status, response->body), response->status);
  }
  return decodeChatCompletion(response->body);
}

}  // namespace ov::services
