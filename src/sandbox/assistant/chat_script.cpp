#include "sandbox/assistant/chat_script.h"

#include <array>
#include <utility>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/text.h"

namespace ov::sandbox::assistant {
namespace {

constexpr std::string_view kNoArticleAnswer =
    "I could not find a matching knowledgebase article for this request.";

// The words that make a prompt a how-to question for the assistant's grounding rules, in
// English and Spanish, matched anywhere in the lower-cased prompt.
constexpr std::array<std::string_view, 22> kHowToKeywords = {
    "how to",    "how do i",       "how can i",     "steps",    "guide",       "documentation",
    "kb",        "knowledge base", "como",          "cómo",     "pasos",       "guia",
    "guía",      "documentacion",  "documentación", "where is", "where can i", "configurar",
    "configure", "setup",          "set up",        "manual"};

Error at(std::string_view where, std::string_view what) {
  return Error(std::string(where) + ": " + std::string(what));
}

Result<std::optional<std::string>> optionalText(const json::Value& object, std::string_view name,
                                                const std::string& where) {
  const json::Value* v = object.find(name);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->isString())
    return tl::unexpected(at(where + "." + std::string(name), "expected a string"));
  return std::optional<std::string>(v->asString());
}

Result<ScriptedReply> parseReply(const json::Value* reply, const std::string& where) {
  if (reply == nullptr || !reply->isObject()) {
    return tl::unexpected(at(where, "expected an object with \"content\" or \"toolCalls\""));
  }
  ScriptedReply out;
  for (const auto& [name, value] : reply->asObject()) {
    if (name != "content" && name != "toolCalls") {
      return tl::unexpected(at(where + "." + name, "unknown member"));
    }
  }
  auto content = optionalText(*reply, "content", where);
  if (!content) return tl::unexpected(content.error());
  out.content = std::move(*content);
  if (const json::Value* calls = reply->find("toolCalls")) {
    if (!calls->isArray() || calls->asArray().empty()) {
      return tl::unexpected(at(where + ".toolCalls", "expected a non-empty list"));
    }
    for (std::size_t i = 0; i < calls->asArray().size(); ++i) {
      const json::Value& call = calls->asArray()[i];
      const std::string callAt = where + ".toolCalls[" + std::to_string(i) + "]";
      const json::Value* name = call.find("name");
      if (name == nullptr || !name->isString() || name->asString().empty()) {
        return tl::unexpected(at(callAt + ".name", "expected a non-empty string"));
      }
      ScriptedToolCall scripted{name->asString(), "{}"};
      if (const json::Value* args = call.find("arguments")) {
        if (args->isString()) {
          scripted.arguments = args->asString();
        } else {
          auto encoded = json::toString(*args);
          if (!encoded) return tl::unexpected(at(callAt + ".arguments", encoded.error().text));
          scripted.arguments = std::move(*encoded);
        }
      }
      out.toolCalls.push_back(std::move(scripted));
    }
  }
  if (!out.content && out.toolCalls.empty()) {
    return tl::unexpected(at(where, "expected \"content\" or \"toolCalls\""));
  }
  return out;
}

bool containsFolded(std::string_view haystack, std::string_view needle) {
  return text::toLower(haystack).find(text::toLower(needle)) != std::string::npos;
}

std::string roleOf(const json::Value& message) {
  const json::Value* role = message.find("role");
  return role && role->isString() ? role->asString() : std::string();
}

bool isInstruction(const json::Value& message) {
  const std::string role = roleOf(message);
  return role == "system" || role == "developer";
}

std::string stringMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  return m && m->isString() ? m->asString() : std::string();
}

// One tool result at the end of the conversation: which tool gave it and what it said.
struct ToolResult {
  std::string tool;
  std::string text;
};

// What the conversation ends with, seen past the instructions a client adds between turns.
struct Ending {
  const json::Value* last = nullptr;  // the last message that is not an instruction
  std::string lastUserText;           // the text of the last user message anywhere
  std::vector<ToolResult> results;    // the tool results after the assistant's last message
};

