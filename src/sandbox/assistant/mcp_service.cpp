#include "sandbox/assistant/mcp_service.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "sandbox/assistant/assistant_common.h"
#include "sandbox/assistant/json_rpc.h"
#include "sandbox/assistant/mcp_tools.h"

namespace ov::sandbox {
namespace {

using assistant::JsonRpcRequest;
using assistant::McpTool;

constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr std::string_view kCallsFile = "mcp/calls.jsonl";
constexpr std::size_t kStatusCalls = 50;
constexpr std::size_t kStatusTextBytes = 300;
// Reading back an earlier run's calls for the status page; a longer file is left unread.
constexpr std::size_t kMaxCallsFileBytes = 64 * 1024 * 1024;
// JSON-RPC's range for server errors: the sandbox uses it for refusals of the HTTP layer.
constexpr int kUnauthorized = -32001;
constexpr int kServerError = -32000;

Response rpcError(int status, int code, std::string_view message, const json::Value& id = {}) {
  return Response::json(status, assistant::jsonRpcError(id, code, message));
}

struct CallRecord {
  std::int64_t time = 0;
  std::string name;
  std::string arguments;  // JSON text
  std::string text;
  bool isError = false;
};

class McpService final : public Service {
 public:
  explicit McpService(const ServiceSetup& setup) : state_(setup.state), clock_(setup.now) {
    const json::Value* config = setup.config;
    if (config != nullptr && !config->isNull() && !config->isObject()) {
      throw std::runtime_error("mcp: expected an object");
    }
    apiKey_ = assistant::optionalConfigString(config, "apiKey", "mcp");
    path_ = assistant::optionalConfigString(config, "path", "mcp");
    if (path_.empty()) path_ = std::string(kMcpDefaultPath);
    // A request target never holds a space or a control byte, and the start-up line that names
    // the URL must stay one shell word on one line.
    if (path_.front() != '/' || std::any_of(path_.begin(), path_.end(), [](char c) {
          return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
        })) {
      throw std::runtime_error(
          "mcp.path: expected a path that starts with / and holds no space or control character");
    }
    if (const json::Value* tools = config ? config->find("tools") : nullptr;
        tools && !tools->isNull()) {
      auto parsed = assistant::parseMcpTools(
          assistant::loadInlineOrFile(*tools, setup.configDir, "mcp.tools"));
      if (!parsed) throw std::runtime_error("mcp." + parsed.error().text);
      tools_ = std::move(*parsed);
    } else {
      tools_ = assistant::defaultMcpTools();
    }
    loadCalls();
  }

  std::string_view name() const override { return "mcp"; }
  std::vector<std::string> hosts() const override { return {std::string(kDirectHost)}; }
  std::string directPath() const override { return path_; }

  Response handle(const Request& request) override {
    try {
      return answer(request);
    } catch (const std::exception& e) {
      return rpcError(500, assistant::kInternalError, std::string("Internal error: ") + e.what());
    }
  }

  Response fault(int status) const override {
    const std::string message = status == 429   ? "Too many requests"
                                : status == 503 ? "Service unavailable"
                                : status >= 500 ? "Internal server error"
                                                : "Request refused";
    return rpcError(status, kServerError, message);
  }

  void writeStatus(std::string& html) const override {
    std::lock_guard lock(mutex_);
    html += "<section id=\"service-mcp\">\n<h2>MCP endpoint</h2>\n<p>POST " + htmlEscape(path_) +
            " on the sandbox's own address, " + std::to_string(tools_.size()) + " tool(s), " +
            std::to_string(totalCalls_) + " tool call(s).</p>\n";
    html += "<table class=\"tools\">\n<tr><th>tool</th><th>description</th></tr>\n";
    for (const auto& tool : tools_) {
      html += "<tr><td>" + htmlEscape(tool.name) + "</td><td>" + htmlEscape(tool.description) +
              "</td></tr>\n";
    }
    html += "</table>\n";
    if (!recent_.empty()) {
      html +=
          "<table class=\"calls\">\n<tr><th>tool</th><th>arguments</th><th>answer</th>"
          "<th>error</th></tr>\n";
      for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
        html += "<tr><td>" + htmlEscape(it->name) + "</td><td>" +
                htmlEscape(assistant::shortened(it->arguments, kStatusTextBytes)) + "</td><td>" +
                htmlEscape(assistant::shortened(it->text, kStatusTextBytes)) + "</td><td>" +
                (it->isError ? "yes" : "no") + "</td></tr>\n";
      }
      html += "</table>\n";
    }
    html += "</section>\n";
  }

