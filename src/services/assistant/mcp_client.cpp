#include "services/assistant/mcp_client.h"

#include <charconv>
#include <utility>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/text.h"
#include "services/wire_fields.h"

namespace ov::services {
namespace {

constexpr std::string_view kMarshalFailed = "failed to marshal MCP request: ";
constexpr std::string_view kCreateFailed = "failed to create MCP request: ";
constexpr std::string_view kRequestFailed = "MCP request failed: ";
constexpr std::string_view kReadFailed = "failed to read MCP response: ";
constexpr std::string_view kHttpError = "MCP HTTP error ";
constexpr std::string_view kInvalidResponse = "invalid MCP JSON-RPC response: ";
constexpr std::string_view kNoResult = "MCP response has no result";
constexpr std::string_view kUnknownError = "unknown MCP error";
constexpr std::string_view kToolsListUndecodable = "failed to decode MCP tools/list result: ";
constexpr std::string_view kToolCallUndecodable = "failed to decode MCP tools/call result: ";
constexpr std::string_view kNoErrorDetails = "Tool execution failed with no details.";

constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr std::int64_t kInitializeId = 1;
constexpr std::int64_t kToolsListId = 2;
constexpr std::int64_t kToolsCallId = 3;
constexpr std::size_t kPreviewBytes = 240;

// The suites the product's endpoint is built to accept, in OpenSSL's names: 0xC02F, 0xC030,
// 0xCCA8, 0x009C and 0x009D.
constexpr const char* kTls12Ciphers =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384";

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
  return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What keeps a text from being a URL a request can be made for. The endpoint comes from the
// caller's data, so a malformed one is reported before anything is sent. Empty when usable.
std::string urlProblem(std::string_view url) {
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return "invalid control character in url";
    if (c == ' ') return "invalid space in url";
  }
  const auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return "missing protocol scheme";
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool ok =
        isAsciiLetter(c) || (i > 0 && (isAsciiDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "invalid protocol scheme in url";
  }
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] != '%') continue;
    if (i + 2 >= url.size() || !isHexDigit(url[i + 1]) || !isHexDigit(url[i + 2])) {
      return "invalid url escape";
    }
  }
  const auto hostStart = colon + 3;
  const auto hostEnd = url.find_first_of("/?#", hostStart);
  if (url.substr(hostStart, hostEnd - hostStart).empty()) return "no host in url";
  return {};
}

// A JSON integer literal that fits 64 bits, as the JSON-RPC "code" must be.
Result<std::int64_t> integerLiteral(std::string_view raw, std::string_view where) {
  std::int64_t value = 0;
  const char* end = raw.data() + raw.size();
  auto [ptr, ec] = std::from_chars(raw.data(), end, value);
  if (ec != std::errc() || ptr != end) {
    return fail(std::string(where) + " is not a 64-bit integer: " + std::string(raw));
  }
  return value;
}

// The JSON-RPC error object, from its raw text; null reads as absent.
Result<std::optional<mcpRPCError>> decodeRPCError(std::string_view raw) {
  if (raw == "null") return std::optional<mcpRPCError>();
  auto members = json::parseRawMembers(raw);
  if (!members) return fail("error is not an object");
  mcpRPCError error;
  for (const auto& m : *members) {
    if (m.name == "code") {
      if (m.value.isNull()) {
        error.Code = 0;
        continue;
      }
      if (!m.value.isNumber())
        return tl::unexpected(wire::typeError("error.code", m.value, "an integer"));
      auto code = integerLiteral(m.raw, "error.code");
      if (!code) return tl::unexpected(code.error());
      error.Code = *code;
    } else if (m.name == "message") {
      auto message = wire::stringAt(&m.value, "error.message");
      if (!message) return tl::unexpected(message.error());
      error.Message = std::move(*message);
    } else if (m.name == "data") {
      error.Data = std::string(m.raw);
    }
  }
  return std::optional<mcpRPCError>(std::move(error));
}

