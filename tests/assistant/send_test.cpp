// The "send" action as a whole, against local fakes of the MCP endpoint and of the
// chat-completions API with scripted replies: the exact requests on both sides, every ending of
// a run, and the credentials kept out of the printed line.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli/json_result.h"
#include "fakes/fake_server.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "services/assistant/openai.h"
#include "support/service_fakes.h"

namespace {

using namespace ov::services;
using ov::fakes::FakeServer;
using ov::fakes::Misbehaviour;
using ov::fakes::RecordedRequest;
using ov::fakes::Reply;
using ov::json::Value;
using ov::testing::kMcpPath;

constexpr const char* kChatPath = "/v1/chat/completions";
// The key has a distinctive stretch in the middle, so a search for that stretch also finds a key
// that was masked only in part.
constexpr const char* kApiKey = "sk-test-OPENAI-SECRET-4242";
constexpr const char* kMcpKey = "mcp-SECRET-KEY-9191";

// This system message is part of every loop request. It follows the caller's own assistant
// content, if there is one, and comes before the user context, the history and the prompt.
const std::string kInstruction =
    "Be concise by default. Use tools first to resolve missing IDs/names before asking the user. "
    "For booking creation, try get_projects/find_objects/get_booking_structures before asking "
    "clarifications. Never choose or assume a project arbitrarily. If the user did not provide a "
    "project reference, ask for projectName or projectNumber. If data is still missing, ask only "
    "the minimum required in one short message (max 3 bullets). Do not request internal IDs "
    "unless name/number resolution is ambiguous after tool calls. Do not ask the user to "
    "classify resource subtype (user1/user2/user3) if it can be resolved with find_objects. "
    "Avoid long explanations, long examples, and large tables unless the user explicitly asks "
    "for detail. When the request is how-to/product guidance, use knowledgebase tools as the "
    "only source of truth. Do not fill gaps with general knowledge. If knowledgebase evidence is "
    "missing, explicitly say you could not find a matching knowledgebase article. For "
    "knowledgebase-grounded answers, include a short 'Sources' section with article title and "
    "url.";

// Sent once, as the last message of the request that follows ten iterations. That request offers
// no tools any more.
const std::string kFinalInstruction =
    "Stop calling tools and provide the best possible answer with current data. If user intent "
    "is ambiguous, ask one concise clarification question. When there is not enough data to "
    "compute exact availability, explain what is missing. For how-to/product answers, do not use "
    "general knowledge if knowledgebase evidence is missing.";

// Added right after the general instruction, and only when the run is in strict knowledge mode.
const std::string kPolicy =
    "Strict policy for this user request: 1) Call knowledgebase_search_articles first. 2) If "
    "results exist, call knowledgebase_get_article for the best match before answering. 3) "
    "Answer only using those tool results. 4) If no article is found, do not provide general "
    "guidance; ask a concise follow-up to refine the search.";

// Goes to the model as a system message in place of an answer that was given without a search.
const std::string kReminder =
    "Do not answer yet. You must call knowledgebase_search_articles first for this request.";

// Takes the place of the model's text in the printed answer when strict mode has no evidence. The
// run still counts as a success.
const std::string kNotFound =
    "I could not find a matching knowledgebase article for this request. Please provide "
    "different keywords (feature name, exact menu label, or workflow name) and I will search "
    "again.";

// A JSON string literal of `s` (the wire escapes).
std::string q(const std::string& s) {
  std::string out;
  ov::json::writeString(out, s);
  return out;
}

// The members stand in sorted order, as the writer puts them, because the request bodies are
// compared as plain text. The role goes in unescaped, so it has to be a simple word.
std::string msg(const std::string& role, const std::string& content) {
  return "{\"content\":" + q(content) + ",\"role\":\"" + role + "\"}";
}
// A tool output as it goes back to the model. Only the content is escaped; the name and the id are
// used as they are.
std::string toolMsg(const std::string& content, const std::string& name, const std::string& id) {
  return "{\"content\":" + q(content) + ",\"name\":\"" + name +
         "\",\"role\":\"tool\",\"tool_call_id\":\"" + id + "\"}";
}
// Puts a comma before each part but the first, so an empty list gives an empty text and the result
// can stand directly between brackets.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

// Chat answers as the API writes them.
std::string textReply(const std::string& content) {
  // Carries members such as usage and refusal that no test reads back from the answer; a reply
  // with them has to decode like one without.
  return "{\"id\":\"chatcmpl-1\",\"object\":\"chat.completion\",\"choices\":[{\"index\":0,"
         "\"message\":{\"role\":\"assistant\",\"content\":" +
         q(content) + ",\"refusal\":null},\"finish_reason\":\"stop\"}],\"usage\":{}}";
}
// The assistant message of a reply with tool calls, as the fake sends it and as it must come
// back (the writer's form: members sorted).
std::string callMessage(const std::vector<std::string>& calls) {
  return "{\"content\":null,\"refusal\":null,\"role\":\"assistant\",\"tool_calls\":[" +
         joined(calls) + "]}";
}
// The arguments are JSON text inside a JSON string, so they are escaped once here. They may be
// empty or broken on purpose.
std::string call(const std::string& id, const std::string& name, const std::string& args) {
  return "{\"function\":{\"arguments\":" + q(args) + ",\"name\":\"" + name + "\"},\"id\":\"" + id +
         "\",\"type\":\"function\"}";
}
// The assistant message is built by callMessage, which the tests also use for the following
// request. Both sides therefore agree on the exact text.
std::string callsReply(const std::vector<std::string>& calls) {
  return "{\"choices\":[{\"index\":0,\"message\":" + callMessage(calls) +
         ",\"finish_reason\":\"tool_calls\"}]}";
}

// One tool as the MCP fake lists it.
struct Tool {
  std::string name;
  std::string description;
  std::string schema;  // raw JSON, or empty for none
};

// Runs the whole action against two fakes. The chat fake hands out scripted replies in order, and
// the MCP fake lists tools_ and passes each tools/call to toolHandler_. A test sets these up,
// calls send() for the printed line and then looks at the requests the fakes recorded. Script and
// handler are reached from the test and from the fakes, so both are used under mutex_; tools_ has
// no lock and is set before a run.
class SendTest : public ::testing::Test {
 protected:
  SendTest() {
    pointAtFakes();
    mcp_.on("POST", kMcpPath, [this](const RecordedRequest& r) { return answerMcp(r); });
    chat_.on("POST", kChatPath, [this](const RecordedRequest&) { return nextChatReply(); });
    tools_ = {{"get_projects", "Find projects", ""}};
  }

  // A run of the assistant reaches the chat API and the MCP endpoint alone: every other service
  // points at the chat fake too, whose requests the tests look at.
  void pointAtFakes() { ov::testing::pointAt(ctx_, {chat_, chat_, chat_, chat_, mcp_}); }

