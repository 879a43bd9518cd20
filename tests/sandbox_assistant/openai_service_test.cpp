// The chat stand-in through handle(): what it refuses as the chat API would, what its script
// makes it say, and what it keeps in the state folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "assistant_fixture.h"

namespace ov::sandbox::testing {
namespace {

constexpr char kHost[] = "api.openai.com";
constexpr char kPath[] = "/v1/chat/completions";
constexpr char kKey[] = "sk-sandbox-test-key-0123456789abcdef";

Request chat(std::string body, std::string key = kKey) {
  Headers headers;
  if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
  return post(kHost, kPath, std::move(body), std::move(headers));
}

std::string userChat(const std::string& text, const std::string& extra = "") {
  return R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"Be brief."},)"
         R"({"role":"user","content":)" +
         encode(json::Value(text)) + "}]" + extra + "}";
}

const json::Value* firstMessage(const json::Value& reply) {
  const json::Value* choices = reply.find("choices");
  if (choices == nullptr || !choices->isArray() || choices->asArray().empty()) return nullptr;
  return choices->asArray().front().find("message");
}

std::string contentOf(const Response& r) {
  const json::Value body = bodyOf(r);
  const json::Value* message = firstMessage(body);
  return message ? str(message->find("content")) : "<no message>";
}

// The names of the tools a reply calls, in order.
std::vector<std::string> calledTools(const Response& r) {
  std::vector<std::string> names;
  const json::Value body = bodyOf(r);
  const json::Value* message = firstMessage(body);
  const json::Value* calls = message ? message->find("tool_calls") : nullptr;
  if (calls == nullptr || !calls->isArray()) return names;
  for (const auto& call : calls->asArray())
    names.push_back(str(call.find("function")->find("name")));
  return names;
}

// A conversation that ends with the results of tool calls the assistant made.
std::string afterTools(const std::vector<std::pair<std::string, std::string>>& results) {
  json::Array calls;
  json::Array messages{
      json::Value(json::Object{{"role", "user"}, {"content", "Please look it up"}})};
  for (std::size_t i = 0; i < results.size(); ++i) {
    calls.push_back(json::Value(json::Object{
        {"id", "call_" + std::to_string(i)},
        {"type", "function"},
        {"function", json::Value(json::Object{{"name", results[i].first}, {"arguments", "{}"}})}}));
  }
  messages.push_back(json::Value(json::Object{{"role", "assistant"},
                                              {"content", json::Value()},
                                              {"refusal", json::Value()},
                                              {"tool_calls", std::move(calls)}}));
  for (std::size_t i = 0; i < results.size(); ++i) {
    messages.push_back(json::Value(json::Object{{"role", "tool"},
                                                {"name", results[i].first},
                                                {"tool_call_id", "call_" + std::to_string(i)},
                                                {"content", results[i].second}}));
  }
  // The reminder a client adds between turns does not hide what the conversation ends with.
  messages.push_back(json::Value(json::Object{{"role", "system"}, {"content", "Go on."}}));
  return encode(json::Value(json::Object{{"model", "gpt-4o"}, {"messages", std::move(messages)}}));
}