Result<mcpRPCResponse> decodeRPCResponse(std::string_view body) {
  auto members = json::parseRawMembers(body);
  if (!members) return tl::unexpected(members.error());
  mcpRPCResponse response;
  // A member given twice keeps its last value, as for any JSON object here.
  for (const auto& m : *members) {
    if (m.name == "jsonrpc") {
      auto version = wire::stringAt(&m.value, "jsonrpc");
      if (!version) return tl::unexpected(version.error());
      response.JSONRPC = std::move(*version);
    } else if (m.name == "id") {
      response.ID = m.value;
    } else if (m.name == "result") {
      response.Result = std::string(m.raw);
    } else if (m.name == "error") {
      if (!m.value.isNull() && !m.value.isObject()) {
        return tl::unexpected(wire::typeError("error", m.value, "an object"));
      }
      auto error = decodeRPCError(m.raw);
      if (!error) return tl::unexpected(error.error());
      response.Error = std::move(*error);
    }
  }
  return response;
}

// An "errorData" object whose known members all are strings (or null); anything else is not
// the product's structured form.
std::optional<mcpErrorData> decodeErrorData(const json::Value& v) {
  if (!v.isObject()) return std::nullopt;
  mcpErrorData data;
  const std::pair<const char*, std::string*> fields[] = {{"errorCode", &data.ErrorCode},
                                                         {"category", &data.Category},
                                                         {"userMessage", &data.UserMessage},
                                                         {"debugMessage", &data.DebugMessage}};
  for (const auto& [name, target] : fields) {
    auto s = wire::stringAt(v.find(name), name);
    if (!s) return std::nullopt;
    *target = std::move(*s);
  }
  return data;
}

Result<mcpTool> decodeTool(const json::Value& v, const std::string& where) {
  mcpTool tool;
  if (v.isNull()) return tool;
  if (!v.isObject()) return tl::unexpected(wire::typeError(where, v, "an object"));
  auto name = wire::stringAt(v.find("name"), where + ".name");
  if (!name) return tl::unexpected(name.error());
  auto description = wire::stringAt(v.find("description"), where + ".description");
  if (!description) return tl::unexpected(description.error());
  auto schema = wire::objectAt(v.find("inputSchema"), where + ".inputSchema");
  if (!schema) return tl::unexpected(schema.error());
  tool.Name = std::move(*name);
  tool.Description = std::move(*description);
  if (*schema) tool.InputSchema = **schema;
  return tool;
}

Result<mcpToolContent> decodeContentItem(const json::Value& v, const std::string& where) {
  mcpToolContent item;
  if (v.isNull()) return item;
  if (!v.isObject()) return tl::unexpected(wire::typeError(where, v, "an object"));
  auto type = wire::stringAt(v.find("type"), where + ".type");
  if (!type) return tl::unexpected(type.error());
  auto text = wire::stringAt(v.find("text"), where + ".text");
  if (!text) return tl::unexpected(text.error());
  item.Type = std::move(*type);
  item.Text = std::move(*text);
  return item;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(separator);
    out += parts[i];
  }
  return out;
}

