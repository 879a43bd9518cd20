// The MCP stand-in through handle(): the three methods a client uses, JSON-RPC's errors, the
// key check, tool answers by arguments and the call log in the state folder.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "assistant_fixture.h"

namespace ov::sandbox::testing {
namespace {

constexpr char kPath[] = "/api/v1/mcp/events";

Request rpc(std::string body, Headers headers = {}, std::string path = kPath) {
  return post(std::string(kDirectHost), std::move(path), std::move(body), std::move(headers));
}

std::string call(const std::string& tool, const std::string& arguments) {
  return R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":)" + arguments +
         R"(,"name":)" + encode(json::Value(tool)) + "}}";
}

// The text and isError of a tools/call answer.
struct CallAnswer {
  std::string text;
  bool isError = false;
};

CallAnswer answerOf(const Response& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  const json::Value body = bodyOf(r);
  const json::Value* result = body.find("result");
  if (result == nullptr) {
    ADD_FAILURE() << "no result: " << r.body;
    return {};
  }
  const json::Value* content = result->find("content");
  EXPECT_TRUE(content && content->isArray() && content->asArray().size() == 1) << r.body;
  if (!content || !content->isArray() || content->asArray().empty()) return {};
  EXPECT_EQ(str(content->asArray()[0].find("type")), "text");
  const json::Value* isError = result->find("isError");
  return {str(content->asArray()[0].find("text")),
          isError && isError->isBool() && isError->asBool()};
}

TEST(McpService, OpensListsAndCallsTheDefaultTools) {
  Stand stand(makeMcpService);
  stand.start();
  const Response init = stand.service().handle(rpc(
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2024-11-05"}})"));
  ASSERT_EQ(init.status, 200);
  const json::Value opened = bodyOf(init);
  EXPECT_EQ(str(opened.find("jsonrpc")), "2.0");
  EXPECT_EQ(opened.find("id")->asNumber(), 1);
  const json::Value* result = opened.find("result");
  ASSERT_NE(result, nullptr) << init.body;
  EXPECT_EQ(str(result->find("protocolVersion")), "2024-11-05");
  EXPECT_EQ(*result->find("capabilities"),
            json::Value(json::Object{{"tools", json::Value(json::Object{})}}));
  EXPECT_EQ(str(result->find("serverInfo")->find("name")), "ov-sandbox");
  EXPECT_FALSE(str(result->find("serverInfo")->find("version")).empty());

  const json::Value listed = bodyOf(
      stand.service().handle(rpc(R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})")));
  std::vector<std::string> names;
  for (const auto& tool : listed.find("result")->find("tools")->asArray()) {
    names.push_back(str(tool.find("name")));
    EXPECT_FALSE(str(tool.find("description")).empty());
    ASSERT_NE(tool.find("inputSchema"), nullptr);
    EXPECT_EQ(str(tool.find("inputSchema")->find("type")), "object");
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"knowledgebase_search_articles", "knowledgebase_get_article",
                                      "list_bookings", "get_projects"}));

  // The search finds the article a question is about, first; reading it gives its content.
  const CallAnswer found = answerOf(stand.service().handle(
      rpc(call("knowledgebase_search_articles", R"({"query":"How do I reschedule a booking?"})"))));
  EXPECT_FALSE(found.isError);
  auto hits = json::parse(found.text);
  ASSERT_TRUE(hits) << found.text;
  EXPECT_GT(hits->find("count")->asNumber(), 0);
  const json::Value& best = hits->find("articles")->asArray().front();
  EXPECT_EQ(str(best.find("id")), "kb-101");
  EXPECT_FALSE(str(best.find("title")).empty());
  EXPECT_FALSE(str(best.find("url")).empty());

