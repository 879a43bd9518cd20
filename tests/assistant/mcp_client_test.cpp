// The MCP client: the decoding of JSON-RPC answers and tool results as tables, then the exact
// requests and the transport faults against a local fake of the endpoint.
#include "services/assistant/mcp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "services/assistant/openai.h"

namespace {

using namespace ov::services;
using ov::fakes::FakeServer;
using ov::fakes::Misbehaviour;
using ov::fakes::RecordedRequest;
using ov::fakes::Reply;

// Without data the Data member stays unset, which is a different input from data that is the text
// null or blank. The error is read after the local it was built from is gone, so it has to carry
// its own texts.
AssistantError errorOf(const std::string& dataRaw, bool withData = true) {
  mcpRPCError e;
  e.Code = -32000;
  e.Message = "Tool failed";
  if (withData) e.Data = dataRaw;
  return buildMCPError(&e);
}

// The text is the code and the message, followed by a detail in parentheses when the data yields
// one. The message for the end user is kept apart from it and is filled only from structured data.
TEST(MCPError, TextAndEndUserMessage) {
  struct Case {
    const char* name;
    std::string data;
    bool withData;
    std::string text;
    std::string userMessage;
  };
  // For structured data the detail is the debug message, or else the user message, or else
  // nothing. A string is used without its quotes and trimmed, and other JSON is shown as its
  // trimmed raw text: " [1,2] " gives "([1,2])".
  const std::vector<Case> cases = {
      {"no data", "", false, "MCP error -32000: Tool failed", ""},
      {"data null", "null", true, "MCP error -32000: Tool failed", ""},
      {"data blank", "  ", true, "MCP error -32000: Tool failed", ""},
      {"data string, trimmed", "\"  not allowed \"", true,
       "MCP error -32000: Tool failed (not allowed)", ""},
      {"structured data prefers the debug message",
       "{\"userMessage\":\"Project not found\",\"debugMessage\":\"row 7 missing\"}", true,
       "MCP error -32000: Tool failed (row 7 missing)", "Project not found"},
      {"structured data without debug message", "{\"userMessage\":\"  Project not found \"}", true,
       "MCP error -32000: Tool failed (Project not found)", "Project not found"},
      {"structured data without messages", "{\"errorCode\":\"X\"}", true,
       "MCP error -32000: Tool failed", ""},
      {"array data", " [1,2] ", true, "MCP error -32000: Tool failed ([1,2])", ""},
      {"number data", "42", true, "MCP error -32000: Tool failed (42)", ""},
      // A member of the wrong type means the object is not the product's form: kept as text.
      {"object of another form", "{\"userMessage\":5}", true,
       "MCP error -32000: Tool failed ({\"userMessage\":5})", ""},
  };
  for (const auto& c : cases) {
    const AssistantError error = errorOf(c.data, c.withData);
    EXPECT_EQ(error.text, c.text) << c.name;
    // Stops here when the MCP part is missing, because the next lines dereference it.
    ASSERT_TRUE(error.mcp) << c.name;
    EXPECT_EQ(error.mcp->Error(), c.text) << c.name;
    EXPECT_EQ(error.mcp->UserFacingMessage(), c.userMessage) << c.name;
    // The free function has to agree with the member, since callers hold an AssistantError and may
    // not know whether it came from MCP.
    EXPECT_EQ(getUserFacingMCPError(error), c.userMessage) << c.name;
  }
  // A null error still gives a readable text but no MCP part, so no end-user message can be taken
  // from it.
  EXPECT_EQ(buildMCPError(nullptr).text, "unknown MCP error");
  EXPECT_FALSE(buildMCPError(nullptr).mcp);
}

// Wrapping puts a prefix before the text and carries the MCP part along. The end-user message
// therefore stays reachable after two wraps, without any prefix, while a plain error gives an
// empty one.
TEST(MCPError, EndUserMessageSurvivesWrapping) {
  const AssistantError inner = errorOf("{\"userMessage\":\"Booking is locked\"}");
  auto once = assistantWrap("MCP request failed: ", inner);
  auto twice = assistantWrap("failed to decode MCP tools/call result: ", once.value());
  EXPECT_EQ(twice.value().text,
            "failed to decode MCP tools/call result: MCP request failed: MCP error -32000: Tool "
            "failed (Booking is locked)");
  EXPECT_EQ(getUserFacingMCPError(twice.value()), "Booking is locked");
  EXPECT_EQ(getUserFacingMCPError(AssistantError("plain failure")), "");
}

// The result is handed on as the raw text of the member, so the blanks inside it survive and those
// around it do not. Decoding into a typed result is left to the functions tested further down.
TEST(MCPResponse, Decoding) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string resultOrError;  // the raw result, or the error text
  };
  const std::string long300(300, 'x');
  // A result that is null is still a result and comes back as the text null, while a missing one
  // is an error. For the error member null means absent. The id is not checked at all; jsonrpc may
  // hold any string but must be a string.
  const std::vector<Case> cases = {
      {"result kept raw", "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\": {\"tools\" : [] } }", true,
       "{\"tools\" : [] }"},
      {"null result", "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":null}", true, "null"},
      {"no result", "{\"jsonrpc\":\"2.0\",\"id\":2}", false, "MCP response has no result"},
      {"error wins over result",
       "{\"result\":{},\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}", false,
       "MCP error -32601: Method not found"},
      {"error null is absent", "{\"error\":null,\"result\":1}", true, "1"},
      {"id and version unchecked", "{\"jsonrpc\":\"1.0\",\"id\":[\"x\"],\"result\":true}", true,
       "true"},
      {"empty body", "", false, "invalid MCP JSON-RPC response: "},
      {"html", "<html>busy</html>", false, "invalid MCP JSON-RPC response: "},
      {"array", "[]", false, "invalid MCP JSON-RPC response: "},
      {"version of the wrong type", "{\"jsonrpc\":2,\"result\":1}", false,
       "invalid MCP JSON-RPC response: jsonrpc is a number, not a string (body: "},
      {"code not an integer", "{\"error\":{\"code\":1.5,\"message\":\"m\"}}", false,
       "invalid MCP JSON-RPC response: "},
      {"error not an object", "{\"error\":\"boom\"}", false, "invalid MCP JSON-RPC response: "},
  };
  for (const auto& c : cases) {
    auto decoded = decodeMCPResponse(c.body);
    // Ends the test on a mismatch, because the branches below read either the value or the error
    // and must not touch the one that is not there.
    ASSERT_EQ(decoded.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*decoded, c.resultOrError) << c.name;
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The detail of the JSON parser that follows the prefix is left open.
      EXPECT_EQ(decoded.error().text.rfind(c.resultOrError, 0), 0u)
          << c.name << ": " << decoded.error().text;
    }
  }
  const std::string empty = decodeMCPResponse(" \r\n").error().text;
  // The expected ending is 16 characters long. A body of nothing but white space is shown as
  // <empty>, not as a pair of parentheses with nothing to see in it.
  EXPECT_EQ(empty.substr(empty.size() - 16), " (body: <empty>)") << empty;
  // The preview is trimmed before it is cut. If it were cut first, the leading blank and line feed
  // would take two of the 240 places and only 238 letters would remain.
  const std::string notJson = " \n" + long300 + "\n";
  const auto preview = decodeMCPResponse(notJson).error().text;
  EXPECT_NE(preview.find("(body: " + std::string(240, 'x') + "...)"), std::string::npos) << preview;
  EXPECT_EQ(mcpBodyPreview(" \t\n"), "<empty>");
  EXPECT_EQ(mcpBodyPreview(" short "), "short");
}