// The tool a result answers: the name the client gave it, else the name of the call it answers.
std::string toolNameOf(const json::Value& result, const json::Array& messages, std::size_t index) {
  if (std::string name = stringMember(result, "name"); !name.empty()) return name;
  const std::string id = stringMember(result, "tool_call_id");
  for (std::size_t i = index; i-- > 0;) {
    const json::Value* calls = messages[i].find("tool_calls");
    if (roleOf(messages[i]) != "assistant" || calls == nullptr || !calls->isArray()) continue;
    for (const auto& call : calls->asArray()) {
      if (stringMember(call, "id") != id) continue;
      const json::Value* fn = call.find("function");
      return fn ? stringMember(*fn, "name") : std::string();
    }
    break;
  }
  return {};
}

Ending endingOf(const json::Value& request) {
  Ending ending;
  const json::Value* messages = request.find("messages");
  if (messages == nullptr || !messages->isArray()) return ending;
  const json::Array& list = messages->asArray();
  for (std::size_t i = list.size(); i-- > 0;) {
    if (roleOf(list[i]) == "user") {
      ending.lastUserText = contentText(list[i]);
      break;
    }
  }
  for (std::size_t i = list.size(); i-- > 0;) {
    if (isInstruction(list[i])) continue;
    if (ending.last == nullptr) ending.last = &list[i];
    const std::string role = roleOf(list[i]);
    if (role != "tool" && role != "function") break;
    ending.results.insert(ending.results.begin(),
                          ToolResult{toolNameOf(list[i], list, i), contentText(list[i])});
  }
  return ending;
}

bool matches(const ScriptRule& rule, const Ending& ending) {
  if (rule.user) {
    if (ending.last == nullptr || roleOf(*ending.last) != "user") return false;
    if (!containsFolded(contentText(*ending.last), *rule.user)) return false;
  }
  if (rule.tool || rule.toolResult) {
    bool found = false;
    for (const auto& result : ending.results) {
      if (rule.tool && !text::equalFold(text::trimSpace(result.tool), *rule.tool)) continue;
      if (rule.toolResult && !containsFolded(result.text, *rule.toolResult)) continue;
      found = true;
      break;
    }
    if (!found) return false;
  }
  return true;
}

bool offersTool(const json::Value& request, std::string_view wanted) {
  const json::Value* tools = request.find("tools");
  if (tools == nullptr || !tools->isArray()) return false;
  for (const auto& tool : tools->asArray()) {
    const json::Value* fn = tool.find("function");
    if (fn && text::equalFold(text::trimSpace(stringMember(*fn, "name")), wanted)) return true;
  }
  return false;
}

ScriptedReply echo(const Ending& ending) {
  ScriptedReply reply;
  reply.content = std::string(kEchoPrefix) + ending.lastUserText;
  return reply;
}

ScriptedReply callTool(std::string_view name, const json::Value& arguments) {
  ScriptedReply reply;
  reply.toolCalls.push_back(
      ScriptedToolCall{std::string(name), json::toString(arguments).value_or("{}")});
  return reply;
}

const ToolResult* resultOf(const Ending& ending, std::string_view tool) {
  for (const auto& result : ending.results) {
    if (text::equalFold(text::trimSpace(result.tool), tool)) return &result;
  }
  return nullptr;
}

