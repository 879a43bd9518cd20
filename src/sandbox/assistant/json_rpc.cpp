#include "sandbox/assistant/json_rpc.h"

#include <algorithm>
#include <utility>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace ov::sandbox::assistant {
namespace {

tl::unexpected<JsonRpcError> refuse(int code, std::string message, json::Value id = {}) {
  return tl::unexpected<JsonRpcError>(JsonRpcError{code, std::move(message), std::move(id)});
}

// The deepest nesting of brackets outside strings.
std::size_t nestingDepth(std::string_view body) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

tl::expected<JsonRpcRequest, JsonRpcError> parseJsonRpcRequest(std::string_view body) {
  if (body.size() > kMaxJsonRpcBytes) {
    return refuse(kInvalidRequest, "Invalid Request: body larger than " +
                                       std::to_string(kMaxJsonRpcBytes) + " bytes");
  }
  // The reader has a depth limit of its own, far above this one: a body that is not JSON at all
  // is a parse error however deep it goes, and only well-formed JSON is held to the smaller one.
  auto parsed = json::parse(body);
  if (!parsed) return refuse(kParseError, "Parse error: " + parsed.error().text);
  if (nestingDepth(body) > kMaxJsonRpcDepth) {
    return refuse(kInvalidRequest, "Invalid Request: nested deeper than " +
                                       std::to_string(kMaxJsonRpcDepth) + " levels");
  }
  if (parsed->isArray()) {
    return refuse(kInvalidRequest, "Invalid Request: batch requests are not supported");
  }
  if (!parsed->isObject()) {
    return refuse(kInvalidRequest, "Invalid Request: expected a JSON-RPC request object");
  }
  JsonRpcRequest request;
  const json::Value* id = parsed->find("id");
  if (id == nullptr) {
    request.notification = true;
  } else if (id->isString() || id->isNumber() || id->isNull()) {
    request.id = *id;
  } else {
    return refuse(kInvalidRequest, "Invalid Request: \"id\" must be a string, a number or null");
  }
  const json::Value* version = parsed->find("jsonrpc");
  if (version == nullptr || !version->isString() || version->asString() != "2.0") {
    return refuse(kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"", request.id);
  }
  const json::Value* method = parsed->find("method");
  if (method == nullptr || !method->isString() || method->asString().empty()) {
    return refuse(kInvalidRequest, "Invalid Request: \"method\" must be a non-empty string",
                  request.id);
  }
  request.method = method->asString();
  if (const json::Value* params = parsed->find("params"); params && !params->isNull()) {
    if (!params->isObject() && !params->isArray()) {
      return refuse(kInvalidRequest, "Invalid Request: \"params\" must be an object or an array",
                    request.id);
    }
    request.params = *params;
  }
  return request;
}

std::string jsonRpcResult(const json::Value& id, json::Value result) {
  return json::toString(json::Value(json::Object{
                            {"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}))
      .value_or("{}");
}

std::string jsonRpcError(const json::Value& id, int code, std::string_view message) {
  json::Object error{{"code", code}, {"message", std::string(message)}};
  return json::toString(
             json::Value(json::Object{{"error", std::move(error)}, {"id", id}, {"jsonrpc", "2.0"}}))
      .value_or("{}");
}

}  // namespace ov::sandbox::assistant