// Members the client does not know, such as "x" here, are ignored. A missing description or schema
// leaves the field empty and does not spoil the list.
TEST(MCPResponse, ToolsListResult) {
  auto tools = decodeToolsListResult(
      "{\"tools\":[{\"name\":\"get_projects\",\"description\":\"Projects\",\"inputSchema\":{"
      "\"type\":\"object\",\"properties\":{\"q\":{\"type\":\"string\"}}},\"x\":1},"
      "{\"name\":\"ping\"}]}");
  ASSERT_TRUE(tools) << tools.error().text;
  ASSERT_EQ(tools->Tools.size(), 2u);
  EXPECT_EQ(tools->Tools[0].Name, "get_projects");
  EXPECT_EQ(tools->Tools[0].Description, "Projects");
  // Counts the top-level members of the schema, which are type and properties.
  EXPECT_EQ(tools->Tools[0].InputSchema.size(), 2u);
  EXPECT_EQ(tools->Tools[1].Name, "ping");
  EXPECT_TRUE(tools->Tools[1].InputSchema.empty());

  // Four ways of saying that there are no tools, and none of them is an error. The client can then
  // go on with an empty list.
  for (const char* empty : {"null", "{}", "{\"tools\":null}", "{\"tools\":[]}"}) {
    auto none = decodeToolsListResult(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->Tools.empty()) << empty;
  }
  // One entry of the wrong shape makes the whole list undecodable; the good entries around it are
  // not returned.
  for (const char* bad : {"[]", "5", "{\"tools\":{}}", "{\"tools\":[{\"name\":1}]}",
                          "{\"tools\":[{\"inputSchema\":[]}]}", "{\"tools\":[\"a\"]}"}) {
    EXPECT_FALSE(decodeToolsListResult(bad)) << bad;
  }
  // The index in the error counts from zero, so the second tool is tools[1].
  EXPECT_EQ(decodeToolsListResult("{\"tools\":[{\"name\":\"a\"},{\"name\":1}]}").error().text,
            "tools[1].name is a number, not a string");
}