TEST(OpenAiService, RefusesWhatIsNotAChatRequest) {
  Stand stand(makeOpenAiService);
  stand.start();
  struct Case {
    std::string body;
    std::string param;  // "" for null
    std::string inMessage;
  };
  const std::string call =
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"t","arguments":"{}"}}]})";
  const std::vector<Case> cases = {
      {"not json", "", "could not parse the JSON body"},
      {"[1,2]", "", "could not parse the JSON body"},
      {R"({"messages":[{"role":"user","content":"hi"}]})", "", "must provide a model"},
      {R"({"model":7,"messages":[{"role":"user","content":"hi"}]})", "model", "'model'"},
      {R"({"model":"m"})", "messages", "Missing required parameter: 'messages'"},
      {R"({"model":"m","messages":{"role":"user"}})", "messages", "got object"},
      {R"({"model":"m","messages":[]})", "messages", "empty array"},
      {R"({"model":"m","messages":["hi"]})", "messages[0]", "expected an object"},
      {R"({"model":"m","messages":[{"role":"robot","content":"hi"}]})", "messages[0].role",
       "'robot'"},
      {R"({"model":"m","messages":[{"content":"hi"}]})", "messages[0].role", "Missing"},
      {R"({"model":"m","messages":[{"role":"user","content":5}]})", "messages[0].content",
       "got number"},
      {R"({"model":"m","messages":[{"role":"user"}]})", "messages[0].content", "content"},
      {R"({"model":"m","messages":[{"role":"assistant","content":null}]})", "messages[0].content",
       "null"},
      {R"({"model":"m","messages":[{"role":"tool","content":"x"}]})", "messages[0].tool_call_id",
       "tool_call_id"},
      {R"({"model":"m","messages":[{"role":"tool","tool_call_id":"c1","content":"x"}]})",
       "messages[0].role", "preceeding message with 'tool_calls'"},
      {R"({"model":"m","messages":[)" + call + R"(,{"role":"user","content":"hi"}]})",
       "messages.[1].role", "did not have response messages: c1"},
      {R"({"model":"m","messages":[)" + call + "]}", "messages", "c1"},
      {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c1"}]}]})",
       "messages[0].tool_calls[0]", "'id', 'type' and 'function'"},
      {userChat("hi", R"(,"tools":{})"), "tools", "expected an array"},
      {userChat("hi", R"(,"tools":[])"), "tools", "empty array"},
      {userChat("hi", R"(,"tools":[{"type":"function","function":{"name":"two words"}}])"),
       "tools[0].function.name", "does not match pattern"},
      {userChat("hi", R"(,"tools":[{"type":"code","function":{"name":"t"}}])"), "tools[0].type",
       "'function'"},
      {userChat("hi", R"(,"tools":[{"type":"function"}])"), "tools[0].function.name", "Missing"},
      {userChat("hi", R"(,"parallel_tool_calls":false)"), "parallel_tool_calls",
       "only allowed when 'tools' are specified"},
      {userChat("hi", R"(,"stream":true)"), "stream", "does not stream"},
  };
  for (const auto& c : cases) {
    const Response r = stand.service().handle(chat(c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    const json::Value body = bodyOf(r);
    const json::Value* error = body.find("error");
    ASSERT_NE(error, nullptr) << r.body;
    EXPECT_EQ(str(error->find("type")), "invalid_request_error") << c.body;
    EXPECT_NE(str(error->find("message")).find(c.inMessage), std::string::npos)
        << c.body << " -> " << r.body;
    const json::Value* param = error->find("param");
    ASSERT_NE(param, nullptr) << r.body;
    EXPECT_EQ(param->isNull() ? std::string() : str(param), c.param) << c.body;
    ASSERT_NE(error->find("code"), nullptr) << r.body;
  }
  // Nothing refused is kept as a conversation.
  EXPECT_TRUE(stand.state().list("openai/conversations").empty());
}

TEST(OpenAiService, AcceptsTheConversationsAnAssistantLoopSends) {
  Stand stand(makeOpenAiService);
  stand.start();
  // The model's own message sent back whole (null content, refusal, tool calls), its tool
  // results, content given as parts, and the tools with parallel calls turned off.
  const std::string body =
      R"({"model":"gpt-4o-mini","parallel_tool_calls":false,"messages":[)"
      R"({"role":"system","content":"Be concise."},)"
      R"({"role":"user","content":[{"type":"text","text":"list my bookings"}]},)"
      R"({"role":"assistant","content":null,"refusal":null,"tool_calls":[)"
      R"({"id":"call_a","type":"function","function":{"name":"list_bookings","arguments":"{}"}},)"
      R"({"id":"call_b","type":"function","function":{"name":"get_projects","arguments":""}}]},)"
      R"({"role":"tool","name":"list_bookings","tool_call_id":"call_a","content":"none"},)"
      R"({"role":"tool","name":"get_projects","tool_call_id":"call_b","content":"none"},)"
      R"({"role":"system","content":"Do not answer yet."}],)"
      R"("tools":[{"type":"function","function":{"name":"list_bookings","description":"",)"
      R"("parameters":{"type":"object","properties":{}}}},)"
      R"({"type":"function","function":{"name":"get_projects","description":"d",)"
      R"("parameters":{"type":"object","properties":{}}}}]})";
  const Response r = stand.service().handle(chat(body));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contentOf(r), "You said: list my bookings");
}

