// How the chat stand-in decides what the "model" says: a script of rules written by the test
// that drives the sandbox, and a built-in behaviour for everything the script does not cover.
//
// Script format (config "openai.script": the object inline, or the name of a JSON file read
// relative to the config file's folder):
//
//   {"rules": [
//     {"when": {"user": "reschedule"},
//      "reply": {"toolCalls": [{"name": "knowledgebase_search_articles",
//                               "arguments": {"query": "reschedule a booking"}}]}},
//     {"when": {"tool": "knowledgebase_search_articles"},
//      "reply": {"toolCalls": [{"name": "knowledgebase_get_article",
//                               "arguments": {"id": "kb-101"}}]}},
//     {"when": {"toolResult": "Reschedule"}, "reply": {"content": "Open the booking ..."}},
//     {"when": {}, "reply": {"content": "Anything else gets this."}}
//   ]}
//
// The conversation's last message is its last one that is not a system (or developer) message,
// so the reminders a client adds between turns do not hide the question. Members of "when":
//   "user"        the last message is the user's and contains this text (case-insensitive);
//   "tool"        the last message is a tool result, and one of the results that answer the
//                 assistant's last tool calls came from this tool (name compared without case);
//   "toolResult"  likewise, and that result's text contains this text (case-insensitive);
// several members must all hold (a "tool" and a "toolResult" on the same result); an empty
// "when" (or none) matches every conversation. The first rule that matches wins.
// "reply" holds "content" (text), "toolCalls" (a list of {"name", "arguments"}: an object,
// which is sent as its JSON text, or a string sent exactly as written, so a test can also hand
// the client arguments that are not JSON), or both.
//
// When no rule matches, or there is no script, the built-in behaviour answers:
//   - a how-to question (the keywords the assistant's own grounding rules use) in a request
//     that offers both knowledge-base tools walks the knowledge base as a grounded model would:
//     it searches with the question, then reads the first article found, then answers from that
//     article (or says it found none);
//   - anything else is answered back: "You said: " and the last user message's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::sandbox::assistant {

inline constexpr std::string_view kKnowledgeSearchTool = "knowledgebase_search_articles";
inline constexpr std::string_view kKnowledgeArticleTool = "knowledgebase_get_article";
inline constexpr std::string_view kEchoPrefix = "You said: ";

struct ScriptedToolCall {
  std::string name;
  std::string arguments;  // the JSON text handed to the client
};

// What the model says in one turn: text, tool calls, or both.
struct ScriptedReply {
  std::optional<std::string> content;
  std::vector<ScriptedToolCall> toolCalls;
};

struct ScriptRule {
  std::optional<std::string> user;
  std::optional<std::string> tool;
  std::optional<std::string> toolResult;
  ScriptedReply reply;
};

struct ChatScript {
  std::vector<ScriptRule> rules;
};

// Reads a script; the error names the member at fault ("rules[2].reply: ...").
Result<ChatScript> parseChatScript(const json::Value& script);

// The reply to a chat request that was already checked (see validateChatRequest): the first
// matching rule's, else the built-in behaviour's.
ScriptedReply decideReply(const ChatScript* script, const json::Value& request);

// The text of a message's content: a string as it is, the text parts of a list joined.
std::string contentText(const json::Value& message);

// True for a prompt the assistant treats as a how-to question (see the header comment).
bool isHowToQuestion(std::string_view prompt);

}  // namespace ov::sandbox::assistant