// Turns a tool result into the one text that the model gets to read. Non-empty items of type text
// are joined with a line feed, and the other items are passed over.
TEST(MCPResponse, ToolCallOutput) {
  struct Case {
    const char* name;
    std::string result;
    std::string output;
  };
  // When no text remains, the result itself is written as JSON with only type and text for each
  // item, so the data of an image never reaches the output. Absent content is written as null and
  // an empty list as []. With isError set, the joined text becomes a quoted errorMessage, or a
  // fixed sentence when there is none. The type is compared exactly: "Text" is not text.
  const std::vector<Case> cases = {
      {"text items joined",
       "{\"content\":[{\"type\":\"text\",\"text\":\"a\"},{\"type\":\"image\",\"data\":\"AAA\"},"
       "{\"type\":\"text\",\"text\":\"\"},{\"type\":\"text\",\"text\":\"b\"}]}",
       "a\nb"},
      {"error without text", "{\"content\":[],\"isError\":true}",
       "{\"isError\":true,\"errorMessage\":\"Tool execution failed with no details.\"}"},
      {"error text quoted",
       "{\"content\":[{\"type\":\"text\",\"text\":\"Say \\\"no\\\"\"},{\"type\":\"text\","
       "\"text\":\"tab\\there, caf\\u00e9\"}],\"isError\":true}",
       "{\"isError\":true,\"errorMessage\":\"Say \\\"no\\\"\\ntab\\there, café\"}"},
      {"only an image", "{\"content\":[{\"type\":\"image\",\"data\":\"AAA\",\"mimeType\":\"x\"}]}",
       "{\"content\":[{\"type\":\"image\",\"text\":\"\"}],\"isError\":false}"},
      {"type is exact", "{\"content\":[{\"type\":\"Text\",\"text\":\"<b>\"}]}",
       "{\"content\":[{\"type\":\"Text\",\"text\":\"\\u003cb\\u003e\"}],\"isError\":false}"},
      {"no content", "{\"isError\":false}", "{\"content\":null,\"isError\":false}"},
      {"null result", "null", "{\"content\":null,\"isError\":false}"},
      {"empty content", "{\"content\":[]}", "{\"content\":[],\"isError\":false}"},
  };
  for (const auto& c : cases) {
    auto decoded = decodeToolCallResult(c.result);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().text;
    EXPECT_EQ(toolCallOutput(*decoded), c.output) << c.name;
  }
  // A boolean given as a string, content that is an object and text that is a number are each
  // refused, not converted.
  for (const char* bad :
       {"[]", "{\"isError\":\"true\"}", "{\"content\":{}}", "{\"content\":[{\"text\":5}]}"}) {
    EXPECT_FALSE(decodeToolCallResult(bad)) << bad;
  }
}