TEST(OpenAiService, ChecksTheBearerKey) {
  struct Case {
    std::string config;
    std::string key;
    int status;
    std::string code;  // "" for null
  };
  const std::string configured = R"({"apiKey":"sk-the-right-key-000111222333"})";
  const std::vector<Case> cases = {
      {"", kKey, 200, ""},
      {"", "", 401, ""},
      {configured, "sk-the-right-key-000111222333", 200, ""},
      {configured, "sk-the-wrong-key-999888777666", 401, "invalid_api_key"},
      {configured, "short", 401, "invalid_api_key"},
      {configured, "", 401, ""},
  };
  for (const auto& c : cases) {
    Stand stand(makeOpenAiService);
    stand.start(c.config);
    const Response r = stand.service().handle(chat(userChat("hello"), c.key));
    EXPECT_EQ(r.status, c.status) << c.config << " " << c.key;
    if (c.status != 401) continue;
    const json::Value body = bodyOf(r);
    const json::Value* error = body.find("error");
    ASSERT_NE(error, nullptr);
    const json::Value* code = error->find("code");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->isNull() ? std::string() : str(code), c.code) << c.key;
    // The key presented is never quoted whole.
    if (!c.key.empty()) {
      EXPECT_EQ(r.body.find(c.key), std::string::npos) << r.body;
    }
  }
  // "Bearer" in another case is still the bearer scheme; another scheme is no key.
  Stand stand(makeOpenAiService);
  stand.start(configured);
  Request lower = chat(userChat("hi"), "");
  lower.headers.emplace_back("authorization", "bearer sk-the-right-key-000111222333");
  EXPECT_EQ(stand.service().handle(lower).status, 200);
  Request basic = chat(userChat("hi"), "");
  basic.headers.emplace_back("Authorization", "Basic sk-the-right-key-000111222333");
  EXPECT_EQ(stand.service().handle(basic).status, 401);
}

TEST(OpenAiService, AnswersOnlyItsEndpoint) {
  Stand stand(makeOpenAiService);
  stand.start();
  Request models = chat(userChat("hi"));
  models.path = models.target = "/v1/models";
  EXPECT_EQ(stand.service().handle(models).status, 404);
  Request get = chat("");
  get.method = "GET";
  const Response r = stand.service().handle(get);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(headerValue(r.headers, "Allow"), "POST");
  EXPECT_NE(bodyOf(r).find("error"), nullptr);
}

TEST(OpenAiService, ScriptRulesPickTheReply) {
  Stand stand(makeOpenAiService);
  stand.start(R"({"script":{"rules":[
    {"when":{"user":"RESCHEDULE"},"reply":{"content":"first user rule"}},
    {"when":{"user":"reschedule my booking"},"reply":{"content":"never: an earlier rule wins"}},
    {"when":{"user":"bookings"},"reply":{"toolCalls":[{"name":"list_bookings"}]}},
    {"when":{"tool":"list_bookings"},"reply":{"content":"from the booking list"}},
    {"when":{"tool":"get_projects","toolResult":"Spring"},"reply":{"content":"spring project"}},
    {"when":{"toolResult":"kb-101"},"reply":{"content":"found kb-101"}}
  ]}})");
  struct Case {
    std::string body;
    std::string content;  // expected text, or "" when tool calls are expected
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {userChat("How do I Reschedule my booking?"), "first user rule", {}},
      {userChat("show my bookings"), "", {"list_bookings"}},
      {userChat("something else"), "You said: something else", {}},
      {afterTools({{"list_bookings", "[]"}}), "from the booking list", {}},
      {afterTools({{"get_projects", "Spring fair"}}), "spring project", {}},
      // "tool" and "toolResult" must hold for the same result.
      {afterTools({{"get_projects", "Office move"}, {"other", "Spring"}}),
       "You said: Please look it up",
       {}},
      {afterTools({{"search", "{\"url\":\"KB-101\"}"}}), "found kb-101", {}},
      // A user rule does not match a conversation that ends with a tool result.
      {afterTools({{"nothing_scripted", "reschedule"}}), "You said: Please look it up", {}},
  };
  for (const auto& c : cases) {
    const Response r = stand.service().handle(chat(c.body));
    ASSERT_EQ(r.status, 200) << r.body;
    if (c.calls.empty()) {
      EXPECT_EQ(contentOf(r), c.content) << c.body;
    } else {
      EXPECT_EQ(calledTools(r), c.calls) << c.body;
    }
  }
}