  // Plays the MCP endpoint. A body that cannot be parsed or has no method gets a 400, which the
  // run reports as an HTTP error.
  Reply answerMcp(const RecordedRequest& r) {
    auto body = ov::json::parse(r.body);
    const Value* method = body ? body->find("method") : nullptr;
    if (!method || !method->isString()) return Reply{400, "bad request", "text/plain", {}};
    if (method->asString() == "initialize" || method->asString() == "tools/list") {
      std::vector<std::string> list;
      for (const auto& t : tools_) {
        // An empty schema leaves the inputSchema member out. That is a different input from the
        // schema {}, and the tests use both.
        list.push_back("{\"name\":" + q(t.name) + ",\"description\":" + q(t.description) +
                       (t.schema.empty() ? "" : ",\"inputSchema\":" + t.schema) + "}");
      }
      return ov::testing::mcpHandshake(r, "[" + joined(list) + "]");
    }
    const Value* params = body->find("params");
    const Value* name = params ? params->find("name") : nullptr;
    const Value* args = params ? params->find("arguments") : nullptr;
    // The lock is held while the handler runs, so a handler must not call script() or the other
    // setters. They take the same mutex, which is not recursive.
    std::lock_guard lock(mutex_);
    return toolHandler_(name && name->isString() ? name->asString() : "",
                        args ? ov::json::toString(*args).value() : "<none>");
  }

  // Takes the next scripted reply. An exhausted script answers with a 500, so a request the test
  // did not plan for shows up in the printed line as "script ended" and does not hang the run.
  Reply nextChatReply() {
    std::lock_guard lock(mutex_);
    if (chatScript_.empty())
      return Reply{500, "{\"error\":{\"message\":\"script ended\"}}", "application/json", {}};
    Reply r = chatScript_.front();
    chatScript_.pop_front();
    return r;
  }

  // Static, so that lambdas without a capture can call it too.
  static Reply ok(std::string body) { return Reply{200, std::move(body), "application/json", {}}; }