// ---- against a local fake of the endpoint ----

constexpr const char* kMcpPath = "/api/v1/mcp/events";

Reply json200(std::string body) {
  return Reply{200, std::move(body), "application/json", {}};
}

// Gives each test a fake endpoint of its own and a context that trusts the certificate authority
// of the fakes.
class MCPClientTest : public ::testing::Test {
 protected:
  MCPClientTest() : server_() {
    ctx_.trustSettings.extraCaFile = ov::fakes::testCaFile();
    // A client made with an empty url falls back to this endpoint, which is why most tests pass ""
    // for it.
    ctx_.endpoints.mcpDefaultEndpoint = server_.baseUrl() + kMcpPath;
  }

  // The client's own headers, in the order sent, without the transport's Host and
  // Content-Length and without the User-Agent (checked apart).
  static std::vector<std::string> ownHeaders(const RecordedRequest& r) {
    std::vector<std::string> out;
    for (const auto& [name, value] : r.headers) {
      if (name == "Host" || name == "Content-Length" || name == "User-Agent") continue;
      out.push_back(name + ": " + value);
    }
    return out;
  }

  FakeServer server_;
  RunContext ctx_;
};

// Runs a whole session on one client and compares the bytes of each request, so a change in member
// order, escaping or header order shows here.
TEST_F(MCPClientTest, RequestsAndHeadersExactly) {
  server_.on("POST", kMcpPath, [](const RecordedRequest& r) {
    // The fake tells the methods apart by searching the body. What is neither initialize nor
    // tools/list gets the answer for tools/call.
    if (r.body.find("\"initialize\"") != std::string::npos) {
      return json200("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"x\"}}");
    }
    if (r.body.find("tools/list") != std::string::npos) {
      return json200("{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"t\"}]}}");
    }
    return json200(
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"type\":\"text\","
        "\"text\":\"done\"}]}}");
  });
  MCPClient client = NewMCPClient(ctx_, "", "key-1", "sess-1", "user-1");
  ASSERT_TRUE(client.Initialize());
  auto tools = client.ListTools();
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->size(), 1u);
  ov::json::Object args{{"b", 2.5}, {"a", "x<y"}};
  EXPECT_EQ(client.CallTool("t", &args).value(), "done");
  // Null arguments are sent as an empty object, so the member is present in every tools/call of
  // this test.
  EXPECT_EQ(client.CallTool("t", nullptr).value(), "done");

  const auto seen = server_.requests();
  // The loop below indexes the expected bodies by request, so the number has to be right before it
  // starts.
  ASSERT_EQ(seen.size(), 4u);
  // The ids belong to the method, not to the request: 1 for initialize, 2 for tools/list and 3 for
  // tools/call, so both tool calls carry a 3.
  const std::vector<std::string> bodies = {
      "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"protocolVersion\":"
      "\"2024-11-05\"}}",
      "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":{}}",
      "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{\"a\":"
      "\"x\\u003cy\",\"b\":2.5},\"name\":\"t\"}}",
      "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{},"
      "\"name\":\"t\"}}",
  };
  const std::vector<std::string> headers = {"Content-Type: application/json",
                                            "X-Mcp-Api-Key: key-1", "X-Ov-Session-Id: sess-1",
                                            "X-Ov-User-Id: user-1"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].path, kMcpPath);
    EXPECT_EQ(seen[i].body, bodies[i]);
    EXPECT_EQ(ownHeaders(seen[i]), headers);
    // Only the start is compared, because what follows the slash is not fixed by this test.
    EXPECT_EQ(seen[i].header("User-Agent").rfind("ov-cli/", 0), 0u);
  }
  // Four requests over one connection show that the client keeps it open between calls.
  EXPECT_EQ(server_.connectionCount(), 1u);
}