constexpr const char* kBothKnowledgeTools =
    R"("tools":[{"type":"function","function":{"name":"knowledgebase_search_articles"}},)"
    R"({"type":"function","function":{"name":"knowledgebase_get_article"}}])";

TEST(OpenAiService, WithoutScriptAnswersThePromptBack) {
  Stand stand(makeOpenAiService);
  stand.start();
  struct Case {
    std::string body;
    std::string content;
  };
  const std::vector<Case> cases = {
      {userChat("What's on today?"), "You said: What's on today?"},
      {userChat(""), "You said: "},
      // A how-to question is answered back too when no knowledge-base tools are offered.
      {userChat("How to cancel a booking?"), "You said: How to cancel a booking?"},
      {R"({"model":"m","messages":[{"role":"user","content":"first"},)"
       R"({"role":"assistant","content":"ok"},{"role":"user","content":"second"}]})",
       "You said: second"},
      // With both knowledge-base tools, an article read as plain text is answered from.
      {std::string(R"({"model":"m","messages":[{"role":"user","content":"How do I reschedule?"},)"
                   R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":)"
                   R"("function","function":{"name":"knowledgebase_get_article",)"
                   R"("arguments":"{\"id\":\"a\"}"}}]},)"
                   R"({"role":"tool","tool_call_id":"c1","content":"Open Bookings."}],)") +
           kBothKnowledgeTools + "}",
       "According to the article: Open Bookings."},
  };
  for (const auto& c : cases) {
    const Response r = stand.service().handle(chat(c.body));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(contentOf(r), c.content);
  }
}

TEST(OpenAiService, ToolCallAnswersHaveTheChatApiShape) {
  Stand stand(makeOpenAiService);
  stand.start(R"({"script":{"rules":[{"when":{},"reply":{"toolCalls":[
    {"name":"find","arguments":{"q":"a \"quoted\" word","n":2}},
    {"name":"find","arguments":{"q":"b"}},
    {"name":"raw","arguments":"not json at all"}]}}]}})");
  std::set<std::string> ids;
  for (int round = 0; round < 2; ++round) {
    const Response r = stand.service().handle(chat(userChat("go")));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(headerValue(r.headers, "Content-Type").substr(0, 16), "application/json");
    const json::Value body = bodyOf(r);
    EXPECT_EQ(str(body.find("id")).rfind("chatcmpl-", 0), 0u) << r.body;
    EXPECT_EQ(str(body.find("object")), "chat.completion");
    EXPECT_EQ(str(body.find("model")), "gpt-4o-mini");
    ASSERT_NE(body.find("created"), nullptr);
    EXPECT_EQ(body.find("created")->asNumber(), static_cast<double>(kFixedNow));
    const json::Value& choice = body.find("choices")->asArray().front();
    EXPECT_EQ(str(choice.find("finish_reason")), "tool_calls");
    EXPECT_EQ(choice.find("index")->asNumber(), 0);
    const json::Value* message = choice.find("message");
    EXPECT_EQ(str(message->find("role")), "assistant");
    EXPECT_TRUE(message->find("content")->isNull());
    EXPECT_TRUE(message->find("refusal")->isNull());
    const json::Array& calls = message->find("tool_calls")->asArray();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) {
      const std::string id = str(call.find("id"));
      EXPECT_EQ(id.rfind("call_", 0), 0u) << id;
      EXPECT_TRUE(ids.insert(id).second) << "repeated id " << id;
      EXPECT_EQ(str(call.find("type")), "function");
    }
    // The arguments are a JSON text that reads back as the scripted object; a string is sent
    // exactly as written.
    auto first = json::parse(str(calls[0].find("function")->find("arguments")));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, json::Value(json::Object{{"n", 2}, {"q", "a \"quoted\" word"}}));
    EXPECT_EQ(str(calls[2].find("function")->find("arguments")), "not json at all");
    const json::Value* usage = body.find("usage");
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(
        usage->find("total_tokens")->asNumber(),
        usage->find("prompt_tokens")->asNumber() + usage->find("completion_tokens")->asNumber());
  }
  // A text answer ends with "stop".
  Stand plain(makeOpenAiService);
  plain.start();
  const json::Value body = bodyOf(plain.service().handle(chat(userChat("hi"))));
  EXPECT_EQ(str(body.find("choices")->asArray().front().find("finish_reason")), "stop");
  EXPECT_EQ(firstMessage(body)->find("tool_calls"), nullptr);
}