  struct Case {
    std::string tool;
    std::string arguments;
    std::string inText;
    bool isError;
  };
  const std::vector<Case> cases = {
      {"knowledgebase_get_article", R"({"id":"kb-102"})", "Google", false},
      {"knowledgebase_get_article", R"({"url":"https://help.orvanta.example/articles/kb-103"})",
       "Cancel", false},
      {"knowledgebase_get_article", R"({"id":"kb-999"})", "not found", true},
      {"knowledgebase_get_article", "{}", "required", true},
      {"knowledgebase_search_articles", R"({"query":"warp drive"})", R"("count":0)", false},
      {"knowledgebase_search_articles", R"({"query":"CONNECTING a Google calendar"})", "kb-102",
       false},
      {"knowledgebase_search_articles", "null", "required", true},
      {"list_bookings", "{}", "bk-1001", false},
      {"get_projects", R"({"projectName":"fair"})", "Spring fair", false},
  };
  for (const auto& c : cases) {
    const CallAnswer a = answerOf(stand.service().handle(rpc(call(c.tool, c.arguments))));
    EXPECT_NE(a.text.find(c.inText), std::string::npos)
        << c.tool << " " << c.arguments << " -> " << a.text;
    EXPECT_EQ(a.isError, c.isError) << c.tool << " " << c.arguments;
  }
  auto article = json::parse(
      answerOf(stand.service().handle(rpc(call("knowledgebase_get_article", R"({"id":"kb-101"})"))))
          .text);
  ASSERT_TRUE(article);
  EXPECT_EQ(str(article->find("article")->find("url")),
            "https://help.orvanta.example/articles/kb-101");
}

TEST(McpService, AnswersJsonRpcErrors) {
  Stand stand(makeMcpService);
  stand.start();
  struct Case {
    std::string body;
    int status;
    int code;
    std::string id;  // the "id" of the answer as JSON text
  };
  const std::vector<Case> cases = {
      {"{not json", 200, -32700, "null"},
      {"", 200, -32700, "null"},
      {R"([{"id":1,"jsonrpc":"2.0","method":"ping"}])", 200, -32600, "null"},
      {R"("initialize")", 200, -32600, "null"},
      {R"({"id":4,"jsonrpc":"1.0","method":"ping"})", 200, -32600, "4"},
      {R"({"id":"a","jsonrpc":"2.0"})", 200, -32600, "\"a\""},
      {R"({"id":{},"jsonrpc":"2.0","method":"ping"})", 200, -32600, "null"},
      {R"({"id":5,"jsonrpc":"2.0","method":"ping","params":"x"})", 200, -32600, "5"},
      {R"({"id":6,"jsonrpc":"2.0","method":"resources/list"})", 200, -32601, "6"},
      {call("no_such_tool", "{}"), 200, -32602, "3"},
      {R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{}})", 200, -32602, "3"},
      {R"({"id":3,"jsonrpc":"2.0","method":"tools/call"})", 200, -32602, "3"},
      {call("list_bookings", "[1]"), 200, -32602, "3"},
      {call("list_bookings", "\"x\""), 200, -32602, "3"},
      {std::string(70, '[') + std::string(70, ']'), 200, -32600, "null"},
      {std::string(70, '['), 200, -32700, "null"},
      {R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"x","arguments":)" +
           std::string(2 * 1024 * 1024, ' ') + "{}}}",
       413, -32600, "null"},
  };
  for (const auto& c : cases) {
    const Response r = stand.service().handle(rpc(c.body));
    const std::string shown = c.body.substr(0, 80);
    EXPECT_EQ(r.status, c.status) << shown;
    const json::Value body = bodyOf(r);
    EXPECT_EQ(str(body.find("jsonrpc")), "2.0") << shown;
    const json::Value* error = body.find("error");
    ASSERT_NE(error, nullptr) << shown << " -> " << r.body;
    EXPECT_EQ(error->find("code")->asNumber(), c.code) << shown << " -> " << r.body;
    EXPECT_FALSE(str(error->find("message")).empty());
    ASSERT_NE(body.find("id"), nullptr);
    EXPECT_EQ(encode(*body.find("id")), c.id) << shown;
    EXPECT_EQ(body.find("result"), nullptr);
  }
  EXPECT_NE(bodyOf(stand.service().handle(rpc(call("no_such_tool", "{}"))))
                .find("error")
                ->find("message")
                ->asString()
                .find("Unknown tool: no_such_tool"),
            std::string::npos);

  // A notification gets no answer; other paths and methods are refused.
  const Response note =
      stand.service().handle(rpc(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(note.status, 202);
  EXPECT_TRUE(note.body.empty());
  EXPECT_EQ(stand.service().handle(rpc("{}", {}, "/api/v1/mcp")).status, 404);
  Request get = rpc("");
  get.method = "GET";
  EXPECT_EQ(stand.service().handle(get).status, 405);
  for (int status : {429, 500, 503}) {
    const Response r = stand.service().fault(status);
    EXPECT_EQ(r.status, status);
    EXPECT_NE(bodyOf(r).find("error"), nullptr) << r.body;
  }
}

TEST(McpService, ChecksTheApiKeyWhenConfigured) {
  struct Case {
    std::string config;
    std::string key;  // "" sends no header
    int status;
  };
  const std::vector<Case> cases = {
      {"", "", 200},
      {"", "anything", 200},
      {R"({"apiKey":"mcp-secret-1"})", "mcp-secret-1", 200},
      {R"({"apiKey":"mcp-secret-1"})", "mcp-secret-2", 401},
      {R"({"apiKey":"mcp-secret-1"})", "mcp-secret-1 ", 401},
      {R"({"apiKey":"mcp-secret-1"})", "", 401},
  };
  for (const auto& c : cases) {
    Stand stand(makeMcpService);
    stand.start(c.config);
    Headers headers;
    if (!c.key.empty()) headers.emplace_back("X-Mcp-Api-Key", c.key);
    const Response r = stand.service().handle(
        rpc(R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})", headers));
    EXPECT_EQ(r.status, c.status) << c.config << " " << c.key;
    const json::Value body = bodyOf(r);
    EXPECT_EQ(body.find(c.status == 200 ? "result" : "error") != nullptr, true) << r.body;
    EXPECT_EQ(r.body.find("mcp-secret"), std::string::npos) << r.body;
  }
}

TEST(McpService, AnswersConfiguredToolsByTheirArguments) {
  Stand stand(makeMcpService);
  stand.dir().write("tools.json", R"([
    {"name":"get_room","description":"One room","inputSchema":{"type":"object",
      "properties":{"room":{"type":"string"}}},
     "answers":[{"arguments":{"room":"Lisbon","floor":2},"text":"Lisbon, floor two"},
                {"arguments":{"room":"Lisbon"},"text":"Lisbon, some floor"},
                {"arguments":{"room":"Attic"},"text":"no such room","isError":true}],
     "default":"a room"},
    {"name":"strict","answers":[{"arguments":{"n":1},"text":"one"}]},
    {"name":"anything","answers":[{"text":"always this"}]}])");
  stand.start(R"({"tools":"tools.json","path":"/mcp"})");
  struct Case {
    std::string tool;
    std::string arguments;
    std::string text;
    bool isError;
  };
  const std::vector<Case> cases = {
      {"get_room", R"({"room":"Lisbon","floor":2})", "Lisbon, floor two", false},
      {"get_room", R"({"floor":2.0,"room":"Lisbon","extra":true})", "Lisbon, floor two", false},
      {"get_room", R"({"room":"Lisbon","floor":3})", "Lisbon, some floor", false},
      {"get_room", R"({"room":"Attic"})", "no such room", true},
      {"get_room", R"({"room":"lisbon"})", "a room", false},
      {"get_room", "{}", "a room", false},
      {"strict", R"({"n":1})", "one", false},
      {"strict", R"({"n":"1"})",
       "ov-sandbox: no answer of the tool 'strict' matches these "
       "arguments.",
       true},
      {"anything", R"({"x":[1,2]})", "always this", false},
  };
  for (const auto& c : cases) {
    const CallAnswer a =
        answerOf(stand.service().handle(rpc(call(c.tool, c.arguments), {}, "/mcp")));
    EXPECT_EQ(a.text, c.text) << c.tool << " " << c.arguments;
    EXPECT_EQ(a.isError, c.isError) << c.tool << " " << c.arguments;
  }
  // The configured set replaces the built-in one, in the file's order, schemas as given.
  const json::Value listed = bodyOf(stand.service().handle(
      rpc(R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})", {}, "/mcp")));
  const json::Array& tools = listed.find("result")->find("tools")->asArray();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(str(tools[0].find("name")), "get_room");
  EXPECT_EQ(str(tools[0].find("inputSchema")->find("properties")->find("room")->find("type")),
            "string");
  EXPECT_EQ(encode(*tools[1].find("inputSchema")), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(stand.service().handle(rpc(call("list_bookings", "{}"))).status, 404);

  struct Refused {
    std::string config;
    std::string wanted;
  };
  const std::vector<Refused> refused = {
      {R"({"tools":"absent.json"})", "absent.json"},
      {R"({"tools":{}})", "mcp.tools"},
      {R"({"tools":[{"description":"x"}]})", "tools[0].name"},
      {R"({"tools":[{"name":"a"},{"name":"a"}]})", "tools[1].name"},
      {R"({"tools":[{"name":"a","answers":[{"arguments":[],"text":"x"}]}]})",
       "tools[0].answers[0].arguments"},
      {R"({"tools":[{"name":"a","answers":[{"text":7}]}]})", "tools[0].answers[0].text"},
      {R"({"tools":[{"name":"a","inputSchema":"x"}]})", "tools[0].inputSchema"},
      {R"({"path":"mcp"})", "mcp.path"},
      {R"({"path":"/mcp events"})", "mcp.path"},
      {R"({"path":"/mcp\nexport X=1"})", "mcp.path"},
      {R"({"apiKey":5})", "mcp.apiKey"},
  };
  for (const auto& r : refused) stand.expectRefused(r.config, r.wanted);
}

// The start-up line names the endpoint's URL from the path the service answers on.
TEST(McpService, NamesThePathItAnswersOn) {
  Stand stand(makeMcpService);
  for (const auto& [config, path] : std::vector<std::pair<std::string, std::string>>{
           {"", "/api/v1/mcp/events"},
           {R"({"apiKey":"k"})", "/api/v1/mcp/events"},
           {R"({"path":"/hooks/mcp"})", "/hooks/mcp"}}) {
    stand.start(config);
    EXPECT_EQ(stand.service().directPath(), path) << config;
    const Request list = rpc(R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})",
                             {{"X-MCP-API-KEY", "k"}}, path);
    EXPECT_EQ(stand.service().handle(list).status, 200) << config;
  }
}