// A header without a value is left out altogether, not sent blank. The url passed here also shows
// that an explicit endpoint wins over the default of the context.
TEST_F(MCPClientTest, EmptyValuesSendNoHeader) {
  server_.onAny([](const RecordedRequest&) { return json200("{\"result\":{}}"); });
  MCPClient client = NewMCPClient(ctx_, server_.baseUrl() + "/other", "", "", "");
  ASSERT_TRUE(client.Initialize());
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/other");
  EXPECT_EQ(ownHeaders(seen[0]), std::vector<std::string>{"Content-Type: application/json"});
}

// The body of an HTTP error is neither trimmed nor shortened, unlike the preview of an undecodable
// answer. All 1009 characters have to come back, with the blanks at both ends.
TEST_F(MCPClientTest, HttpErrorsCarryTheWholeBody) {
  const std::string body = "  boom\n" + std::string(1000, 'z') + "  ";
  server_.onAny([&](const RecordedRequest&) { return Reply{500, body, "text/plain", {}}; });
  MCPClient client = NewMCPClient(ctx_, "", "", "", "");
  auto started = client.Initialize();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "MCP HTTP error 500: " + body);
}

// The limit of 300 ms has to end a request to which the endpoint never gives a timely answer, and
// the error has to name the timeout as the cause.
TEST_F(MCPClientTest, TimeLimitCoversTheWholeExchange) {
  ctx_.assistant.mcpTimeoutMs = 300;
  server_.misbehave(Misbehaviour::Stall, 5000);
  MCPClient client = NewMCPClient(ctx_, "", "", "", "");
  const auto before = std::chrono::steady_clock::now();
  auto started = client.Initialize();
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text.rfind("MCP request failed: ", 0), 0u) << started.error().text;
  EXPECT_NE(started.error().text.find("timeout"), std::string::npos) << started.error().text;
  // The bound is ten times the limit, which leaves room for a slow machine but still fails when
  // the limit is not applied.
  EXPECT_LT(took, std::chrono::seconds(3));
}

// A transfer that breaks before any answer is a failed request; one that breaks after the status
// line arrived is an answer that could not be read. Every protocol call tells the two apart.
TEST_F(MCPClientTest, TransportFaultsBeforeAndAfterTheStatusLine) {
  // One body suits all three methods: it has tools for tools/list and content for tools/call, and
  // initialize accepts any result.
  server_.onAny([](const RecordedRequest&) {
    return json200("{\"result\":{\"tools\":[],\"content\":[{\"type\":\"text\",\"text\":\"x\"}]}}");
  });
  struct Fault {
    const char* name;
    Misbehaviour misbehaviour;
    std::string start;
  };
  const std::vector<Fault> faults = {
      {"reset before any answer", Misbehaviour::ResetConnection, "MCP request failed: "},
      {"not HTTP", Misbehaviour::Garbage, "MCP request failed: "},
      {"body cut short", Misbehaviour::TruncatedBody, "failed to read MCP response: "},
  };
  const std::vector<std::string> calls = {"initialize", "tools/list", "tools/call"};
  for (const auto& fault : faults) {
    // Combines the three faults with the three calls, which makes nine runs.
    for (std::size_t target = 0; target < calls.size(); ++target) {
      server_.misbehave(Misbehaviour::None);
      // A new client for each run, so that nothing a client kept from an earlier fault can
      // influence the next one.
      MCPClient client = NewMCPClient(ctx_, "", "", "", "");
      // Makes the call with the given index and returns its error text, or an empty text when it
      // succeeded.
      auto callNumber = [&](std::size_t i) -> std::string {
        if (i == 0) {
          auto r = client.Initialize();
          return r ? "" : r.error().text;
        }
        if (i == 1) {
          auto r = client.ListTools();
          return r ? "" : r.error().text;
        }
        auto r = client.CallTool("t", nullptr);
        return r ? "" : r.error().text;
      };
      // The calls before the target have to succeed with the fault still switched off. Otherwise
      // the fault would hit an earlier call than the one under test.
      for (std::size_t i = 0; i < target; ++i) ASSERT_EQ(callNumber(i), "") << calls[i];
      server_.misbehave(fault.misbehaviour);
      const std::string error = callNumber(target);
      EXPECT_EQ(error.rfind(fault.start, 0), 0u)
          << fault.name << ", " << calls[target] << ": " << error;
      // The transport's own detail follows the prefix.
      EXPECT_GT(error.size(), fault.start.size()) << fault.name << ", " << calls[target];
    }
  }
}