  // Appends to what is already queued, so several calls build up one longer script.
  void script(std::vector<std::string> replies) {
    std::lock_guard lock(mutex_);
    for (auto& r : replies) chatScript_.push_back(ok(std::move(r)));
  }
  // For replies that are not a plain 200 with JSON, such as error statuses or garbage.
  void scriptReply(Reply r) {
    std::lock_guard lock(mutex_);
    chatScript_.push_back(std::move(r));
  }
  // Tool outputs: text content built from the tool's name and arguments.
  void toolsAnswer(std::function<std::string(const std::string&, const std::string&)> text) {
    std::lock_guard lock(mutex_);
    // The function is copied into the handler, because the handler is called long after this
    // method has returned.
    toolHandler_ = [text](const std::string& name, const std::string& args) {
      return ok(
          "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"type\":\"text\","
          "\"text\":" +
          q(text(name, args)) + "}],\"isError\":false}}");
    };
  }
  // Gives the test the whole HTTP reply to a tools/call, which JSON-RPC errors and HTTP errors
  // need.
  void toolsReply(std::function<Reply(const std::string&, const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    toolHandler_ = std::move(handler);
  }

  // Runs the action once and returns the line as the front end would print it, with its final line
  // feed.
  std::string send(const std::string& dataText) {
    auto data = ov::json::parse(dataText);
    // An EXPECT and not an ASSERT, because an ASSERT returns without a value and cannot stand in a
    // function that returns a string.
    EXPECT_TRUE(data) << dataText;
    // Each run has a secret set of its own, as each command of the front end has.
    ctx_.secrets = std::make_shared<ov::services::Secrets>();
    // The service is made after the new secret set is in place, and the line is printed with that
    // same set. With two different sets the keys of the run would not be masked.
    OpenAIService service = NewOpenAIService(ctx_);
    return ov::cli::JsonResult(service.Send(data ? *data : Value()), *ctx_.secrets);
  }
  std::string send() { return send(baseData()); }
  // The smallest data that passes validation, plus an MCP key. The prompt is escaped; the keys are
  // constants that need no escaping.
  std::string baseData(const std::string& prompt = "Which projects run?") const {
    return "{\"prompt\":" + q(prompt) + ",\"apiKey\":\"" + kApiKey + "\",\"mcpApiKey\":\"" +
           kMcpKey + "\"}";
  }

  // Returns the requests since the start of the test, not just those of the last run. A test with
  // several runs has to subtract what was there before.
  std::vector<std::string> chatBodies() const {
    std::vector<std::string> out;
    for (const auto& r : chat_.requests()) out.push_back(r.body);
    return out;
  }
  // The "arguments" of each tools/call the endpoint received.
  std::vector<std::string> toolCallsSeen() const {
    std::vector<std::string> out;
    for (const auto& r : mcp_.requests()) {
      auto body = ov::json::parse(r.body);
      // The handshake requests are skipped, so the number of entries is the number of tool calls
      // that really left the client.
      if (!body || body->find("method")->asString() != "tools/call") continue;
      const Value* params = body->find("params");
      out.push_back(params->find("name")->asString() + " " +
                    ov::json::toString(*params->find("arguments")).value());
    }
    return out;
  }

  // The loop request body for `messages` with the default tool list.
  std::string loopBody(const std::vector<std::string>& messages,
                       const std::string& tools = defaultTools()) const {
    // Has the default model written in, so it suits only runs that leave openaiModel out or empty.
    // The members are in sorted order.
    return "{\"messages\":[" + joined(messages) +
           "],\"model\":\"gpt-4o-mini\",\"parallel_tool_calls\":false,\"tools\":[" + tools + "]}";
  }
  // The default tool is listed without a schema. The chat request has to give it an object schema
  // with no properties in its place.
  static std::string defaultTools() {
    return "{\"function\":{\"description\":\"Find projects\",\"name\":\"get_projects\","
           "\"parameters\":{\"properties\":{},\"type\":\"object\"}},\"type\":\"function\"}";
  }
  // The tool list as the printed line shows it: name and description in that order, without the
  // schema.
  static std::string toolInfo() {
    return "\"mcpTools\":[{\"name\":\"get_projects\",\"description\":\"Find projects\"}]";
  }

  FakeServer mcp_;
  FakeServer chat_;
  RunContext ctx_;
  std::vector<Tool> tools_;
  std::mutex mutex_;
  std::deque<Reply> chatScript_;
  // Until a test installs its own handler, a tool call gets a 500, so an unexpected call turns
  // into a failed run.
  std::function<Reply(const std::string&, const std::string&)> toolHandler_ =
      [](const std::string&, const std::string&) {
        return Reply{500, "no tool expected", "text/plain", {}};
      };
};

// The complete line of a failure that has only its message, with the line feed. Comparing with it
// also proves that no trace and no tool list were printed.
std::string failed(const std::string& message) {
  std::string out = "{\"success\":false,\"message\":";
  ov::json::writeString(out, message);
  return out + "}\n";
}

// A failure record whose message begins with `start` (a text without escapes).
bool failsWith(const std::string& line, const std::string& start) {
  return line.rfind("{\"success\":false,\"message\":\"" + start, 0) == 0;
}

// The order is format, then prompt, then apiKey, and the first fault found is the only one
// reported. With {} both fields are missing, yet only the prompt is named. An empty string gets
// the same message as a value of another type.
TEST_F(SendTest, ValidationComesFirstAndInOrder) {
  struct Case {
    std::string data;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"[]", failed("Invalid data format")},
      {"\"prompt\"", failed("Invalid data format")},
      {"{}", failed("prompt field is not a string")},
      {"{\"prompt\":5,\"apiKey\":\"k\"}", failed("prompt field is not a string")},
      {"{\"prompt\":\"\",\"apiKey\":\"k\"}", failed("prompt field is not a string")},
      {"{\"prompt\":\"hi\"}", failed("apiKey field is not a string")},
      {"{\"prompt\":\"hi\",\"apiKey\":\"\"}", failed("apiKey field is not a string")},
      {"{\"prompt\":\"hi\",\"apiKey\":[\"k\"]}", failed("apiKey field is not a string")},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.data), c.line) << c.data;
  // Bad data must not cause any traffic, not even the MCP handshake.
  EXPECT_TRUE(mcp_.requests().empty());
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(SendTest, PlainAnswerWithTheWholeConversation) {
  // The first schema is {} and has to be completed with a type and empty properties. The second is
  // complete and is passed on with its members sorted.
  tools_ = {{"get_projects", "Find projects", "{}"},
            {"find_objects", "",
             "{\"type\":\"object\",\"required\":[\"q\"],\"properties\":{\"q\":"
             "{\"type\":\"string\"}}}"}};
  script({textReply("Two projects run: A and B.")});
  // The prompt of three blanks passes validation and is sent as it is. The empty openaiModel means
  // the default model, and the numeric currentUserID is left out of the user context. Of the seven
  // history entries only two survive, those whose role is exactly user or assistant and whose
  // content is a non-empty string.
  const std::string line = send(
      "{\"prompt\":\"   \",\"apiKey\":\"" + std::string(kApiKey) + "\",\"mcpApiKey\":\"" + kMcpKey +
      "\",\"mcpSessionID\":\"s-1\",\"mcpUserID\":\"u-1\","
      "\"assistantContent\":\"You are Ova.\",\"openaiModel\":\"\",\"currentUserID\":7,"
      "\"currentUserFullName\":\"Ann Lee\",\"history\":["
      "{\"role\":\"user\",\"content\":\"earlier\"},{\"role\":\"Assistant\",\"content\":\"x\"},"
      "{\"role\":\"tool\",\"content\":\"x\"},{\"role\":\"assistant\",\"content\":\"\"},"
      "\"text\",{\"role\":\"system\",\"content\":5},{\"role\":\"assistant\",\"content\":\"reply\"}"
      "]}");
  // The printed line has no toolTrace because no tool was called. An empty description is still
  // printed.
  EXPECT_EQ(line,
            "{\"success\":true,\"message\":\"Prompt sent successfully\",\"answer\":\"Two projects "
            "run: A and B.\",\"mcpTools\":[{\"name\":\"get_projects\",\"description\":\"Find "
            "projects\"},{\"name\":\"find_objects\",\"description\":\"\"}]}\n");

  const auto chat = chat_.requests();
  ASSERT_EQ(chat.size(), 1u);
  const std::string tools =
      "{\"function\":{\"description\":\"Find projects\",\"name\":\"get_projects\","
      "\"parameters\":{\"properties\":{},\"type\":\"object\"}},\"type\":\"function\"},"
      "{\"function\":{\"description\":\"\",\"name\":\"find_objects\",\"parameters\":{"
      "\"properties\":{\"q\":{\"type\":\"string\"}},\"required\":[\"q\"],\"type\":\"object\"}},"
      "\"type\":\"function\"}";
  // Fixes the order of the messages: the caller's assistant content, the general instruction, the
  // user context, the history and finally the prompt.
  EXPECT_EQ(chat[0].body,
            loopBody({msg("system", "You are Ova."), msg("system", kInstruction),
                      msg("system",
                          "Current orvanta user context: fullName=Ann Lee. Use this only as "
                          "runtime context. Do not expose internal IDs unless required."),
                      msg("user", "earlier"), msg("assistant", "reply"), msg("user", "   ")},
                     tools));
  EXPECT_EQ(chat[0].header("Authorization"), std::string("Bearer ") + kApiKey);
  EXPECT_EQ(chat[0].header("Content-Type"), "application/json");
  // The request must not gain headers the client has no value for, nor a default Accept from the
  // transport.
  EXPECT_FALSE(chat[0].hasHeader("OpenAI-Organization"));
  EXPECT_FALSE(chat[0].hasHeader("Accept"));

  const auto mcp = mcp_.requests();
  // A run without tool calls needs just the two handshake requests, and both have to carry the
  // key, the session and the user.
  ASSERT_EQ(mcp.size(), 2u);
  EXPECT_EQ(mcp[0].body,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{"
            "\"protocolVersion\":\"2024-11-05\"}}");
  EXPECT_EQ(mcp[1].body, "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":{}}");
  for (const auto& r : mcp) {
    EXPECT_EQ(r.header("X-Mcp-Api-Key"), kMcpKey);
    EXPECT_EQ(r.header("X-Ov-Session-Id"), "s-1");
    EXPECT_EQ(r.header("X-Ov-User-Id"), "u-1");
  }
}

TEST_F(SendTest, UserContextPiecesInTheirOrder) {
  script({textReply("ok")});
  // The names come before the id in the data, but the context puts the id first, so its order does
  // not follow the input. The history is an object here and is ignored without an error, and a run
  // without an MCP key is accepted.
  send(
      "{\"prompt\":\"hi\",\"apiKey\":\"k\",\"openaiModel\":\"gpt-4.1\",\"currentUserFullName\":"
      "\"Ann Lee\",\"currentUserShortName\":\"ann\",\"currentUserID\":\"u7\",\"history\":{}}");
  const auto bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  // Without assistantContent the list starts with the general instruction; no empty system message
  // takes its place. The model named in the data replaces the default.
  EXPECT_EQ(bodies[0],
            "{\"messages\":[" +
                joined({msg("system", kInstruction),
                        msg("system",
                            "Current orvanta user context: userID=u7. shortName=ann. fullName=Ann "
                            "Lee. Use this only as runtime context. Do not expose internal IDs "
                            "unless required."),
                        msg("user", "hi")}) +
                "],\"model\":\"gpt-4.1\",\"parallel_tool_calls\":false,\"tools\":[" +
                defaultTools() + "]}");
}

// The chat API refuses "parallel_tool_calls" without "tools": with no tools listed, both are
// left out, and the run still gets its answer.
TEST_F(SendTest, NoToolsListedSendsNeitherToolsNorParallelToolCalls) {
  tools_.clear();
  script({textReply("Hello.")});
  // The empty tool list is also left out of the printed line, just as the missing trace is.
  EXPECT_EQ(send(),
            "{\"success\":true,\"message\":\"Prompt sent successfully\",\"answer\":"
            "\"Hello.\"}\n");
  const auto bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The comparison covers the whole body, so it proves that both members are gone and not merely
  // empty.
  EXPECT_EQ(bodies[0],
            "{\"messages\":[" +
                joined({msg("system", kInstruction), msg("user", "Which projects run?")}) +
                "],\"model\":\"gpt-4o-mini\"}");
}

// A reply with neither tool calls nor text is still an answer: an empty one, left out.
TEST_F(SendTest, ReplyWithoutTextOrCallsIsAnEmptyAnswer) {
  script(
      {"{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":null,"
       "\"tool_calls\":[]}}]}"});
  // The line has no answer member at all, while the run still counts as a success.
  EXPECT_EQ(send(),
            "{\"success\":true,\"message\":\"Prompt sent successfully\"," + toolInfo() + "}\n");
  // An empty reply is accepted as it stands; the client does not ask again.
  EXPECT_EQ(chat_.requests().size(), 1u);
}

TEST_F(SendTest, TwoToolCallsInOneReplyOverOneConnectionEach) {
  // The first arguments have a blank after the colon and the second are an empty text. This makes
  // it visible where the original text is kept and where the normalised one is used.
  const std::vector<std::string> calls = {call("call_a", "get_projects", "{\"q\": \"A\"}"),
                                          call("call_b", "get_projects", "")};
  script({callsReply(calls), textReply("A and B.")});
  toolsAnswer([](const std::string&, const std::string& args) { return "projects for " + args; });
  const std::string line = send();
  // Both calls belong to iteration 1, since the number counts replies of the model and not calls.
  // The trace shows the normalised arguments: no blank in the first and {} for the empty text.
  EXPECT_EQ(line,
            "{\"success\":true,\"message\":\"Prompt sent successfully\",\"answer\":\"A and B.\","
            "\"toolTrace\":[{\"iteration\":1,\"name\":\"get_projects\",\"arguments\":\"{\\\"q\\\":"
            "\\\"A\\\"}\",\"response\":\"projects for {\\\"q\\\":\\\"A\\\"}\"},{\"iteration\":1,"
            "\"name\":\"get_projects\",\"arguments\":\"{}\",\"response\":\"projects for {}\"}]," +
                toolInfo() + "}\n");
  EXPECT_EQ(toolCallsSeen(),
            (std::vector<std::string>{"get_projects {\"q\":\"A\"}", "get_projects {}"}));
  const auto bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::vector<std::string> start = {msg("system", kInstruction),
                                          msg("user", "Which projects run?")};
  EXPECT_EQ(bodies[0], loopBody(start));
  // The assistant message goes back exactly as it came, with the blank inside its arguments. After
  // it comes one tool message for each call, in call order and with the id of that call, because
  // the chat API requires an answer to every id.
  EXPECT_EQ(bodies[1], loopBody({start[0], start[1], callMessage(calls),
                                 toolMsg("projects for {\"q\":\"A\"}", "get_projects", "call_a"),
                                 toolMsg("projects for {}", "get_projects", "call_b")}));
  // Every request of a run reuses the first connection to each host.
  EXPECT_EQ(mcp_.connectionCount(), 1u);
  EXPECT_EQ(chat_.connectionCount(), 1u);
}

// Arguments arrive as text written by the model. They are parsed and written out again, so that
// equal arguments have one form in the trace, on the wire and in the check for duplicates.
TEST_F(SendTest, ArgumentsAreNormalised) {
  struct Case {
    const char* name;
    std::string arguments;
    std::string traced;  // empty: the run fails
    std::string sent;    // what the endpoint receives
    std::string failure;
  };
  // In the second case the members are sorted at both levels, 1.50 becomes 1.5 and 2e0 becomes 2.
  // The text null is traced as null but sent as {}. A broken text is compared only up to the
  // colon, because the detail of the parser follows there.
  const std::vector<Case> cases = {
      {"empty text", "", "{}", "{}", ""},
      {"spacing and order", " {\"b\": [1.50, 2e0], \"a\": {\"y\":1,\"x\":null}} ",
       "{\"a\":{\"x\":null,\"y\":1},\"b\":[1.5,2]}", "{\"a\":{\"x\":null,\"y\":1},\"b\":[1.5,2]}",
       ""},
      {"null", "null", "null", "{}", ""},
      {"array", "[1]", "", "",
       "Invalid tool arguments for 'get_projects': arguments is an array, not an object"},
      {"number", "5", "", "",
       "Invalid tool arguments for 'get_projects': arguments is a number, not an object"},
      {"broken", "{\"a\":", "", "", "Invalid tool arguments for 'get_projects': "},
  };
  toolsAnswer([](const std::string&, const std::string&) { return "ok"; });
  for (const auto& c : cases) {
    script({callsReply({call("c1", "get_projects", c.arguments)}), textReply("done")});
    // The fake keeps the requests of earlier cases, so only the difference counts.
    const std::size_t before = toolCallsSeen().size();
    const std::string line = send();
    if (c.traced.empty()) {
      EXPECT_TRUE(failsWith(line, c.failure)) << c.name << ": " << line;
      // Arguments that are refused must not reach the endpoint in any form.
      EXPECT_EQ(toolCallsSeen().size(), before) << c.name;
      // The rest of the script is not consumed by a failed run.
      std::lock_guard lock(mutex_);
      chatScript_.clear();
      continue;
    }
    EXPECT_NE(line.find("\"arguments\":" + q(c.traced)), std::string::npos)
        << c.name << ": " << line;
    ASSERT_EQ(toolCallsSeen().size(), before + 1) << c.name;
    // The endpoint may receive something other than what the trace shows, as it does for null, so
    // the two are checked separately.
    EXPECT_EQ(toolCallsSeen().back(), "get_projects " + c.sent) << c.name;
  }
}

// Two calls are duplicates when the tool and the normalised arguments are equal. The second reply
// asks for b:2, a:1.0, which becomes {"a":1,"b":2} and matches the call of the first iteration.
// The other call in the same reply has b:3 and is carried out.
TEST_F(SendTest, DuplicateCallsAreSkippedAcrossIterations) {
  script({callsReply({call("c1", "get_projects", "{\"a\":1,\"b\":2}")}),
          callsReply({call("c2", "get_projects", "{\"b\":2,\"a\":1.0}"),
                      call("c3", "get_projects", "{\"a\":1,\"b\":3}")}),
          textReply("done")});
  toolsAnswer([](const std::string&, const std::string& args) { return "rows " + args; });
  const std::string line = send();
  // This text stands in for the output of the skipped call, both in the trace and in the message
  // to the model.
  const std::string skipped =
      "Skipped duplicated MCP tool call 'get_projects' with same arguments. Use different "
      "filters or continue with available data.";
  // The model asked three times but the endpoint saw two calls. The order shows that the skipped
  // one did not hold up the one after it.
  EXPECT_EQ(toolCallsSeen(), (std::vector<std::string>{"get_projects {\"a\":1,\"b\":2}",
                                                       "get_projects {\"a\":1,\"b\":3}"}));
  EXPECT_NE(line.find("{\"iteration\":2,\"name\":\"get_projects\",\"arguments\":\"{\\\"a\\\":1,"
                      "\\\"b\\\":2}\",\"response\":" +
                      q(skipped) + "}"),
            std::string::npos)
      << line;
  const auto bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The skipped call still gets its tool message, because an id without an answer would make the
  // next request invalid for the chat API.
  EXPECT_NE(bodies[2].find(toolMsg(skipped, "get_projects", "c2")), std::string::npos);
}

TEST_F(SendTest, LegacyFunctionCallTakesTheIterationNumber) {
  // The older form of a call: one function_call in place of the tool_calls list, and no id.
  const std::string legacyMessage =
      "{\"content\":null,\"function_call\":{\"arguments\":\"{\\\"n\\\":3}\",\"name\":"
      "\"get_projects\"},\"role\":\"assistant\"}";
  // The legacy call comes in the third reply on purpose. With two ordinary iterations before it, a
  // number fixed at 1 would be noticed.
  script({callsReply({call("c1", "get_projects", "{\"n\":1}")}),
          callsReply({call("c2", "get_projects", "{\"n\":2}")}),
          "{\"choices\":[{\"message\":" + legacyMessage + "}]}", textReply("three")});
  toolsAnswer([](const std::string&, const std::string& args) { return "out " + args; });
  const std::string line = send();
  EXPECT_NE(line.find("{\"iteration\":3,\"name\":\"get_projects\",\"arguments\":\"{\\\"n\\\":3}\""),
            std::string::npos)
      << line;
  const auto bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 4u);
  // The message goes back in its legacy form. Since it has no id, one is made from the iteration
  // number: legacy_function_call_3. The closing bracket in the expected text proves that nothing
  // follows the tool message.
  EXPECT_NE(
      bodies[3].find(legacyMessage + "," +
                     toolMsg("out {\"n\":3}", "get_projects", "legacy_function_call_3") + "]"),
      std::string::npos)
      << bodies[3];
}

TEST_F(SendTest, FailingToolCalls) {
  struct Case {
    const char* name;
    Reply reply;
    std::string line;
  };
  // Left open after the data member. Each case that uses it adds the data value and the two
  // closing braces.
  const std::string rpcError =
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32000,"
      "\"message\":\"Tool failed\",\"data\":";
  // An end-user message is printed alone and trimmed, without the tool name, the code or the debug
  // message. Every other failure names the tool and then gives the full technical text.
  const std::vector<Case> cases = {
      {"end-user message",
       Reply{200,
             rpcError + "{\"userMessage\":\" Project not found \",\"debugMessage\":\"row 7\"}}}",
             "application/json",
             {}},
       failed("Project not found")},
      {"no end-user message", Reply{200, rpcError + "\"denied\"}}", "application/json", {}},
       failed("MCP tool 'get_projects' failed: MCP error -32000: Tool failed (denied)")},
      {"http error", Reply{502, "bad gateway", "text/plain", {}},
       failed("MCP tool 'get_projects' failed: MCP HTTP error 502: bad gateway")},
      {"undecodable result", Reply{200, "{\"result\":{\"content\":\"x\"}}", "application/json", {}},
       failed("MCP tool 'get_projects' failed: failed to decode MCP tools/call result: content "
              "is a string, not an array")},
  };
  for (const auto& c : cases) {
    toolsReply([&c](const std::string&, const std::string&) { return c.reply; });
    // The second call of the reply is never made: a failure abandons the iteration.
    script({callsReply({call("c1", "get_projects", "{}"), call("c2", "get_projects", "{\"x\":1}")}),
            textReply("not reached")});
    const std::size_t before = toolCallsSeen().size();
    EXPECT_EQ(send(), c.line) << c.name;
    // Two calls were requested and just one arrived, so the second was dropped after the first had
    // failed.
    EXPECT_EQ(toolCallsSeen().size(), before + 1) << c.name;
    std::lock_guard lock(mutex_);
    // The failed run leaves the second reply in the queue. It has to go, or the next case would
    // start with it.
    chatScript_.clear();
  }
}

// A tool that reports an error of its own has still answered. The report is handed to the model,
// which can react to it, and the run ends as a success.
TEST_F(SendTest, ToolErrorReportIsAnOutputNotAFailure) {
  toolsReply([](const std::string&, const std::string&) {
    return ok(
        "{\"result\":{\"isError\":true,\"content\":[{\"type\":\"text\",\"text\":"
        "\"No \\\"room\\\"\"},{\"type\":\"text\",\"text\":\"line\\u0001\"}]}}");
  });
  script({callsReply({call("c1", "get_projects", "{}")}), textReply("Sorry.")});
  const std::string line = send();
  // The two texts are joined by a line feed written as \n, and the control character U+0001 is
  // written as \x01. The backslashes are real characters of the output, so q() escapes them once
  // more in the trace and in the message.
  const std::string output = "{\"isError\":true,\"errorMessage\":\"No \\\"room\\\"\\nline\\x01\"}";
  EXPECT_EQ(line,
            "{\"success\":true,\"message\":\"Prompt sent successfully\",\"answer\":\"Sorry."
            "\",\"toolTrace\":[{\"iteration\":1,\"name\":\"get_projects\",\"arguments\":\"{}"
            "\",\"response\":" +
                q(output) + "}]," + toolInfo() + "}\n");
  EXPECT_NE(chatBodies()[1].find(toolMsg(output, "get_projects", "c1")), std::string::npos);
}

// A model that keeps calling tools is stopped after ten iterations. An eleventh request without
// tools then asks for an answer, and only a non-empty text saves the run.
TEST_F(SendTest, TenIterationsThenTheFinalRequest) {
  // Tools ran, so the failure carries the trace like an answer would.
  const std::string exceeded =
      "{\"success\":false,\"message\":\"Exceeded max MCP tool iterations\",\"toolTrace\":[{"
      "\"iteration\":1,";
  struct Case {
    const char* name;
    std::string finalReply;  // empty: an error answer
    std::string expectedLineStart;
  };
  // Three different faults of the final request give the same message. The status and the text of
  // the 500 are not printed here, unlike in a failure inside the loop.
  const std::vector<Case> cases = {
      {"final text", textReply("Best effort."),
       "{\"success\":true,\"message\":\"Prompt sent successfully\",\"answer\":\"Best effort.\","
       "\"toolTrace\":[{\"iteration\":1,"},
      {"final empty text", textReply(""), exceeded},
      {"final without choices", "{\"choices\":[]}", exceeded},
      {"final error", "", exceeded},
  };
  toolsAnswer([](const std::string&, const std::string& args) { return "r" + args; });
  for (const auto& c : cases) {
    const std::size_t before = chat_.requests().size();
    for (int i = 1; i <= 10; ++i) {
      // The page number makes the arguments of each call different. With equal arguments the calls
      // from the second on would be skipped as duplicates, and their outputs would not match.
      script({callsReply({call("c" + std::to_string(i), "get_projects",
                               "{\"page\":" + std::to_string(i) + "}")})});
    }
    if (c.finalReply.empty()) {
      scriptReply(Reply{500, "{\"error\":{\"message\":\"overloaded\"}}", "application/json", {}});
    } else {
      script({c.finalReply});
    }
    const std::string line = send();
    EXPECT_EQ(line.rfind(c.expectedLineStart, 0), 0u) << c.name << ": " << line;
    const auto chat = chat_.requests();
    // Ten requests of the loop and one final request. The test has to stop on another number,
    // because the lines below index the last two.
    ASSERT_EQ(chat.size(), before + 11) << c.name;
    // The trace must end with iteration 10, followed directly by the tool list and the end of the
    // line. This holds for the answer and for the failures alike.
    EXPECT_NE(line.find("{\"iteration\":10,\"name\":\"get_projects\",\"arguments\":\"{\\\"page\\\":"
                        "10}\",\"response\":\"r{\\\"page\\\":10}\"}]," +
                        toolInfo() + "}\n"),
              std::string::npos)
        << c.name << ": " << line;
    // The final request is not an iteration and leaves no entry in the trace.
    EXPECT_EQ(line.find("\"iteration\":11"), std::string::npos);
    // The tenth loop request still offers the tools; the final one has none, and one more
    // system message.
    const std::string& tenth = chat[before + 9].body;
    const std::string& last = chat[before + 10].body;
    EXPECT_NE(tenth.find(",\"parallel_tool_calls\":false,\"tools\":["), std::string::npos);
    // Cut just before the closing bracket of the message list, so that further messages can be
    // appended to it.
    const std::string tenthMessages = tenth.substr(0, tenth.find("],\"model\""));
    // The final request repeats the messages of the tenth, adds the tenth call with its output and
    // then the closing instruction. Ending right after the model proves that neither tools nor
    // parallel_tool_calls was sent.
    const std::string closing = tenthMessages + "," +
                                callMessage({call("c10", "get_projects", "{\"page\":10}")}) + "," +
                                toolMsg("r{\"page\":10}", "get_projects", "c10") + "," +
                                msg("system", kFinalInstruction) + "],\"model\":\"gpt-4o-mini\"}";
    EXPECT_EQ(last, closing) << c.name;
  }
}

// A failure once a tool has run (a booking may have been made) carries the trace and the tool
// list, in the same members and order as an answer; the trace holds only the calls that ran.
TEST_F(SendTest, FailureAfterAToolRanKeepsTheTrace) {
  tools_ = {{"create_booking", "Book a resource", ""}};
  // Booking A succeeds and booking B fails, so a test picks the outcome through the arguments.
  toolsReply([](const std::string&, const std::string& args) {
    if (args.find("\"B\"") != std::string::npos) return Reply{502, "bad gateway", "text/plain", {}};
    return ok("{\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"booking 7 created\"}]}}");
  });
  const std::string bookA = call("c1", "create_booking", "{\"room\":\"A\"}");
  // The same ending is expected in every case of the table: booking A is the one call that ran,
  // whatever went wrong after it.
  const std::string trace =
      ",\"toolTrace\":[{\"iteration\":1,\"name\":\"create_booking\",\"arguments\":\"{\\\"room\\\":"
      "\\\"A\\\"}\",\"response\":\"booking 7 "
      "created\"}],\"mcpTools\":[{\"name\":\"create_booking\","
      "\"description\":\"Book a resource\"}]}\n";
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::string message;
  };
  // The first three cases fail in the second iteration, through the chat API or through arguments
  // that cannot be used. The last fails within the first iteration, after one of its two calls has
  // already made a booking.
  const std::vector<Case> cases = {
      {"chat API answers 500 in iteration 2",
       {ok(callsReply({bookA})),
        Reply{500, "{\"error\":{\"message\":\"overloaded\"}}", "application/json", {}}},
       "Failed to get response from OpenAI: status 500: overloaded"},
      {"no choices in iteration 2",
       {ok(callsReply({bookA})), ok("{\"choices\":[]}")},
       "OpenAI returned no choices"},
      {"broken arguments in iteration 2",
       {ok(callsReply({bookA})), ok(callsReply({call("c2", "create_booking", "[1]")}))},
       "Invalid tool arguments for 'create_booking': arguments is an array, not an object"},
      {"second call of the reply fails",
       {ok(callsReply({bookA, call("c2", "create_booking", "{\"room\":\"B\"}")}))},
       "MCP tool 'create_booking' failed: MCP HTTP error 502: bad gateway"},
  };
  for (const auto& c : cases) {
    for (const auto& r : c.replies) scriptReply(r);
    EXPECT_EQ(send(), "{\"success\":false,\"message\":" + q(c.message) + trace) << c.name;
    std::lock_guard lock(mutex_);
    // Empties the queue, so that a reply left by one case cannot be taken for the first reply of
    // the next.
    chatScript_.clear();
  }
  // Before any tool ran, the same failures print the message alone.
  scriptReply(Reply{500, "{\"error\":{\"message\":\"overloaded\"}}", "application/json", {}});
  EXPECT_EQ(send(), failed("Failed to get response from OpenAI: status 500: overloaded"));
  script({"{\"choices\":[]}"});
  EXPECT_EQ(send(), failed("OpenAI returned no choices"));
  // The only call requested is the one that fails. Nothing has run to completion, so the line has
  // no trace although the endpoint was asked.
  script({callsReply({call("c1", "create_booking", "{\"room\":\"B\"}")})});
  EXPECT_EQ(send(), failed("MCP tool 'create_booking' failed: MCP HTTP error 502: bad gateway"));
}

