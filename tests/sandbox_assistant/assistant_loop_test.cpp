// The two stand-ins together, driven request by request the way the assistant drives the real
// services: the MCP start, the chat loop with its tool calls, and the knowledge-base rules that
// decide whether a how-to answer is accepted, kept here in the client's words so the sandbox is
// checked against them and not against itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "assistant_fixture.h"
#include "platform/text/text.h"

namespace ov::sandbox::testing {
namespace {

// Plays the client's side of a conversation against the two services. Loop lists the tools over
// JSON-RPC, posts the growing message list to the chat service, runs the tool calls that come back
// and appends their output, until a reply without tool calls ends the run. Tool output also goes
// into a trace, from which evidence() decides the strict-mode gate and withSources() builds the
// source list. The table test runs prompts through fresh pairs of services and checks the outcome
// against what the services left in their state folders.
constexpr char kSearch[] = "knowledgebase_search_articles";
constexpr char kArticle[] = "knowledgebase_get_article";
// Replaces the model's own text when a strict request found nothing, so the client's wording, not
// the model's, is what the test expects there.
constexpr char kNotFound[] =
    "I could not find a matching knowledgebase article for this request. Please provide different "
    "keywords (feature name, exact menu label, or workflow name) and I will search again.";

// One tool call under the name the model used, with the exact text sent back to it. That text may
// be an error object or the notice for a skipped duplicate.
struct Traced {
  std::string name;
  std::string response;
};

struct Outcome {
  // Stays false on each early exit: a status other than 200, arguments that do not parse, or ten
  // rounds without an answer.
  bool success = false;
  std::string gate;  // "pass", "not found", or "" outside strict mode
  std::string answer;
  std::vector<Traced> trace;
  int chatRequests = 0;
};

// Matches plain substrings, not words, so "manually" counts through "manual". Accents are not
// folded, which is why "como" and "cómo" are both listed; "¿Cómo conecto" matches although the
// keyword is not at the start.
bool howTo(const std::string& prompt) {
  static const std::array<std::string, 22> kKeywords = {
      "how to",    "how do i",       "how can i",     "steps",    "guide",       "documentation",
      "kb",        "knowledge base", "como",          "cómo",     "pasos",       "guia",
      "guía",      "documentacion",  "documentación", "where is", "where can i", "configurar",
      "configure", "setup",          "set up",        "manual"};
  const std::string lowered = text::toLower(text::trimSpace(prompt));
  if (lowered.empty()) return false;
  for (const auto& k : kKeywords) {
    if (lowered.find(k) != std::string::npos) return true;
  }
  return false;
}

std::string kbName(const std::string& name) {
  return std::string(text::trimSpace(text::toLower(name)));
}

// Whether a knowledge-base tool was called, and whether its results hold evidence.
std::pair<bool, bool> evidence(const std::vector<Traced>& trace) {
  bool called = false;
  bool found = false;
  for (const auto& t : trace) {
    const std::string name = kbName(t.name);
    // Other tools count neither as a call nor as evidence, so a strict answer that rests only on a
    // product tool is not accepted early.
    if (name != kSearch && name != kArticle) continue;
    called = true;
    if (name == kArticle) {
      // An article response is not parsed; any text that is not blank is evidence.
      if (!text::trimSpace(t.response).empty()) found = true;
      continue;
    }
    auto v = json::parse(t.response);
    // The notice for a skipped duplicate is not JSON, so a repeated search adds no evidence of its
    // own.
    if (!v || !v->isObject()) continue;
    const json::Value* count = v->find("count");
    const json::Value* articles = v->find("articles");
    // Either sign is enough. A result of {"count":0,"articles":[]} gives neither, leaving called
    // true and found false, which run() turns into "not found".
    if (count && count->isNumber() && count->asNumber() > 0) found = true;
    if (articles && articles->isArray() && !articles->asArray().empty()) found = true;
  }
  return {called, found};
}

// The answer with a "Sources:" list of the knowledge-base articles it does not cite yet.
std::string withSources(std::string answer, const std::vector<Traced>& trace) {
  std::vector<std::pair<std::string, std::string>> sources;
  auto offer = [&](const json::Value& a) {
    const std::string title(text::trimSpace(str(a.find("title"))));
    const std::string url(text::trimSpace(str(a.find("url"))));
    if (title.empty() || url.empty() || title == "<none>" || url == "<none>") return;
    for (const auto& s : sources) {
      // The URL identifies an article. One that was found by search and then fetched is listed
      // once, under the title seen first.
      if (s.second == url) return;
    }
    sources.emplace_back(title, url);
  };
  for (const auto& t : trace) {
    const std::string name = kbName(t.name);
    auto v = json::parse(t.response);
    if (!v || !v->isObject()) continue;
    if (name == kArticle && v->find("article") && v->find("article")->isObject()) {
      offer(*v->find("article"));
    }
    if (name == kSearch && v->find("articles") && v->find("articles")->isArray()) {
      for (const auto& a : v->find("articles")->asArray()) {
        if (!a.isObject()) continue;
        offer(a);
        // Ends only the loop over this search result; entries later in the trace are still
        // offered.
        if (sources.size() >= 5) break;
      }
    }
  }
  std::string missing;
  for (const auto& [title, url] : sources) {
    // Each item brings its own leading newline, so the heading is appended without one.
    if (answer.find(url) == std::string::npos) missing += "\n- [" + title + "](" + url + ")";
  }
  if (missing.empty()) return answer;
  while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\n')) answer.pop_back();
  // An answer that already has a heading, in any letter case, gets no second one. Without it, the
  // text becomes the answer, a blank line, "Sources:" and then one item per line.
  const bool headed = text::toLower(answer).find("sources:") != std::string::npos;
  return answer + (headed ? "\n" : "\n\nSources:") + missing;
}

// Keeps references only, so both services must outlive it. Nothing is carried from one run() to
// the next on this side; the services keep their own state.
class Loop {
 public:
  Loop(Service& chat, Service& mcp) : chat_(chat), mcp_(mcp) {}