// The endpoint's TLS 1.2 suites: a server that offers one of the five is reached, one that
// offers only another suite is not.
TEST(MCPClientTls, OnlyTheFiveSuitesOnTls12) {
  struct Case {
    const char* serverCiphers;
    bool reached;
  };
  const std::vector<Case> cases = {{"AES256-GCM-SHA384", true},
                                   {"ECDHE-RSA-CHACHA20-POLY1305", true},
                                   {"ECDHE-RSA-AES128-SHA256", false},
                                   {"AES128-SHA", false}};
  for (const auto& c : cases) {
    // The suites are fixed when the server is built, so each case needs a server of its own.
    FakeServer server(ov::fakes::Certificate::Good, ov::fakes::ServerTls{true, c.serverCiphers});
    server.onAny([](const RecordedRequest&) { return json200("{\"result\":{}}"); });
    RunContext ctx;
    // Without this authority the handshake would fail on the certificate, and the two refused
    // cases would pass for the wrong reason.
    ctx.trustSettings.extraCaFile = ov::fakes::testCaFile();
    MCPClient client = NewMCPClient(ctx, server.baseUrl() + kMcpPath, "", "", "");
    auto started = client.Initialize();
    // The label reads the error only when there is one, because the first two cases are expected
    // to succeed.
    EXPECT_EQ(started.has_value(), c.reached)
        << c.serverCiphers << ": " << (started ? "" : started.error().text);
  }
}

// The endpoint is always reached directly, whatever proxy the environment names.
TEST_F(MCPClientTest, NeverThroughAProxy) {
  server_.onAny([](const RecordedRequest&) { return json200("{\"result\":{}}"); });
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy"};
  // The variables name a loopback address as the proxy, so a client that obeyed them would send
  // its request there and not to the fake.
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:9", 1);
  // Both the creation of the client and its first request happen while the variables are set, so
  // it makes no difference at which of the two moments they would be read.
  MCPClient client = NewMCPClient(ctx_, "", "", "", "");
  auto started = client.Initialize();
  // The environment belongs to the whole process. The variables are removed before the check so
  // that later tests do not run under them.
  for (const char* name : names) ::unsetenv(name);
  // The streamed operand is evaluated only when the check fails, so error() is not read from a
  // successful result.
  EXPECT_TRUE(started) << started.error().text;
}

// The urls lack a scheme or a host, or hold a blank, a broken percent escape or a control
// character. NewMCPClient accepts them without complaint, and the first request reports them with
// a prefix of its own, so a bad url can be told from an endpoint that does not answer.
TEST_F(MCPClientTest, MalformedEndpointFailsBeforeSending) {
  for (const char* url : {"://127.0.0.1/x", "https://127.0.0.1/a b", "https://127.0.0.1/%zz",
                          "127.0.0.1:25000/api", "https:///path", "https://h/\x01"}) {
    MCPClient client = NewMCPClient(ctx_, url, "", "", "");
    auto started = client.Initialize();
    ASSERT_FALSE(started) << url;
    EXPECT_EQ(started.error().text.rfind("failed to create MCP request: ", 0), 0u)
        << url << ": " << started.error().text;
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