TEST(OpenAiService, KeepsEveryExchangeNumberedAcrossRestarts) {
  Stand stand(makeOpenAiService);
  stand.start();
  ASSERT_EQ(stand.service().handle(chat(userChat("one"))).status, 200);
  ASSERT_EQ(stand.service().handle(chat(userChat("two"))).status, 200);
  EXPECT_EQ(stand.state().list("openai/conversations"),
            (std::vector<std::string>{"000001.json", "000002.json"}));
  auto kept = stand.state().readFile("openai/conversations/000002.json");
  ASSERT_TRUE(kept);
  auto record = json::parse(*kept);
  ASSERT_TRUE(record) << *kept;
  EXPECT_EQ(*record->find("request"), *json::parse(userChat("two")));
  EXPECT_EQ(contentOf(Response::json(200, encode(*record->find("reply")))), "You said: two");
  // The key is not part of what is kept.
  EXPECT_EQ(kept->find(kKey), std::string::npos);

  // A restarted sandbox continues the numbering and shows the earlier exchanges.
  stand.start();
  ASSERT_EQ(stand.service().handle(chat(userChat("three"))).status, 200);
  EXPECT_EQ(stand.state().list("openai/conversations").back(), "000003.json");
  std::string html;
  stand.service().writeStatus(html);
  EXPECT_NE(html.find("You said: one"), std::string::npos) << html;
  EXPECT_NE(html.find("000003"), std::string::npos);

  // Numbers go on after the highest file present, gaps and foreign files aside.
  ASSERT_TRUE(stand.state().writeFile("openai/conversations/000041.json", "{}"));
  ASSERT_TRUE(stand.state().writeFile("openai/conversations/notes.txt", "x"));
  stand.start();
  ASSERT_EQ(stand.service().handle(chat(userChat("four"))).status, 200);
  EXPECT_TRUE(stand.state().readFile("openai/conversations/000042.json"));
}

TEST(OpenAiService, ReadsTheScriptFromAFileAndRefusesABadOne) {
  Stand stand(makeOpenAiService);
  stand.dir().write("script.json",
                    R"({"rules":[{"when":{"user":"ping"},"reply":{"content":"pong"}}]})");
  stand.start(R"({"script":"script.json"})");
  EXPECT_EQ(contentOf(stand.service().handle(chat(userChat("ping")))), "pong");

  stand.dir().write("broken.json", "{\"rules\":[");
  struct Case {
    std::string config;
    std::string wanted;
  };
  const std::vector<Case> cases = {
      {R"({"script":"missing.json"})", "missing.json"},
      {R"({"script":"broken.json"})", "broken.json"},
      {R"({"script":{"rule":[]}})", "script.rules"},
      {R"({"script":{"rules":[{"when":{"usr":"x"},"reply":{"content":"y"}}]}})",
       "rules[0].when.usr"},
      {R"({"script":{"rules":[{"reply":{}}]}})", "rules[0].reply"},
      {R"({"script":{"rules":[{"reply":{"toolCalls":[{"arguments":{}}]}}]}})",
       "rules[0].reply.toolCalls[0].name"},
      {R"({"script":{"rules":[{"when":{"user":"a","tool":"b"},"reply":{"content":"c"}}]}})",
       "never hold together"},
      {R"({"apiKey":""})", "openai.apiKey"},
      {R"([])", "openai"},
  };
  for (const auto& c : cases) stand.expectRefused(c.config, c.wanted);
}