  Outcome run(const std::string& prompt) {
    Outcome out;
    json::Array mcpTools = listTools();
    json::Array tools;
    bool hasSearch = false;
    bool hasArticle = false;
    for (const auto& t : mcpTools) {
      const std::string name = str(t.find("name"));
      hasSearch = hasSearch || text::equalFold(text::trimSpace(name), kSearch);
      hasArticle = hasArticle || text::equalFold(text::trimSpace(name), kArticle);
      const json::Value* schema = t.find("inputSchema");
      // A tool with a missing or empty schema is offered with an object schema that has no
      // properties, so the request always carries a well-formed parameters object.
      json::Value parameters =
          schema && schema->isObject() && !schema->asObject().empty()
              ? *schema
              : json::Value(json::Object{{"type", "object"}, {"properties", json::Object{}}});
      tools.push_back(json::Value(json::Object{
          {"type", "function"},
          {"function", json::Value(json::Object{{"name", name},
                                                {"description", str(t.find("description"))},
                                                {"parameters", std::move(parameters)}})}}));
    }
    // Strict mode needs both knowledge-base tools on offer, since the client cannot insist on a
    // search that the model has no tool for.
    const bool strict = hasSearch && hasArticle && howTo(prompt);
    json::Array messages{system("Be concise by default.")};
    if (strict) messages.push_back(system("Strict policy for this user request: ..."));
    messages.push_back(json::Value(json::Object{{"role", "user"}, {"content", prompt}}));
    // Counts calls by name and re-encoded arguments within this run, so spacing in the model's
    // argument text does not make two equal calls look different.
    std::map<std::string, int> signatures;

    for (int i = 0; i < 10; ++i) {
      json::Object request{{"model", "gpt-4o-mini"}, {"messages", messages}};
      // Both keys are left out when there are no tools, because the chat API accepts
      // parallel_tool_calls only together with tools.
      if (!tools.empty()) {
        request.emplace("tools", tools);
        request.emplace("parallel_tool_calls", false);
      }
      Headers auth = {{"Authorization", "Bearer sk-loop-key"}};
      const Response r = chat_.handle(post("api.openai.com", "/v1/chat/completions",
                                           encode(json::Value(std::move(request))), auth));
      ++out.chatRequests;
      EXPECT_EQ(r.status, 200) << r.body;
      if (r.status != 200) return out;
      const json::Value body = bodyOf(r);
      const json::Value& message = *body.find("choices")->asArray().front().find("message");
      const json::Value* calls = message.find("tool_calls");
      if (calls && calls->isArray() && !calls->asArray().empty()) {
        // The assistant message must come before the tool messages, whose tool_call_id values
        // refer to the calls in it.
        messages.push_back(message);
        for (const auto& call : calls->asArray()) {
          const std::string name = str(call.find("function")->find("name"));
          const std::string argumentsText = str(call.find("function")->find("arguments"));
          // Empty text and a JSON null both leave this empty object in place, so a call without
          // arguments still sends an object.
          json::Value arguments{json::Object{}};
          if (!argumentsText.empty()) {
            auto parsed = json::parse(argumentsText);
            EXPECT_TRUE(parsed && (parsed->isObject() || parsed->isNull())) << argumentsText;
            if (!parsed) return out;
            if (parsed->isObject()) arguments = std::move(*parsed);
          }
          std::string output;
          // A repeat is not sent to the tool service, but it still gets a tool message below,
          // because the chat API expects an answer to every call id.
          if (++signatures[name + "|" + encode(arguments)] > 1) {
            output = "Skipped duplicated MCP tool call '" + name + "'";
          } else {
            output = callTool(name, arguments);
          }
          out.trace.push_back(Traced{name, output});
          messages.push_back(json::Value(json::Object{{"role", "tool"},
                                                      {"content", output},
                                                      {"name", name},
                                                      {"tool_call_id", str(call.find("id"))}}));
        }
        continue;
      }
      const std::string content = str(message.find("content"));
      if (strict) {
        const auto [called, found] = evidence(out.trace);
        // The early answer is dropped, not added to the messages, and the model is asked again. On
        // the tenth round (i is 9) no request is left for that, so the answer falls through to
        // "pass".
        if (!called && i < 9) {
          messages.push_back(system(
              "Do not answer yet. You must call knowledgebase_search_articles first for this "
              "request."));
          continue;
        }
        // A search without evidence overrides whatever the model wrote, and no source list is
        // added.
        if (called && !found) {
          out.success = true;
          out.gate = "not found";
          out.answer = kNotFound;
          return out;
        }
        out.gate = "pass";
      }
      out.success = true;
      out.answer = withSources(content, out.trace);
      return out;
    }
    // Reached only when the tenth reply still asks for tools, since a plain reply in that round
    // returns above.
    ADD_FAILURE() << "the loop ran out of iterations";
    return out;
  }