 private:
  Response answer(const Request& request) {
    if (request.path != path_) {
      return rpcError(404, assistant::kInvalidRequest, "Not found: " + request.path);
    }
    if (request.method != "POST") {
      Response r =
          rpcError(405, assistant::kInvalidRequest, "Method not allowed: the endpoint takes POST");
      r.headers.emplace_back("Allow", "POST");
      return r;
    }
    if (!apiKey_.empty() && !assistant::sameSecret(request.header("X-MCP-API-KEY"), apiKey_)) {
      return rpcError(401, kUnauthorized, "Unauthorized: missing or wrong X-MCP-API-KEY");
    }
    auto parsed = assistant::parseJsonRpcRequest(request.body);
    if (!parsed) {
      const int status = request.body.size() > assistant::kMaxJsonRpcBytes ? 413 : 200;
      return rpcError(status, parsed.error().code, parsed.error().message, parsed.error().id);
    }
    const JsonRpcRequest& rpc = *parsed;
    // A notification ("notifications/initialized") expects no answer.
    if (rpc.notification) return Response::text(202, "", "application/json");
    if (rpc.method == "initialize") {
      json::Object info{{"name", "ov-sandbox"}, {"version", OV_VERSION}};
      return ok(rpc, json::Value(json::Object{
                         {"protocolVersion", std::string(kProtocolVersion)},
                         {"capabilities", json::Value(json::Object{{"tools", json::Object{}}})},
                         {"serverInfo", std::move(info)}}));
    }
    if (rpc.method == "ping") return ok(rpc, json::Value(json::Object{}));
    if (rpc.method == "tools/list") return ok(rpc, toolList());
    if (rpc.method == "tools/call") return callTool(rpc);
    return rpcError(200, assistant::kMethodNotFound, "Method not found: " + rpc.method, rpc.id);
  }

  static Response ok(const JsonRpcRequest& rpc, json::Value result) {
    return Response::json(200, assistant::jsonRpcResult(rpc.id, std::move(result)));
  }

  json::Value toolList() const {
    json::Array tools;
    for (const auto& tool : tools_) {
      tools.push_back(json::Value(json::Object{{"name", tool.name},
                                               {"description", tool.description},
                                               {"inputSchema", tool.inputSchema}}));
    }
    return json::Value(json::Object{{"tools", std::move(tools)}});
  }

  Response callTool(const JsonRpcRequest& rpc) {
    const json::Value* name = rpc.params.find("name");
    if (!rpc.params.isObject() || name == nullptr || !name->isString()) {
      return rpcError(200, assistant::kInvalidParams,
                      "Invalid params: tools/call needs a \"name\" string", rpc.id);
    }
    const json::Value* arguments = rpc.params.find("arguments");
    if (arguments != nullptr && !arguments->isNull() && !arguments->isObject()) {
      return rpcError(200, assistant::kInvalidParams,
                      "Invalid params: \"arguments\" must be an object", rpc.id);
    }
    const json::Object noArguments;
    const json::Object& args =
        arguments && arguments->isObject() ? arguments->asObject() : noArguments;
    const McpTool* tool = nullptr;
    for (const auto& t : tools_) {
      if (t.name == name->asString()) tool = &t;
    }
    std::lock_guard lock(mutex_);
    if (tool == nullptr) {
      const std::string message = "Unknown tool: " + name->asString();
      record(name->asString(), args, message, true);
      return rpcError(200, assistant::kInvalidParams, message, rpc.id);
    }
    const assistant::ToolOutput output = assistant::answerToolCall(*tool, args);
    record(tool->name, args, output.text, output.isError);
    json::Array content{json::Value(json::Object{{"type", "text"}, {"text", output.text}})};
    return ok(rpc, json::Value(
                       json::Object{{"content", std::move(content)}, {"isError", output.isError}}));
  }

  void record(const std::string& name, const json::Object& arguments, const std::string& text,
              bool isError) {
    CallRecord call{assistant::nowFrom(clock_), name,
                    json::toString(json::Value(arguments)).value_or("{}"), text, isError};
    if (state_ != nullptr) {
      auto line = json::toString(json::Value(json::Object{{"arguments", json::Value(arguments)},
                                                          {"isError", isError},
                                                          {"name", name},
                                                          {"text", text},
                                                          {"time", call.time}}));
      // A call the file could not keep still gets its answer: the tool ran.
      if (line) (void)state_->appendLine(kCallsFile, *line);
    }
    remember(std::move(call));
    ++totalCalls_;
  }

  void remember(CallRecord call) {
    recent_.push_back(std::move(call));
    if (recent_.size() > kStatusCalls) recent_.pop_front();
  }

  void loadCalls() {
    if (state_ == nullptr) return;
    auto bytes = state_->readFile(kCallsFile);
    if (!bytes || bytes->size() > kMaxCallsFileBytes) return;
    std::string_view rest(*bytes);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      auto value = json::parse(line);
      if (!value || !value->isObject()) continue;
      CallRecord call;
      if (const auto* v = value->find("name"); v && v->isString()) call.name = v->asString();
      if (const auto* v = value->find("text"); v && v->isString()) call.text = v->asString();
      if (const auto* v = value->find("isError"); v && v->isBool()) call.isError = v->asBool();
      if (const auto* v = value->find("arguments"))
        call.arguments = json::toString(*v).value_or("");
      remember(std::move(call));
      ++totalCalls_;
    }
  }

  StateDir* state_;
  std::function<std::int64_t()> clock_;
  std::string apiKey_;
  std::string path_;
  std::vector<McpTool> tools_;
  mutable std::mutex mutex_;
  std::size_t totalCalls_ = 0;
  std::deque<CallRecord> recent_;
};

}  // namespace

std::unique_ptr<Service> makeMcpService(const ServiceSetup& setup) {
  return std::make_unique<McpService>(setup);
}

}  // namespace ov::sandbox
