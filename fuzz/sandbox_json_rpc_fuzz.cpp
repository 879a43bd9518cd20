// ov-sandbox's JSON-RPC reading: any body becomes a request or a JSON-RPC error, never a crash.
// A request has a method and params of the allowed types; an error carries a known code; every
// answer the MCP stand-in gives for the body is JSON (a notification's empty 202 aside).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json/reader.h"
#include "sandbox/assistant/json_rpc.h"
#include "sandbox/assistant/mcp_service.h"

namespace {

using namespace ov::sandbox;
using namespace ov::sandbox::assistant;

Service& endpoint() {
  // No state folder: the calls are answered but not written anywhere.
  static const std::unique_ptr<Service> service = [] {
    ServiceSetup setup;
    setup.now = [] { return std::int64_t{1767225600}; };
    return makeMcpService(setup);
  }();
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = parseJsonRpcRequest(body);
  if (parsed) {
    if (parsed->method.empty()) std::abort();
    if (!parsed->params.isNull() && !parsed->params.isObject() && !parsed->params.isArray()) {
      std::abort();
    }
    const auto& id = parsed->id;
    if (!id.isNull() && !id.isString() && !id.isNumber()) std::abort();
    if (!ov::json::parse(jsonRpcResult(id, parsed->params))) std::abort();
  } else {
    const int code = parsed.error().code;
    if (code != kParseError && code != kInvalidRequest) std::abort();
    if (parsed.error().message.empty()) std::abort();
    if (!ov::json::parse(jsonRpcError(parsed.error().id, code, parsed.error().message))) {
      std::abort();
    }
  }

  Request request;
  request.host = std::string(kDirectHost);
  request.method = "POST";
  request.path = request.target = std::string(kMcpDefaultPath);
  request.body = std::string(body);
  const Response answer = endpoint().handle(request);
  if (answer.status == 202) {
    if (!answer.body.empty()) std::abort();
  } else if (!ov::json::parse(answer.body)) {
    std::abort();
  }
  return 0;
}