 private:
  static json::Value system(const std::string& text) {
    return json::Value(json::Object{{"role", "system"}, {"content", text}});
  }

  // Failed checks are recorded without stopping the test, and a reply without a result comes back
  // as a default value. The result is copied out because body dies on return.
  json::Value rpc(const std::string& method, json::Value params, int id) {
    const Response r = mcp_.handle(
        post(std::string(kDirectHost), "/api/v1/mcp/events",
             encode(json::Value(json::Object{
                 {"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}})),
             {{"X-Ov-Session-Id", "s-1"}}));
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value body = bodyOf(r);
    EXPECT_EQ(body.find("error"), nullptr) << r.body;
    return body.find("result") ? *body.find("result") : json::Value();
  }

  json::Array listTools() {
    // MCP expects initialize before other requests. Its result is not used; rpc() has already
    // checked that it is no error.
    rpc("initialize", json::Value(json::Object{{"protocolVersion", "2024-11-05"}}), 1);
    json::Value listed = rpc("tools/list", json::Value(json::Object{}), 2);
    return listed.find("tools") ? listed.find("tools")->asArray() : json::Array{};
  }

  std::string callTool(const std::string& name, const json::Value& arguments) {
    json::Value result =
        rpc("tools/call", json::Value(json::Object{{"arguments", arguments}, {"name", name}}), 3);
    std::string joined;
    if (const json::Value* content = result.find("content"); content && content->isArray()) {
      for (const auto& item : content->asArray()) {
        // Items that are not text, or are empty, are skipped and leave no blank line in the joined
        // output.
        if (str(item.find("type")) != "text" || str(item.find("text")).empty()) continue;
        joined += (joined.empty() ? "" : "\n") + str(item.find("text"));
      }
    }
    const json::Value* isError = result.find("isError");
    if (isError && isError->isBool() && isError->asBool()) {
      // A failed tool does not end the run: the model gets the failure as ordinary output.
      // Encoding the text quotes and escapes it, so "no such id" becomes
      // {"isError":true,"errorMessage":"no such id"}.
      return R"({"isError":true,"errorMessage":)" + encode(json::Value(joined)) + "}";
    }
    return joined;
  }

  Service& chat_;
  Service& mcp_;
};

// Holds two conversations: search, article, answer for the rescheduling prompt, which makes three
// chat requests, and list_bookings, answer for the other, which makes two.
const char kKnowledgeScript[] = R"({"script":{"rules":[
  {"when":{"user":"reschedule"},"reply":{"toolCalls":[{"name":"knowledgebase_search_articles",
    "arguments":{"query":"reschedule booking"}}]}},
  {"when":{"tool":"knowledgebase_search_articles","toolResult":"kb-101"},
   "reply":{"toolCalls":[{"name":"knowledgebase_get_article","arguments":{"id":"kb-101"}}]}},
  {"when":{"tool":"knowledgebase_get_article"},
   "reply":{"content":"Open Bookings, select the booking, choose Reschedule and save."}},
  {"when":{"user":"bookings"},"reply":{"toolCalls":[{"name":"list_bookings"}]}},
  {"when":{"tool":"list_bookings"},"reply":{"content":"You have two bookings on Monday."}}
]}})";

// The item as withSources() prints it, without the leading newline; the scripted and the built-in
// walk must both end in it.
const char kRescheduleSource[] =
    "- [How to reschedule a booking](https://help.orvanta.example/articles/kb-101)";

TEST(AssistantLoop, WalksToAnAnswerTheClientAccepts) {
  struct Case {
    std::string name;
    std::string openaiConfig;
    std::string prompt;
    std::string gate;
    std::vector<std::string> tools;  // the trace's tool names
    std::string answerStart;
    std::string sourceLine;  // "" when no source list is expected
    // One more than the number of tool rounds, as the final answer takes a request too.
    int chatRequests;
  };
  const std::vector<Case> cases = {
      {"scripted knowledge-base walk",
       kKnowledgeScript,
       "How do I reschedule a booking?",
       "pass",
       {kSearch, kArticle},
       "Open Bookings, select the booking, choose Reschedule and save.",
       kRescheduleSource,
       3},
      {"built-in knowledge-base walk",
       "",
       "How do I reschedule a booking?",
       "pass",
       {kSearch, kArticle},
       "According to the article \"How to reschedule a booking\": ",
       kRescheduleSource,
       3},
      {"built-in walk, Spanish question",
       "",
       "¿Cómo conecto Google calendar?",
       "pass",
       {kSearch, kArticle},
       "According to the article \"How to connect a Google calendar\": ",
       "- [How to connect a Google calendar](https://help.orvanta.example/articles/kb-102)",
       3},
      {"built-in walk without a hit",
       "",
       "How to fly to the moon?",
       "not found",
       {kSearch},
       kNotFound,
       "",
       2},
      {"scripted product tool",
       kKnowledgeScript,
       "list my bookings",
       "",
       {"list_bookings"},
       "You have two bookings on Monday.",
       "",
       2},
      {"answered back", "", "Good morning", "", {}, "You said: Good morning", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own pair of folders, so the counts of stored conversations and logged
    // calls below start from zero. Both stands are declared before the loop that refers to their
    // services.
    Stand chat(makeOpenAiService);
    chat.start(c.openaiConfig);
    Stand mcp(makeMcpService);
    mcp.start();
    Loop loop(chat.service(), mcp.service());
    const Outcome out = loop.run(c.prompt);
    EXPECT_TRUE(out.success);
    EXPECT_EQ(out.gate, c.gate);
    std::vector<std::string> names;
    for (const auto& t : out.trace) names.push_back(t.name);
    EXPECT_EQ(names, c.tools);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check;
    // sources may follow.
    EXPECT_EQ(out.answer.rfind(c.answerStart, 0), 0u) << out.answer;
    if (c.sourceLine.empty()) {
      EXPECT_EQ(out.answer.find("Sources:"), std::string::npos) << out.answer;
    } else {
      EXPECT_NE(out.answer.find("\n\nSources:\n" + c.sourceLine), std::string::npos) << out.answer;
    }
    if (c.gate == "pass") {
      // The gate alone is not proof, because the last round can pass without a knowledge-base
      // call.
      EXPECT_TRUE(evidence(out.trace).second);
    }
    EXPECT_EQ(out.chatRequests, c.chatRequests);
    // Each chat request was kept; each tool call was logged.
    EXPECT_EQ(chat.state().list("openai/conversations").size(),
              static_cast<std::size_t>(out.chatRequests));
    auto calls = mcp.state().readFile("mcp/calls.jsonl");
    // The log may not exist when no tool was called, as in the "Good morning" case; that counts as
    // zero lines.
    const std::size_t lines =
        calls ? static_cast<std::size_t>(std::count(calls->begin(), calls->end(), '\n')) : 0;
    // A skipped duplicate would be in the trace but not in the log, so equal counts also show that
    // no case repeated a call.
    EXPECT_EQ(lines, out.trace.size());
  }
}

}  // namespace
}  // namespace ov::sandbox::testing