// The result written again: "content" and "isError", each item with "type" and "text" in that
// order (the record's own order, not sorted).
std::string encodeToolCallResult(const mcpToolCallResult& result) {
  std::string out = "{\"content\":";
  if (!result.Content) {
    out += "null";
  } else {
    out.push_back('[');
    for (std::size_t i = 0; i < result.Content->size(); ++i) {
      if (i) out.push_back(',');
      out += "{\"type\":";
      json::writeString(out, (*result.Content)[i].Type);
      out += ",\"text\":";
      json::writeString(out, (*result.Content)[i].Text);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out += ",\"isError\":";
  out += result.IsError ? "true" : "false";
  out.push_back('}');
  return out;
}

}  // namespace

std::string MCPError::Error() const {
  std::string text = "MCP error " + std::to_string(Code) + ": " + Message;
  if (!RawData.empty()) text += " (" + RawData + ")";
  return text;
}

std::string MCPError::UserFacingMessage() const {
  if (!Data) return {};
  return std::string(text::trimSpace(Data->UserMessage));
}

AssistantError buildMCPError(const mcpRPCError* error) {
  if (error == nullptr) return AssistantError(std::string(kUnknownError));
  auto mcp = std::make_shared<MCPError>();
  mcp->Code = error->Code;
  mcp->Message = error->Message;
  const std::string_view raw = error->Data ? text::trimSpace(*error->Data) : std::string_view();
  if (!raw.empty() && raw != "null") {
    auto decoded = json::parse(raw);
    if (decoded && decoded->isString()) {
      mcp->RawData = std::string(text::trimSpace(decoded->asString()));
    } else if (auto data = decoded ? decodeErrorData(*decoded) : std::nullopt) {
      const auto debug = text::trimSpace(data->DebugMessage);
      const auto user = text::trimSpace(data->UserMessage);
      mcp->RawData = std::string(!debug.empty() ? debug : user);
      mcp->Data = std::move(*data);
    } else {
      mcp->RawData = std::string(raw);
    }
  }
  std::string text = mcp->Error();
  return AssistantError(std::move(text), std::move(mcp));
}

std::string mcpBodyPreview(std::string_view body) {
  const std::string_view trimmed = text::trimSpace(body);
  if (trimmed.empty()) return "<empty>";
  if (trimmed.size() > kPreviewBytes) return std::string(trimmed.substr(0, kPreviewBytes)) + "...";
  return std::string(trimmed);
}

AssistantResult<std::string> decodeMCPResponse(std::string_view body) {
  auto response = decodeRPCResponse(body);
  if (!response) {
    return assistantFail(std::string(kInvalidResponse) + response.error().text +
                         " (body: " + mcpBodyPreview(body) + ")");
  }
  // An error object wins over a result in the same response.
  if (response->Error) return tl::unexpected(buildMCPError(&*response->Error));
  if (response->Result && !response->Result->empty()) return std::move(*response->Result);
  return assistantFail(std::string(kNoResult));
}

Result<mcpToolsListResult> decodeToolsListResult(std::string_view raw) {
  auto value = json::parse(raw);
  if (!value) return tl::unexpected(value.error());
  mcpToolsListResult result;
  if (value->isNull()) return result;
  if (!value->isObject()) return tl::unexpected(wire::typeError("result", *value, "an object"));
  auto tools = wire::arrayAt(value->find("tools"), "tools");
  if (!tools) return tl::unexpected(tools.error());
  if (!*tools) return result;
  result.Tools.reserve((*tools)->size());
  for (std::size_t i = 0; i < (*tools)->size(); ++i) {
    auto tool = decodeTool((**tools)[i], "tools[" + std::to_string(i) + "]");
    if (!tool) return tl::unexpected(tool.error());
    result.Tools.push_back(std::move(*tool));
  }
  return result;
}

Result<mcpToolCallResult> decodeToolCallResult(std::string_view raw) {
  auto value = json::parse(raw);
  if (!value) return tl::unexpected(value.error());
  mcpToolCallResult result;
  if (value->isNull()) return result;
  if (!value->isObject()) return tl::unexpected(wire::typeError("result", *value, "an object"));
  auto isError = wire::boolAt(value->find("isError"), "isError");
  if (!isError) return tl::unexpected(isError.error());
  result.IsError = *isError;
  auto content = wire::arrayAt(value->find("content"), "content");
  if (!content) return tl::unexpected(content.error());
  if (!*content) return result;
  result.Content.emplace();
  result.Content->reserve((*content)->size());
  for (std::size_t i = 0; i < (*content)->size(); ++i) {
    auto item = decodeContentItem((**content)[i], "content[" + std::to_string(i) + "]");
    if (!item) return tl::unexpected(item.error());
    result.Content->push_back(std::move(*item));
  }
  return result;
}

std::string toolCallOutput(const mcpToolCallResult& result) {
  std::vector<std::string> textParts;
  if (result.Content) {
    for (const auto& item : *result.Content) {
      if (item.Type == "text" && !item.Text.empty()) textParts.push_back(item.Text);
    }
  }
  if (result.IsError) {
    std::string message = join(textParts, "\n");
    if (message.empty()) message = std::string(kNoErrorDetails);
    return "{\"isError\":true,\"errorMessage\":" + text::quote(message) + "}";
  }
  if (!textParts.empty()) return join(textParts, "\n");
  return encodeToolCallResult(result);
}

http::ClientOptions mcpClientOptions(long timeoutMs) {
  http::ClientOptions options;
  options.http11Only = true;
  options.noProxy = true;
  options.tls12Ciphers = kTls12Ciphers;
  options.timeoutMs = timeoutMs;
  return options;
}

MCPClient::MCPClient(std::string endpoint, std::string apiKey, std::string sessionID,
                     std::string userID, std::unique_ptr<http::Client> httpClient,
                     std::shared_ptr<const Secrets> secrets)
    : endpoint(std::move(endpoint)),
      apiKey(std::move(apiKey)),
      sessionID(std::move(sessionID)),
      userID(std::move(userID)),
      httpClient(std::move(httpClient)),
      secrets_(std::move(secrets)) {}

AssistantResult<std::string> MCPClient::rpc(const std::string& method, const json::Value& params,
                                            std::int64_t id) {
  json::Object request;
  request.emplace("jsonrpc", "2.0");
  request.emplace("id", id);
  request.emplace("method", method);
  request.emplace("params", params);
  auto body = json::toString(json::Value(std::move(request)));
  if (!body) return assistantWrap(kMarshalFailed, body.error());

  if (std::string problem = urlProblem(endpoint); !problem.empty()) {
    return assistantFail(std::string(kCreateFailed) + problem);
  }
  http::Request post;
  post.method = "POST";
  post.url = endpoint;
  post.body = std::move(*body);
  // The names as the product's endpoint has always received them; nothing else of our own.
  post.headers.push_back({"Content-Type", "application/json"});
  if (!apiKey.empty()) post.headers.push_back({"X-Mcp-Api-Key", apiKey});
  if (!sessionID.empty()) post.headers.push_back({"X-Ov-Session-Id", sessionID});
  if (!userID.empty()) post.headers.push_back({"X-Ov-User-Id", userID});

  auto response = httpClient->send(post);
  if (!response) {
    // An answer that broke off after its status line is a read failure, not a failed request.
    return assistantWrap(response.error().answerStarted ? kReadFailed : kRequestFailed,
                         response.error());
  }
  secrets_->mask(response->body);
  if (!http::isSuccess(response->status)) {
    return assistantFail(prefixed(std::string(kHttpError) + std::to_string(response->status) + ": ",
                                  std::move(response->body)));
  }
  return decodeMCPResponse(response->body);
}

AssistantResult<void> MCPClient::Initialize() {
  json::Object params{{"protocolVersion", std::string(kProtocolVersion)}};
  auto result = rpc("initialize", json::Value(std::move(params)), kInitializeId);
  if (!result) return tl::unexpected(std::move(result.error()));
  return {};
}

AssistantResult<std::vector<mcpTool>> MCPClient::ListTools() {
  auto raw = rpc("tools/list", json::Value(json::Object{}), kToolsListId);
  if (!raw) return tl::unexpected(std::move(raw.error()));
  auto decoded = decodeToolsListResult(*raw);
  if (!decoded) return assistantWrap(kToolsListUndecodable, decoded.error());
  return std::move(decoded->Tools);
}

AssistantResult<std::string> MCPClient::CallTool(const std::string& name,
                                                 const json::Object* arguments) {
  json::Object params;
  params.emplace("name", name);
  params.emplace("arguments", arguments ? *arguments : json::Object{});
  auto raw = rpc("tools/call", json::Value(std::move(params)), kToolsCallId);
  if (!raw) return tl::unexpected(std::move(raw.error()));
  auto decoded = decodeToolCallResult(*raw);
  if (!decoded) return assistantWrap(kToolCallUndecodable, decoded.error());
  return toolCallOutput(*decoded);
}

MCPClient NewMCPClient(const RunContext& ctx, std::string endpoint, std::string apiKey,
                       std::string sessionID, std::string userID) {
  if (endpoint.empty()) endpoint = ctx.endpoints.mcpDefaultEndpoint;
  // The key and the session open the product's endpoint to whoever holds them; the user value
  // only names whom the session acts for.
  ctx.secrets->add(apiKey);
  ctx.secrets->add(sessionID);
  http::ClientOptions options = ctx.withCommandHooks(mcpClientOptions(ctx.assistant.mcpTimeoutMs));
  options.silenceLimitMs = ctx.silenceLimitMs;
  return MCPClient(std::move(endpoint), std::move(apiKey), std::move(sessionID), std::move(userID),
                   std::make_unique<http::Client>(ctx.trust(), std::move(options), ctx.connections),
                   ctx.secrets);
}

}  // namespace ov::services
