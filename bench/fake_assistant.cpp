// The product's MCP endpoint and the chat-completions API as one process for whole-process
// timings of the assistant: two fake HTTPS servers, so a run opens two connections as it does in
// production. Prints the MCP server's port, then the chat server's port, one per line, and stops
// on SIGINT or SIGTERM.
//   MCP  POST /mcp                  initialize, tools/list (three tools), tools/call (a small
//                                   JSON text of rows)
//   chat POST /v1/chat/completions  one tool call while the conversation holds fewer than ten
//                                   tool messages, then a text answer
// So every run makes ten tool calls in ten iterations and ends with the closing request. The
// answers are refused when the request is not the one the assistant sends, so that a timing whose
// requests went wrong shows up as a failed run rather than as a fast one.

#include <cstdio>
#include <string>

#include "fake_process.h"
#include "fakes/fake_server.h"

namespace {

using ov::fakes::RecordedRequest;
using ov::fakes::Reply;

constexpr int kToolCalls = 10;

Reply json(std::string body) {
  return Reply{200, std::move(body), "application/json", {}};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

Reply answerMcp(const RecordedRequest& request) {
  if (request.header("X-Mcp-Api-Key") != "bench-mcp-key")
    return Reply{401, "no key", "text/plain", {}};
  const std::string& body = request.body;
  if (has(body, "\"method\":\"initialize\"")) {
    return json(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05",)"
                R"("capabilities":{"tools":{}},"serverInfo":{"name":"orvanta","version":"1"}}})");
  }
  if (has(body, "\"method\":\"tools/list\"")) {
    return json(
        R"({"jsonrpc":"2.0","id":2,"result":{"tools":[)"
        R"({"name":"get_projects","description":"Find projects by name or number","inputSchema":)"
        R"({"type":"object","properties":{"name":{"type":"string"},"page":{"type":"number"}}}},)"
        R"({"name":"find_objects","description":"Find bookable objects","inputSchema":)"
        R"({"type":"object","properties":{"query":{"type":"string"}},"required":["query"]}},)"
        R"({"name":"get_booking_structures","description":"Booking structures"}]}})");
  }
  if (has(body, "\"method\":\"tools/call\"")) {
    return json(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":)"
                R"("{\"count\":2,\"projects\":[{\"id\":1,\"name\":\"Alpha\"},{\"id\":2,)"
                R"(\"name\":\"Beta\"}]}"}],"isError":false}})");
  }
  return Reply{400, "unknown method", "text/plain", {}};
}

int toolMessages(const std::string& body) {
  int n = 0;
  for (auto at = body.find("\"role\":\"tool\""); at != std::string::npos;
       at = body.find("\"role\":\"tool\"", at + 1)) {
    ++n;
  }
  return n;
}

Reply answerChat(const RecordedRequest& request) {
  if (request.header("Authorization") != "Bearer bench-openai-key") {
    return Reply{
        401, R"({"error":{"message":"Incorrect API key provided"}})", "application/json", {}};
  }
  const int done = toolMessages(request.body);
  if (done < kToolCalls) {
    const std::string n = std::to_string(done + 1);
    return json(R"({"id":"chatcmpl-b","object":"chat.completion","choices":[{"index":0,)"
                R"("message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_)" +
                n +
                R"(","type":"function","function":{"name":"get_projects","arguments":)"
                R"("{\"page\":)" +
                n + R"(}"}}]},"finish_reason":"tool_calls"}]})");
  }
  return json(R"({"id":"chatcmpl-b","object":"chat.completion","choices":[{"index":0,)"
              R"("message":{"role":"assistant","content":"Alpha and Beta run."},)"
              R"("finish_reason":"stop"}]})");
}

}  // namespace

int main() {
  const ov::bench::FakeProcess process;  // before the servers start their threads

  ov::fakes::FakeServer mcp;
  mcp.on("POST", "/mcp", answerMcp);
  ov::fakes::FakeServer chat;
  chat.on("POST", "/v1/chat/completions", answerChat);

  return process.serve({&mcp, &chat});
}