TEST(McpService, LogsEachToolCallWithoutCredentials) {
  Stand stand(makeMcpService);
  stand.start(R"({"apiKey":"mcp-key-7f3a9"})");
  const Headers headers = {{"X-MCP-API-KEY", "mcp-key-7f3a9"},
                           {"X-OV-SESSION-ID", "session-5e1d"},
                           {"X-OV-USER-ID", "user-42"}};
  ASSERT_EQ(stand.service()
                .handle(rpc(call("list_bookings", R"({"date":"2026-01-05"})"), headers))
                .status,
            200);
  ASSERT_EQ(stand.service().handle(rpc(call("no_such_tool", "{}"), headers)).status, 200);
  ASSERT_EQ(
      stand.service()
          .handle(rpc(R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})", headers))
          .status,
      200);
  auto log = stand.state().readFile("mcp/calls.jsonl");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->find("mcp-key-7f3a9"), std::string::npos) << *log;
  EXPECT_EQ(log->find("session-5e1d"), std::string::npos) << *log;
  std::vector<json::Value> lines;
  std::size_t start = 0;
  while (start < log->size()) {
    const std::size_t end = log->find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the last line is not ended";
    auto line = json::parse(std::string_view(*log).substr(start, end - start));
    ASSERT_TRUE(line) << *log;
    lines.push_back(std::move(*line));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u) << *log;  // tools/list is not a call
  EXPECT_EQ(str(lines[0].find("name")), "list_bookings");
  EXPECT_EQ(*lines[0].find("arguments"), json::Value(json::Object{{"date", "2026-01-05"}}));
  EXPECT_NE(str(lines[0].find("text")).find("bk-1001"), std::string::npos);
  EXPECT_FALSE(lines[0].find("isError")->asBool());
  EXPECT_EQ(str(lines[1].find("name")), "no_such_tool");
  EXPECT_TRUE(lines[1].find("isError")->asBool());

  // The status page lists the tools and, after a restart too, the calls; every text escaped.
  ASSERT_EQ(stand.service().handle(rpc(call("<i>x</i>", "{}"), headers)).status, 200);
  stand.start(R"({"apiKey":"mcp-key-7f3a9"})");
  std::string html;
  stand.service().writeStatus(html);
  EXPECT_EQ(html.rfind("<section id=\"service-mcp\">", 0), 0u) << html;
  EXPECT_NE(html.find("knowledgebase_get_article"), std::string::npos);
  EXPECT_NE(html.find("no_such_tool"), std::string::npos);
  EXPECT_NE(html.find("&lt;i&gt;x&lt;/i&gt;"), std::string::npos) << html;
  EXPECT_EQ(html.find("<i>x"), std::string::npos);
  EXPECT_EQ(html.find("mcp-key-7f3a9"), std::string::npos);
}

}  // namespace
}  // namespace ov::sandbox::testing