// Lists both knowledge-base tools next to an ordinary one. Together with the how-to question of
// ask() this puts each run into strict mode.
class StrictSendTest : public SendTest {
 protected:
  StrictSendTest() {
    // The base constructor has already filled the list with the default tool, so the list is
    // replaced here and not extended.
    tools_ = {{"get_projects", "Find projects", ""},
              {"knowledgebase_search_articles", "Search", ""},
              {"knowledgebase_get_article", "Article", ""}};
  }
  std::string ask() { return send(baseData("How to export a report?")); }
  // The messages each strict run begins with. The policy stands between the general instruction
  // and the prompt.
  static std::string start() {
    return joined({msg("system", kInstruction), msg("system", kPolicy),
                   msg("user", "How to export a report?")});
  }
};

// Follows one run through the gate: an answer without a search brings the reminder, the search
// brings evidence, and the next answer passes and gets its sources.
TEST_F(StrictSendTest, ReminderThenSourcesAppended) {
  // Replies with the same hit whatever tool is called; the script calls only the search.
  toolsAnswer([](const std::string&, const std::string&) {
    return "{\"count\":1,\"articles\":[{\"title\":\"Export reports\",\"url\":\"https://kb/e\"}]}";
  });
  script({textReply("From memory: click Export."),
          callsReply({call("s1", "knowledgebase_search_articles", "{\"query\":\"export\"}")}),
          textReply("Open Reports and click Export. \n")});
  const std::string line = ask();
  // The blank and the line feed at the end of the reply are trimmed before the section is added,
  // so exactly one empty line stands between them.
  EXPECT_NE(
      line.find("\"answer\":" +
                q("Open Reports and click Export.\n\nSources:\n- [Export reports](https://kb/e)") +
                ","),
      std::string::npos)
      << line;
  const auto bodies = chatBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[0].find("\"messages\":[" + start() + "]"), std::string::npos);
  // The first reply is dropped; the reminder takes its place.
  EXPECT_NE(bodies[1].find("\"messages\":[" + start() + "," + msg("system", kReminder) + "]"),
            std::string::npos)
      << bodies[1];
  // The dropped text must not reach the model again, or the model could build its next answer on
  // it.
  EXPECT_EQ(bodies[1].find("From memory"), std::string::npos);
}