// The knowledge-base walk of a grounded model: search, read the best hit, answer from it.
std::optional<ScriptedReply> knowledgeWalk(const json::Value& request, const Ending& ending) {
  if (!offersTool(request, kKnowledgeSearchTool) || !offersTool(request, kKnowledgeArticleTool) ||
      !isHowToQuestion(ending.lastUserText) || ending.last == nullptr) {
    return std::nullopt;
  }
  if (roleOf(*ending.last) == "user") {
    return callTool(kKnowledgeSearchTool,
                    json::Value(json::Object{{"query", ending.lastUserText}}));
  }
  if (const ToolResult* read = resultOf(ending, kKnowledgeArticleTool)) {
    auto parsed = json::parse(read->text);
    const json::Value* article = parsed ? parsed->find("article") : nullptr;
    ScriptedReply reply;
    if (article != nullptr && article->isObject()) {
      reply.content = "According to the article \"" + stringMember(*article, "title") +
                      "\": " + stringMember(*article, "content");
    } else if (!text::trimSpace(read->text).empty()) {
      // A tools file's article may be plain text: a grounded model answers from it all the same.
      reply.content = "According to the article: " + read->text;
    } else {
      reply.content = std::string(kNoArticleAnswer);
    }
    return reply;
  }
  if (const ToolResult* found = resultOf(ending, kKnowledgeSearchTool)) {
    auto parsed = json::parse(found->text);
    const json::Value* articles = parsed ? parsed->find("articles") : nullptr;
    if (articles && articles->isArray() && !articles->asArray().empty()) {
      const json::Value& best = articles->asArray().front();
      if (std::string id = stringMember(best, "id"); !id.empty()) {
        return callTool(kKnowledgeArticleTool, json::Value(json::Object{{"id", id}}));
      }
      if (std::string url = stringMember(best, "url"); !url.empty()) {
        return callTool(kKnowledgeArticleTool, json::Value(json::Object{{"url", url}}));
      }
    }
    ScriptedReply reply;
    reply.content = std::string(kNoArticleAnswer);
    return reply;
  }
  return std::nullopt;
}

}  // namespace

std::string contentText(const json::Value& message) {
  const json::Value* content = message.find("content");
  if (content == nullptr) return {};
  if (content->isString()) return content->asString();
  std::string joined;
  if (!content->isArray()) return joined;
  for (const auto& part : content->asArray()) {
    if (stringMember(part, "type") != "text") continue;
    if (!joined.empty()) joined += "\n";
    joined += stringMember(part, "text");
  }
  return joined;
}

bool isHowToQuestion(std::string_view prompt) {
  const std::string lowered = text::toLower(text::trimSpace(prompt));
  if (lowered.empty()) return false;
  for (std::string_view keyword : kHowToKeywords) {
    if (lowered.find(keyword) != std::string::npos) return true;
  }
  return false;
}

Result<ChatScript> parseChatScript(const json::Value& script) {
  if (!script.isObject()) return tl::unexpected(at("script", "expected an object"));
  const json::Value* rules = script.find("rules");
  if (rules == nullptr || !rules->isArray()) {
    return tl::unexpected(at("script.rules", "expected a list"));
  }
  ChatScript out;
  for (std::size_t i = 0; i < rules->asArray().size(); ++i) {
    const json::Value& rule = rules->asArray()[i];
    const std::string where = "rules[" + std::to_string(i) + "]";
    if (!rule.isObject()) return tl::unexpected(at(where, "expected an object"));
    ScriptRule parsed;
    if (const json::Value* when = rule.find("when"); when && !when->isNull()) {
      if (!when->isObject()) return tl::unexpected(at(where + ".when", "expected an object"));
      for (const auto& [name, value] : when->asObject()) {
        if (name != "user" && name != "tool" && name != "toolResult") {
          return tl::unexpected(at(where + ".when." + name, "unknown condition"));
        }
      }
      auto user = optionalText(*when, "user", where + ".when");
      auto tool = optionalText(*when, "tool", where + ".when");
      auto toolResult = optionalText(*when, "toolResult", where + ".when");
      for (auto* r : {&user, &tool, &toolResult}) {
        if (!*r) return tl::unexpected(r->error());
      }
      if (*user && (*tool || *toolResult)) {
        return tl::unexpected(
            at(where + ".when", "\"user\" and a tool condition can never hold together"));
      }
      parsed.user = std::move(*user);
      parsed.tool = std::move(*tool);
      parsed.toolResult = std::move(*toolResult);
    }
    auto reply = parseReply(rule.find("reply"), where + ".reply");
    if (!reply) return tl::unexpected(reply.error());
    parsed.reply = std::move(*reply);
    out.rules.push_back(std::move(parsed));
  }
  return out;
}

ScriptedReply decideReply(const ChatScript* script, const json::Value& request) {
  const Ending ending = endingOf(request);
  if (script != nullptr) {
    for (const auto& rule : script->rules) {
      if (matches(rule, ending)) return rule.reply;
    }
  }
  if (auto walked = knowledgeWalk(request, ending)) return std::move(*walked);
  return echo(ending);
}

}  // namespace ov::sandbox::assistant