TEST(OpenAiService, ReadsAChangedScriptFileAgain) {
  Stand stand(makeOpenAiService);
  const std::string file = stand.dir().write(
      "script.json", R"({"rules":[{"when":{},"reply":{"content":"first script"}}]})");
  stand.start(R"({"script":"script.json"})");
  // Each rewrite is dated a second later, so no file system's clock can hide the change.
  auto rewrite = [&, stamp =
                         std::filesystem::last_write_time(file)](const std::string& bytes) mutable {
    stand.dir().write("script.json", bytes);
    stamp += std::chrono::seconds(1);
    std::filesystem::last_write_time(file, stamp);
  };
  EXPECT_EQ(contentOf(stand.service().handle(chat(userChat("hi")))), "first script");
  rewrite(R"({"rules":[{"when":{},"reply":{"content":"second script"}}]})");
  EXPECT_EQ(contentOf(stand.service().handle(chat(userChat("hi")))), "second script");
  rewrite(R"({"rules":[{"when":{"usr":"x"},"reply":{"content":"y"}}]})");
  const Response broken = stand.service().handle(chat(userChat("hi")));
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(str(bodyOf(broken).find("error")->find("message")).find("rules[0].when.usr"),
            std::string::npos)
      << broken.body;
  rewrite(R"({"rules":[{"when":{},"reply":{"content":"fixed"}}]})");
  EXPECT_EQ(contentOf(stand.service().handle(chat(userChat("hi")))), "fixed");

  // A script of the same length moved in with the old file's time kept (cp -p, then mv).
  const auto kept = std::filesystem::last_write_time(file);
  const std::string next =
      stand.dir().write("next.json", R"({"rules":[{"when":{},"reply":{"content":"moved"}}]})");
  ASSERT_EQ(std::filesystem::file_size(next), std::filesystem::file_size(file));
  std::filesystem::last_write_time(next, kept);
  std::filesystem::rename(next, file);
  EXPECT_EQ(contentOf(stand.service().handle(chat(userChat("hi")))), "moved");
  EXPECT_EQ(stand.state().list("openai/conversations").size(), 4u);
}

TEST(OpenAiService, FaultsAndStatusPage) {
  Stand stand(makeOpenAiService);
  stand.start();
  struct Case {
    int status;
    std::string type;
    std::string code;
  };
  for (const Case& c : {Case{429, "requests", "rate_limit_exceeded"}, Case{500, "server_error", ""},
                        Case{503, "server_error", ""}}) {
    const Response r = stand.service().fault(c.status);
    EXPECT_EQ(r.status, c.status);
    const json::Value body = bodyOf(r);
    const json::Value* error = body.find("error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(str(error->find("type")), c.type);
    const json::Value* code = error->find("code");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->isNull() ? std::string() : str(code), c.code);
    EXPECT_FALSE(str(error->find("message")).empty());
  }
  ASSERT_EQ(stand.service().handle(chat(userChat("<b>bold</b> & \"quoted\""))).status, 200);
  std::string html;
  stand.service().writeStatus(html);
  EXPECT_EQ(html.rfind("<section id=\"service-openai\">", 0), 0u) << html;
  EXPECT_NE(html.find("&lt;b&gt;bold&lt;/b&gt; &amp; &quot;quoted&quot;"), std::string::npos)
      << html;
  EXPECT_EQ(html.find("<b>bold"), std::string::npos);
  EXPECT_NE(html.find("gpt-4o-mini"), std::string::npos);

  // A long message is shown cut, and cut once: the page stays small however much was sent.
  ASSERT_EQ(stand.service().handle(chat(userChat(std::string(100000, 'x')))).status, 200);
  html.clear();
  stand.service().writeStatus(html);
  EXPECT_NE(html.find(std::string(300, 'x') + "...<"), std::string::npos);
  EXPECT_EQ(html.find(std::string(301, 'x')), std::string::npos);
  EXPECT_LT(html.size(), 4000u);
}

}  // namespace
}  // namespace ov::sandbox::testing