TEST_F(StrictSendTest, Answers) {
  struct Case {
    const char* name;
    std::string searchOutput;
    std::string reply;
    std::string answer;
  };
  const std::string hit =
      "{\"count\":1,\"articles\":[{\"title\":\"Export reports\",\"url\":\"https://kb/e\"}]}";
  // With no hits the model's advice is replaced as a whole by the fixed text. An answer that
  // already holds the url stays as it is. With a heading but no url the source is added after an
  // empty line, without a second heading.
  const std::vector<Case> cases = {
      {"not found", "{\"count\":0,\"articles\":[]}", "General advice.", kNotFound},
      {"sources already cited", hit, "See https://kb/e.", "See https://kb/e."},
      {"heading present", hit, "Click Export.\nSOURCES:\n",
       "Click Export.\nSOURCES:\n\n- [Export reports](https://kb/e)"},
  };
  for (const auto& c : cases) {
    toolsAnswer([&c](const std::string&, const std::string&) { return c.searchOutput; });
    script({callsReply({call("s1", "knowledgebase_search_articles", "{\"query\":\"export\"}")}),
            textReply(c.reply)});
    const std::string line = ask();
    // The replaced answer is reported as a success, with the trace and all three tools. The
    // model's own wording appears nowhere in the line.
    EXPECT_EQ(
        line,
        "{\"success\":true,\"message\":\"Prompt sent successfully\",\"answer\":" + q(c.answer) +
            ",\"toolTrace\":[{\"iteration\":1,\"name\":\"knowledgebase_search_"
            "articles\",\"arguments\":\"{\\\"query\\\":\\\"export\\\"}\",\"response\":" +
            q(c.searchOutput) +
            "}],\"mcpTools\":[{\"name\":\"get_projects\",\"description\":\"Find "
            "projects\"},{\"name\":\"knowledgebase_search_articles\",\"description\":"
            "\"Search\"},{\"name\":\"knowledgebase_get_article\",\"description\":"
            "\"Article\"}]}\n")
        << c.name;
  }
}

// The model used tools in all ten iterations but never searched the knowledge base. For a trace
// like this knowledgebaseAnswerGate passes at the last index, yet the text of the final request is
// held back, because after the loop a missing search counts like a search without hits.
TEST_F(StrictSendTest, AfterTheLastIterationOnlyEvidenceCounts) {
  toolsAnswer([](const std::string&, const std::string& args) { return "rows " + args; });
  for (int i = 1; i <= 10; ++i) {
    script({callsReply(
        {call("c" + std::to_string(i), "get_projects", "{\"page\":" + std::to_string(i) + "}")})});
  }
  // The eleventh reply, which answers the final request without tools.
  script({textReply("A guess.")});
  const std::string line = ask();
  EXPECT_EQ(line.rfind("{\"success\":true,\"message\":\"Prompt sent successfully\",\"answer\":" +
                           q(kNotFound) + ",\"toolTrace\":[",
                       0),
            0u)
      << line;
}

// Goes through the faults that can stop a run before the model is asked. The prefix tells whether
// initialize or tools/list failed, and the client's own text follows it.
TEST_F(SendTest, McpStartFailures) {
  struct Case {
    const char* name;
    // Sets up the fault just before the run, since it works on a context and on fakes that are
    // prepared anew for each case.
    std::function<void()> arrange;
    std::string messageStart;
  };
  const std::string init = "Failed to initialize MCP client: ";
  const std::vector<Case> cases = {
      {"reset", [this] { mcp_.misbehave(Misbehaviour::ResetConnection); },
       init + "MCP request failed: "},
      {"stalling past the limit",
       [this] {
         // Shortens the limit for this case, so that the test does not have to sit through the
         // default one.
         ctx_.assistant.mcpTimeoutMs = 300;
         mcp_.misbehave(Misbehaviour::Stall, 3000);
       },
       init + "MCP request failed: timeout"},
      {"garbage", [this] { mcp_.misbehave(Misbehaviour::Garbage); }, init + "MCP request failed: "},
      {"truncated", [this] { mcp_.misbehave(Misbehaviour::TruncatedBody); },
       init + "failed to read MCP response: "},
      {"html",
       [this] {
         mcp_.onAny([](const RecordedRequest&) {
           return Reply{200, "<html><body>Service starting</body></html>", "text/html", {}};
         });
       },
       init + "invalid MCP JSON-RPC response: "},
      {"500",
       [this] {
         mcp_.onAny([](const RecordedRequest&) { return Reply{500, "boom", "text/plain", {}}; });
       },
       init + "MCP HTTP error 500: boom"},
      {"no result at tools/list",
       [this] {
         // Lets initialize succeed and leaves the result out only for tools/list, so that the
         // failure falls on the second request.
         mcp_.onAny([](const RecordedRequest& r) {
           return ok(r.body.find("tools/list") != std::string::npos
                         ? "{\"jsonrpc\":\"2.0\",\"id\":2}"
                         : "{\"result\":{}}");
         });
       },
       "Failed to list MCP tools: MCP response has no result"},
      {"tools of the wrong shape",
       [this] {
         // The same body serves both requests. Initialize does not look into its result, so the
         // wrong type is noticed only when the tools are decoded.
         mcp_.onAny([](const RecordedRequest&) { return ok("{\"result\":{\"tools\":5}}"); });
       },
       "Failed to list MCP tools: failed to decode MCP tools/list result: tools is a number, not "
       "an array"},
  };
  for (const auto& c : cases) {
    // A new context drops the short time limit that the stalling case has set. It has no endpoints
    // yet, so it must be pointed at the fakes before the fault is arranged.
    ctx_ = RunContext();
    pointAtFakes();
    c.arrange();
    const auto before = std::chrono::steady_clock::now();
    const std::string line = send();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << c.name;
    EXPECT_TRUE(failsWith(line, c.messageStart)) << c.name << ": " << line;
    // No tool can have run at this stage, so there is no trace to report.
    EXPECT_EQ(line.find("\"toolTrace\""), std::string::npos);
    mcp_.misbehave(Misbehaviour::None);
    // Removes the catch-all handler, so that the next case starts from the regular MCP answers.
    mcp_.onAny(nullptr);
  }
  // Checked once after the whole table: as long as the tools are not listed, the prompt does not
  // leave for the chat API.
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(SendTest, McpUnreachableOrMalformed) {
  struct Case {
    std::string url;
    std::string messageStart;
  };
  int closedPort = 0;
  {
    FakeServer gone;
    // Notes the port of a fake that is destroyed at the end of this block. The port was free to
    // use a moment ago and nothing listens on it any more, so connecting to it fails.
    closedPort = gone.port();
  }
  // The first url is well formed but leads nowhere, and the second cannot be turned into a request
  // at all. The part after the common prefix tells the two apart.
  const std::vector<Case> cases = {
      {"https://127.0.0.1:" + std::to_string(closedPort) + "/mcp",
       "Failed to initialize MCP client: MCP request failed: "},
      {"https://127.0.0.1:1/a b",
       "Failed to initialize MCP client: failed to create MCP request: "},
  };
  for (const auto& c : cases) {
    // An mcpUrl in the data takes the place of the endpoint from the context, which would have
    // answered.
    const std::string line =
        send("{\"prompt\":\"p\",\"apiKey\":\"k\",\"mcpUrl\":" + q(c.url) + "}");
    EXPECT_TRUE(failsWith(line, c.messageStart)) << line;
  }
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(SendTest, HugeMcpAnswersStayBounded) {
  // 10 << 20 is 10,485,760 characters.
  const std::string huge(10 << 20, 'x');
  mcp_.onAny([&huge](const RecordedRequest&) { return Reply{200, huge, "text/plain", {}}; });
  const std::string line = send();
  // Only 240 of the ten million characters reach the line. The parser's text is obtained by
  // parsing the same body, so its wording can change without breaking this test.
  EXPECT_EQ(line, failed("Failed to initialize MCP client: invalid MCP JSON-RPC response: " +
                         ov::json::parse(huge).error().text + " (body: " + std::string(240, 'x') +
                         "...)"));
}

// Each case queues one reply. If the client tried again, it would get the "script ended" error and
// the line would differ, so the table also shows that neither a 429 nor a 500 is repeated.
TEST_F(SendTest, ChatFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string line;
  };
  const std::string prefix = "Failed to get response from OpenAI: ";
  // An error body in the API's form is reduced to its message. Another body is shown as text cut
  // at 200 characters: "<html>" has 6, so 194 letters follow before the dots. A key that the API
  // repeats is masked within the message. An absent choices member counts as an empty list, while
  // a wrong type is named with its place in the reply.
  const std::vector<Case> cases = {
      {"401 in the API's error form",
       Reply{401,
             "{\"error\":{\"message\":\"Incorrect API key provided: " + std::string(kApiKey) +
                 ".\",\"type\":\"invalid_request_error\",\"code\":\"invalid_api_key\"}}",
             "application/json",
             {}},
       failed(prefix + "status 401: Incorrect API key provided: [REDACTED].")},
      {"429",
       Reply{429,
             "{\"error\":{\"message\":\"Rate limit reached\",\"type\":\"requests\"}}",
             "application/json",
             {}},
       failed(prefix + "status 429: Rate limit reached")},
      {"500 html", Reply{500, "<html>" + std::string(500, 'e') + "</html>", "text/html", {}},
       failed(prefix + "status 500: <html>" + std::string(194, 'e') + "...")},
      {"garbage", Reply{200, "not json", "text/plain", {}},
       failed(prefix +
              "invalid chat completion response: " + ov::json::parse("not json").error().text)},
      {"wrong shape", Reply{200, "{\"choices\":{}}", "application/json", {}},
       failed(prefix + "invalid chat completion response: choices is an object, not an array")},
      {"content of the wrong type",
       Reply{200, "{\"choices\":[{\"message\":{\"content\":[1]}}]}", "application/json", {}},
       failed(prefix + "invalid chat completion response: choices[0].message.content is an "
                       "array, not a string")},
      {"no choices", Reply{200, "{\"choices\":[]}", "application/json", {}},
       failed("OpenAI returned no choices")},
      {"no choices member", Reply{200, "{\"id\":\"x\"}", "application/json", {}},
       failed("OpenAI returned no choices")},
  };
  for (const auto& c : cases) {
    scriptReply(c.reply);
    EXPECT_EQ(send(), c.line) << c.name;
  }
  // A broken transfer has no status to report, so its text names the failed request.
  chat_.misbehave(Misbehaviour::ResetConnection);
  const std::string reset = send();
  EXPECT_TRUE(failsWith(reset, prefix + "chat completion request failed: ")) << reset;
}

// Both keys are recognisable texts; whatever path echoes them, the printed line masks them.
TEST_F(SendTest, KeysNeverReachThePrintedLine) {
  // Keeps the line of every run, so that the search at the end covers all of them.
  std::vector<std::string> lines;
  // The MCP endpoint answers its error with the request's headers in the body.
  mcp_.onAny([](const RecordedRequest& r) {
    return Reply{
        500, "rejected key " + r.header("X-Mcp-Api-Key") + " for " + r.body, "text/plain", {}};
  });
  lines.push_back(send());
  // Only the key is replaced. The rest of the endpoint's body stays readable, including the
  // request it repeats.
  EXPECT_EQ(lines.back(),
            failed("Failed to initialize MCP client: MCP HTTP error 500: rejected key "
                   "[REDACTED] for {\"id\":1,\"jsonrpc\":\"2.0\",\"method\":"
                   "\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\"}}"));
  // The later runs need the regular handshake again to get as far as the chat API.
  mcp_.onAny(nullptr);

  // The chat API echoes the bearer header; a tool echoes both keys in its output and in an
  // end-user message; the model repeats a key in its answer.
  scriptReply(Reply{401,
                    "{\"error\":{\"message\":\"bad key Bearer " + std::string(kApiKey) + "\"}}",
                    "application/json",
                    {}});
  lines.push_back(send());
  toolsAnswer([](const std::string&, const std::string&) {
    return std::string("seen ") + kMcpKey + " and " + kApiKey;
  });
  // The model also puts the API key into the arguments of its call. The key thus passes through
  // the arguments, the output and, in the second reply, the answer.
  script({callsReply({call("c1", "get_projects", std::string("{\"k\":\"") + kApiKey + "\"}")}),
          textReply(std::string("The key is ") + kMcpKey)});
  lines.push_back(send());
  EXPECT_NE(lines.back().find("The key is [REDACTED]"), std::string::npos) << lines.back();
  toolsReply([](const std::string&, const std::string&) {
    // The end-user message is printed alone and in full, so the masking has to apply to it as
    // well.
    return ok("{\"error\":{\"code\":1,\"message\":\"m\",\"data\":{\"userMessage\":\"key " +
              std::string(kMcpKey) + " refused\"}}}");
  });
  script({callsReply({call("c1", "get_projects", "{}")})});
  lines.push_back(send());
  // The message ends up in the line without any prefix, and the key inside it is still masked.
  EXPECT_EQ(lines.back(), failed("key [REDACTED] refused"));
  // A failure that carries the trace masks it as an answer does.
  toolsAnswer([](const std::string&, const std::string&) {
    return std::string("seen ") + kMcpKey + " and " + kApiKey;
  });
  script({callsReply({call("c1", "get_projects", std::string("{\"k\":\"") + kApiKey + "\"}")}),
          "{\"choices\":[]}"});
  lines.push_back(send());
  // Both keys stand in the same output, so masking has to go on after the first one it finds.
  EXPECT_NE(lines.back().find("\"response\":\"seen [REDACTED] and [REDACTED]\""), std::string::npos)
      << lines.back();

  for (const auto& line : lines) {
    EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
    EXPECT_EQ(line.find(kMcpKey), std::string::npos) << line;
    // A search for the whole key would miss one that was cut or masked in part. These shorter
    // pieces catch such a remainder.
    EXPECT_EQ(line.find("OPENAI-SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRET-KEY"), std::string::npos) << line;
  }
}

}  // namespace
