/*
 * Answers chat completion requests for the sandbox from a script or, without one, from built-in
 * rules, and keeps each answered exchange as a numbered JSON file. A request passes the path,
 * method, key and size checks, then JSON parsing and shape checks, all without a lock. Under one
 * mutex the script file is reread if it changed, a reply is decided and wrapped, and the exchange
 * is written to the state directory before the status page's list and total are updated. At
 * start-up the same directory is read back, so numbering and the list carry on from the earlier
 * run.
 */
#include "sandbox/assistant/openai_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/ascii.h"
#include "sandbox/assistant/assistant_common.h"
#include "sandbox/assistant/chat_script.h"

namespace ov::sandbox {
namespace {

using assistant::ScriptedReply;

constexpr std::string_view kHost = "api.openai.com";
constexpr std::string_view kChatPath = "/v1/chat/completions";
// Relative to the state directory. Writing an exchange and loading earlier ones both build their
// paths from this, so a change here leaves existing files out of the numbering.
constexpr std::string_view kConversationsDir = "openai/conversations";
// Far above any conversation of ten turns; a larger body is refused before it is parsed.
constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;
// The status page shows this many of the latest conversations.
constexpr std::size_t kStatusConversations = 50;
// Applies to each text column of a row on its own: model, last user message and reply.
constexpr std::size_t kStatusTextBytes = 300;

constexpr std::string_view kNoKey =
    "You didn't provide an API key. You need to provide your API key in an Authorization header "
    "using Bearer auth (i.e. Authorization: Bearer YOUR_KEY). You can obtain an API key from "
    "https://platform.openai.com/account/api-keys.";
constexpr std::string_view kBadKeyStart = "Incorrect API key provided: ";
constexpr std::string_view kBadKeyEnd =
    ". You can find your API key at https://platform.openai.com/account/api-keys.";
constexpr std::string_view kNotJson =
    "We could not parse the JSON body of your request. (HINT: This likely means you aren't using "
    "your HTTP library correctly. The OpenAI API expects a JSON payload, but what was sent was "
    "not valid JSON.)";
constexpr std::string_view kTooLarge = "The request body is too large.";
constexpr std::string_view kNoStreaming = "ov-sandbox does not stream chat completions.";

// One refusal in OpenAI's error shape.
struct ApiError {
  // Sent as the HTTP status; the JSON body does not repeat it.
  int status = 400;
  std::string message;
  std::string type = "invalid_request_error";
  // Left empty, this and `code` are written as JSON null, so the error object has the same four
  // members in every refusal.
  std::optional<std::string> param;
  std::optional<std::string> code;
};

// Turns a refusal into the HTTP response. If the JSON writer fails, the body falls back to an
// empty object but the status still tells the client that the call was refused.
Response errorResponse(const ApiError& e) {
  json::Object error{{"message", e.message}, {"type", e.type}};
  error.emplace("param", e.param ? json::Value(*e.param) : json::Value());
  error.emplace("code", e.code ? json::Value(*e.code) : json::Value());
  return Response::json(
      e.status,
      json::toString(json::Value(json::Object{{"error", std::move(error)}})).value_or("{}"));
}

// Builds an error from its parts; the defaults suit a plain bad request that points at no
// parameter and has no code.
ApiError refusal(int status, std::string message, std::string type = "invalid_request_error",
                 std::optional<std::string> param = std::nullopt,
                 std::optional<std::string> code = std::nullopt) {
  ApiError e;
  e.status = status;
  e.message = std::move(message);
  e.type = std::move(type);
  e.param = std::move(param);
  e.code = std::move(code);
  return e;
}

// A 400 that names the parameter at fault. `param` is a plain string here, so passing "" puts an
// empty string in the body, not null; the refusal of an oversized body does that.
ApiError invalid(std::string message, std::string param, std::optional<std::string> code) {
  return refusal(400, std::move(message), "invalid_request_error", std::move(param),
                 std::move(code));
}

// The key as OpenAI quotes it back: a few characters of each end at most, never the whole.
std::string maskedKey(std::string_view key) {
  // A short key is starred out whole, since showing seven of its characters would give away too
  // much of it.
  if (key.size() < 16) return std::string(key.size(), '*');
  // Keeps the length: a 20-character key shows 3 characters, 13 stars and 4 characters. The 7 is 3
  // + 4, and the test above keeps the subtraction from wrapping below zero.
  return std::string(key.substr(0, 3)) + std::string(key.size() - 7, '*') +
         std::string(key.substr(key.size() - 4));
}

std::string typeOf(const json::Value& v) {
  return json::typeName(v.type());
}

// Accepts 1 to 64 ASCII letters, digits, underscores or hyphens. The ranges are compared directly,
// so the locale has no say in what counts as a letter.
bool isToolName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// An absent member and a JSON null both count as no content. The items of an array are not looked
// at here.
bool isContent(const json::Value* content) {
  return content != nullptr && (content->isString() || content->isArray());
}

// Checks the `tool_calls` of one assistant message; `where` is its path, such as
// "messages[2].tool_calls", and starts the path in each refusal. When this returns nothing, every
// entry has a string `id`, which checkMessages then reads without testing again.
std::optional<ApiError> checkToolCalls(const json::Value& calls, const std::string& where) {
  if (!calls.isArray()) {
    return invalid("Invalid type for '" + where + "': expected an array, but got " + typeOf(calls) +
                       " instead.",
                   where, "invalid_type");
  }
  for (std::size_t i = 0; i < calls.asArray().size(); ++i) {
    const json::Value& call = calls.asArray()[i];
    const std::string at = where + "[" + std::to_string(i) + "]";
    const json::Value* id = call.find("id");
    const json::Value* fn = call.find("function");
    if (!call.isObject() || id == nullptr || !id->isString() || fn == nullptr || !fn->isObject()) {
      return invalid("Invalid '" + at + "': expected an object with 'id', 'type' and 'function'.",
                     at, "invalid_value");
    }
    const json::Value* name = fn->find("name");
    const json::Value* args = fn->find("arguments");
    // `arguments` has to be a string holding the arguments as text, not a JSON object; the text
    // itself is not parsed here.
    if (name == nullptr || !name->isString() || args == nullptr || !args->isString()) {
      return invalid("Invalid '" + at + ".function': expected 'name' and 'arguments' strings.",
                     at + ".function", "invalid_value");
    }
  }
  return std::nullopt;
}

// The messages of a chat request, checked the way the chat API checks them: roles, contents, and
// the pairing of every tool call with the tool messages that answer it.
std::optional<ApiError> checkMessages(const json::Value& messages) {
  static constexpr std::string_view kRoles[] = {"system",    "developer", "user",
                                                "assistant", "tool",      "function"};
  std::vector<std::string> awaited;  // tool call ids not answered yet
  for (std::size_t i = 0; i < messages.asArray().size(); ++i) {
    const json::Value& m = messages.asArray()[i];
    const std::string at = "messages[" + std::to_string(i) + "]";
    if (!m.isObject()) {
      return invalid(
          "Invalid type for '" + at + "': expected an object, but got " + typeOf(m) + " instead.",
          at, "invalid_type");
    }
    const json::Value* roleValue = m.find("role");
    if (roleValue == nullptr) {
      return invalid("Missing required parameter: '" + at + ".role'.", at + ".role",
                     "missing_required_parameter");
    }
    // A role that is not a string becomes empty, which matches no known role, so it gets the same
    // refusal as an unknown name.
    const std::string role = roleValue->isString() ? roleValue->asString() : std::string();
    if (std::find(std::begin(kRoles), std::end(kRoles), role) == std::end(kRoles)) {
      return invalid("Invalid value: '" + role +
                         "'. Supported values are: 'system', 'assistant', 'user', 'function', "
                         "'tool', and 'developer'.",
                     at + ".role", "invalid_value");
    }
    const json::Value* content = m.find("content");
    // Tool messages are dealt with before the test for unanswered calls, because they are the one
    // kind of message allowed while ids are still awaited.
    if (role == "tool") {
      const json::Value* id = m.find("tool_call_id");
      if (id == nullptr || !id->isString()) {
        return invalid(
            "Missing parameter 'tool_call_id': messages with role 'tool' must have a "
            "'tool_call_id'.",
            at + ".tool_call_id", std::nullopt);
      }
      // Takes one entry off the list per tool message, in any order. Answering the same id twice
      // is refused the second time unless two calls carried that id.
      auto pending = std::find(awaited.begin(), awaited.end(), id->asString());
      if (pending == awaited.end()) {
        return invalid(
            "Invalid parameter: messages with role 'tool' must be a response to a "
            "preceeding message with 'tool_calls'.",
            at + ".role", std::nullopt);
      }
      awaited.erase(pending);
      if (!isContent(content)) {
        return invalid("Invalid type for '" + at +
                           ".content': expected one of a string or "
                           "array of objects.",
                       at + ".content", "invalid_type");
      }
      continue;
    }
    // Any other message has to wait until each call is answered. If an assistant message calls "a"
    // and "b", a tool message answers "a" and a user message follows, the request is refused and
    // "b" is named.
    if (!awaited.empty()) {
      std::string ids;
      for (const auto& id : awaited) ids += (ids.empty() ? "" : ", ") + id;
      return invalid(
          "An assistant message with 'tool_calls' must be followed by tool messages "
          "responding to each 'tool_call_id'. The following tool_call_ids did not "
          "have response messages: " +
              ids,
          "messages.[" + std::to_string(i) + "].role", std::nullopt);
    }
    if (role == "assistant") {
      const json::Value* calls = m.find("tool_calls");
      // Clients may send `tool_calls` as null to mean no calls, so null is treated like an absent
      // member, here and for `function_call`.
      const bool hasCalls = calls != nullptr && !calls->isNull();
      if (hasCalls) {
        // Has to run before the ids are collected: the next line dereferences `id` and reads the
        // calls as an array on the strength of this check.
        if (auto bad = checkToolCalls(*calls, at + ".tool_calls")) return bad;
        for (const auto& call : calls->asArray()) awaited.push_back(call.find("id")->asString());
      }
      const bool hasFunction = m.find("function_call") && !m.find("function_call")->isNull();
      // An assistant message may leave its content out or null, but content of a wrong type, such
      // as a number, is refused even when there are tool calls.
      if (content != nullptr && !content->isNull() && !isContent(content)) {
        return invalid("Invalid type for '" + at +
                           ".content': expected one of a string or "
                           "array of objects.",
                       at + ".content", "invalid_type");
      }
      // With neither tool calls nor a function call, the content is all the message has, so here
      // it must be present.
      if (!hasCalls && !hasFunction && !isContent(content)) {
        return invalid("Invalid value for '" + at + ".content': expected a string, got null.",
                       at + ".content", std::nullopt);
      }
      continue;
    }
    // The remaining roles (system, developer, user and function) must have content. The message
    // names the type received only if the member exists, since an absent one has no type to
    // report.
    if (!isContent(content)) {
      return invalid("Invalid type for '" + at +
                         ".content': expected one of a string or array "
                         "of objects" +
                         (content ? ", but got " + typeOf(*content) + " instead." : "."),
                     at + ".content", "invalid_type");
    }
  }
  // Catches calls left open by the last messages, which no later message in the loop could expose.
  // It names just the first open id, where the check inside the loop lists them all.
  if (!awaited.empty()) {
    return invalid(
        "An assistant message with 'tool_calls' must be followed by tool messages "
        "responding to each 'tool_call_id'. The following tool_call_ids did not have "
        "response messages: " +
            awaited.front(),
        "messages", std::nullopt);
  }
  return std::nullopt;
}

// Checks the tools offered to the model. The caller skips this for absent or null `tools`, so an
// empty array is refused while leaving the member out is fine.
std::optional<ApiError> checkTools(const json::Value& tools) {
  if (!tools.isArray()) {
    return invalid("Invalid type for 'tools': expected an array of objects, but got " +
                       typeOf(tools) + " instead.",
                   "tools", "invalid_type");
  }
  if (tools.asArray().empty()) {
    return invalid(
        "Invalid 'tools': empty array. Expected an array with minimum length 1, but "
        "got an empty array instead.",
        "tools", "empty_array");
  }
  for (std::size_t i = 0; i < tools.asArray().size(); ++i) {
    const json::Value& tool = tools.asArray()[i];
    const std::string at = "tools[" + std::to_string(i) + "]";
    const json::Value* type = tool.find("type");
    if (type == nullptr || !type->isString() || type->asString() != "function") {
      return invalid("Invalid value for '" + at + ".type': expected 'function'.", at + ".type",
                     "invalid_value");
    }
    const json::Value* fn = tool.find("function");
    // A missing `function` gives a null name as well, so both cases end in the one refusal for a
    // missing name.
    const json::Value* name = fn ? fn->find("name") : nullptr;
    if (name == nullptr || !name->isString()) {
      return invalid("Missing required parameter: '" + at + ".function.name'.",
                     at + ".function.name", "missing_required_parameter");
    }
    if (!isToolName(name->asString())) {
      return invalid("Invalid '" + at +
                         ".function.name': string does not match pattern. "
                         "Expected a string that matches the pattern '^[a-zA-Z0-9_-]+$'.",
                     at + ".function.name", "invalid_value");
    }
    const json::Value* parameters = fn->find("parameters");
    // A tool without parameters may omit the member, but an explicit null is refused, because null
    // is not an object.
    if (parameters != nullptr && !parameters->isObject()) {
      return invalid("Invalid type for '" + at +
                         ".function.parameters': expected an object, "
                         "but got " +
                         typeOf(*parameters) + " instead.",
                     at + ".function.parameters", "invalid_type");
    }
  }
  return std::nullopt;
}

// Stops at the first fault, so a client sees one at a time. Once this returns nothing, `model` is
// a non-empty string and `messages` a non-empty array; completion() reads the model without
// another test.
std::optional<ApiError> checkChatRequest(const json::Value& request) {
  // Valid JSON that is not an object, such as a bare number, gets the same answer as text that
  // does not parse.
  if (!request.isObject()) return refusal(400, std::string(kNotJson));
  const json::Value* model = request.find("model");
  if (model == nullptr) return refusal(400, "you must provide a model parameter");
  if (!model->isString() || model->asString().empty()) {
    return invalid("Invalid type for 'model': expected a non-empty string, but got " +
                       typeOf(*model) + " instead.",
                   "model", "invalid_type");
  }
  const json::Value* messages = request.find("messages");
  if (messages == nullptr) {
    return invalid("Missing required parameter: 'messages'.", "messages",
                   "missing_required_parameter");
  }
  if (!messages->isArray()) {
    return invalid("Invalid type for 'messages': expected an array of objects, but got " +
                       typeOf(*messages) + " instead.",
                   "messages", "invalid_type");
  }
  if (messages->asArray().empty()) {
    return invalid(
        "Invalid 'messages': empty array. Expected an array with minimum length 1, "
        "but got an empty array instead.",
        "messages", "empty_array");
  }
  // checkMessages reads its argument as an array straight away, so the type test above has to come
  // first.
  if (auto bad = checkMessages(*messages)) return bad;
  const json::Value* tools = request.find("tools");
  if (tools != nullptr && !tools->isNull()) {
    if (auto bad = checkTools(*tools)) return bad;
  }
  const json::Value* parallel = request.find("parallel_tool_calls");
  if (parallel != nullptr && !parallel->isNull()) {
    if (!parallel->isBool()) {
      return invalid("Invalid type for 'parallel_tool_calls': expected a boolean, but got " +
                         typeOf(*parallel) + " instead.",
                     "parallel_tool_calls", "invalid_type");
    }
    // Whichever boolean it holds, the setting needs tools beside it: even false is refused when
    // `tools` is absent or null.
    if (tools == nullptr || tools->isNull()) {
      return invalid(
          "Invalid value for 'parallel_tool_calls': 'parallel_tool_calls' is only "
          "allowed when 'tools' are specified.",
          "parallel_tool_calls", std::nullopt);
    }
  }
  const json::Value* stream = request.find("stream");
  if (stream != nullptr && stream->isBool() && stream->asBool()) {
    return invalid(std::string(kNoStreaming), "stream", "unsupported_value");
  }
  return std::nullopt;
}

// A rough count of tokens (four bytes each), so "usage" holds plausible figures.
std::int64_t roughTokens(std::size_t bytes) {
  // Adding 3 rounds up: 0 bytes give 0 tokens, 1 to 4 give 1, and 5 give 2.
  return static_cast<std::int64_t>((bytes + 3) / 4);
}

// What the status page shows of one exchange.
struct ConversationSummary {
  // The number as it stands in the file name, with its leading zeros, so a row on the page can be
  // matched to its file.
  std::string number;
  std::string model;
  std::string lastUser;
  std::string reply;
};

// Gives the text of the newest user message, or an empty string if there is none. The shape is
// tested again although handled requests were already checked, because loadConversations also
// passes in requests read back from files.
std::string lastUserMessage(const json::Value& request) {
  const json::Value* messages = request.find("messages");
  if (messages == nullptr || !messages->isArray()) return {};
  const json::Array& list = messages->asArray();
  // The index is tested before it is decremented, so the body sees size - 1 down to 0, and an
  // empty list ends the loop at once without wrapping the unsigned index.
  for (std::size_t i = list.size(); i-- > 0;) {
    const json::Value* role = list[i].find("role");
    if (role && role->isString() && role->asString() == "user") {
      return assistant::contentText(list[i]);
    }
  }
  return {};
}

// Puts a reply on one line from its first choice: the tool calls, then any text, joined by "; ". A
// call to list_bookings with arguments {} reads "tool call list_bookings {}". Anything missing is
// left out, since replies may come from files on disk.
std::string replySummary(const json::Value& reply) {
  const json::Value* choices = reply.find("choices");
  if (choices == nullptr || !choices->isArray() || choices->asArray().empty()) return {};
  const json::Value* message = choices->asArray().front().find("message");
  if (message == nullptr) return {};
  std::string summary;
  if (const json::Value* calls = message->find("tool_calls"); calls && calls->isArray()) {
    for (const auto& call : calls->asArray()) {
      const json::Value* fn = call.find("function");
      const json::Value* name = fn ? fn->find("name") : nullptr;
      const json::Value* args = fn ? fn->find("arguments") : nullptr;
      if (!summary.empty()) summary += "; ";
      summary += "tool call " + (name && name->isString() ? name->asString() : std::string()) +
                 (args && args->isString() ? " " + args->asString() : std::string());
    }
  }
  if (const json::Value* content = message->find("content"); content && content->isString()) {
    if (!summary.empty()) summary += "; ";
    summary += content->asString();
  }
  return summary;
}

// Cut to what the status page shows as it is taken, so the latest conversations cost the page's
// few hundred bytes each, not the megabytes a request may carry.
ConversationSummary summarise(std::string number, const json::Value& request,
                              const json::Value& reply) {
  const json::Value* model = request.find("model");
  return ConversationSummary{std::move(number),
                             model && model->isString()
                                 ? assistant::shortened(model->asString(), kStatusTextBytes)
                                 : std::string(),
                             assistant::shortened(lastUserMessage(request), kStatusTextBytes),
                             assistant::shortened(replySummary(reply), kStatusTextBytes)};
}

// Reads the number out of a name such as "000042.json", giving 42; other names give nothing and
// are ignored by loadConversations. The length test comes first because compare() throws when its
// start lies past the end of the string.
std::optional<unsigned long> fileNumber(const std::string& name) {
  if (name.size() != 11 || name.compare(6, 5, ".json") != 0) return std::nullopt;
  unsigned long n = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(name[i] - '0');
  }
  return n;
}

// Pads to six digits, so 42 becomes "000042" and file names list in number order. Longer numbers
// are returned as they are, and the size test keeps 6 - size from wrapping.
std::string sixDigits(unsigned long n) {
  std::string s = std::to_string(n);
  return s.size() < 6 ? std::string(6 - s.size(), '0') + s : s;
}

// The mutex guards the script, its stamp, the next number, the total and the recent list. The key,
// clock, state pointer and script path are set in the constructor and only read afterwards, so
// they are used without it.
class OpenAiService final : public Service {
 public:
  // Throws on a wrong config or an unreadable script, so such a service does not come into being.
  // An absent or null config is accepted and means no fixed key and no script.
  explicit OpenAiService(const ServiceSetup& setup) : state_(setup.state), clock_(setup.now) {
    const json::Value* config = setup.config;
    if (config != nullptr && !config->isNull() && !config->isObject()) {
      throw std::runtime_error("openai: expected an object");
    }
    apiKey_ = assistant::optionalConfigString(config, "apiKey", "openai");
    if (const json::Value* script = config ? config->find("script") : nullptr;
        script && !script->isNull()) {
      // A string names a script file, which is watched for changes; any other value is an inline
      // script and leaves `scriptFile_` empty.
      if (script->isString()) {
        scriptFile_ = std::filesystem::path(script->asString());
        // The path is resolved once here, because refreshScript later loads it without the config
        // directory.
        if (scriptFile_.is_relative()) scriptFile_ = setup.configDir / scriptFile_;
        // Taken before the file is read: if the file changes in between, the stored stamp is the
        // older one and the next request reads the script again. Taken afterwards, it could hide
        // that change.
        scriptStamp_ = stampOf(scriptFile_);
      }
      script_ = loadScript(*script, setup.configDir);
    }
    loadConversations();
  }

  std::string_view name() const override { return "openai"; }
  std::vector<std::string> hosts() const override { return {std::string(kHost)}; }

  // Turns an exception from anywhere in the handling into a 500 in the usual error shape. The lock
  // in answer() is released as the exception passes through it.
  Response handle(const Request& request) override {
    try {
      return answer(request);
    } catch (const std::exception& e) {
      return errorResponse(refusal(
          500, "The server had an error while processing your request: " + std::string(e.what()),
          "server_error", std::nullopt, std::nullopt));
    }
  }

  // Builds the error body for a given failure status without touching the script, the numbering or
  // the stored conversations. 429 is told apart because its type and code differ from those of the
  // other statuses.
  Response fault(int status) const override {
    if (status == 429) {
      return errorResponse(refusal(429,
                                   "Rate limit reached for requests. Limit: 3, Used: 3, "
                                   "Requested: 1. Please try again in 1s.",
                                   "requests", std::nullopt, "rate_limit_exceeded"));
    }
    if (status >= 500) {
      return errorResponse(refusal(status,
                                   "The server had an error while processing your request. "
                                   "Sorry about that!",
                                   "server_error", std::nullopt, std::nullopt));
    }
    return errorResponse(refusal(status,
                                 "The request was refused (status " + std::to_string(status) + ").",
                                 "invalid_request_error", std::nullopt, std::nullopt));
  }

  // Appends to `html` and keeps what is there. It holds the lock throughout, so a request
  // finishing meanwhile cannot change the list under the loop.
  void writeStatus(std::string& html) const override {
    std::lock_guard lock(mutex_);
    html += "<section id=\"service-openai\">\n<h2>OpenAI chat completions</h2>\n";
    // The total includes files left by earlier runs, so it can be far larger than the number of
    // rows in the table.
    html += "<p>" + std::to_string(total_) + " conversation request(s)" +
            (script_ ? ", answered from a script of " + std::to_string(script_->rules.size()) +
                           " rule(s)"
                     : std::string(", no script: how-to questions walk the knowledge base, the "
                                   "rest is answered back")) +
            ".</p>\n";
    if (!recent_.empty()) {
      html +=
          "<table>\n<tr><th>#</th><th>model</th><th>last user message</th><th>reply</th></tr>\n";
      // New entries are added at the back, so walking in reverse puts the latest conversation on
      // top.
      for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
        // These texts come from clients and scripts, so each is escaped. They were cut to length
        // beforehand, which means a cut cannot fall inside an escape sequence.
        html += "<tr><td>" + htmlEscape(it->number) + "</td><td>" + htmlEscape(it->model) +
                "</td><td>" + htmlEscape(it->lastUser) + "</td><td>" + htmlEscape(it->reply) +
                "</td></tr>\n";
      }
      html += "</table>\n";
    }
    html += "</section>\n";
  }

 private:
  Response answer(const Request& request) {
    if (request.path != kChatPath) {
      return errorResponse(refusal(404, "Invalid URL (" + request.method + " " + request.path + ")",
                                   "invalid_request_error", std::nullopt, std::nullopt));
    }
    if (request.method != "POST") {
      Response r = errorResponse(
          refusal(405, "Invalid method for URL (" + request.method + " " + request.path + ")",
                  "invalid_request_error", std::nullopt, std::nullopt));
      r.headers.emplace_back("Allow", "POST");
      return r;
    }
    // The key is checked before the body is looked at, so a caller without a valid key learns
    // nothing about faults in its request.
    if (auto refused = checkKey(request.header("Authorization"))) return *refused;
    if (request.body.size() > kMaxRequestBytes)
      return errorResponse(invalid(std::string(kTooLarge), "", std::nullopt));
    auto parsed = json::parse(request.body);
    if (!parsed) return errorResponse(refusal(400, std::string(kNotJson)));
    if (auto bad = checkChatRequest(*parsed)) return errorResponse(*bad);

    // Held until the response is built, file write included. Replies are thus decided one at a
    // time, numbers follow the order of the recent list, and the script cannot be swapped while a
    // reply is being chosen from it.
    std::lock_guard lock(mutex_);
    if (auto failed = refreshScript()) return errorResponse(*failed);
    const ScriptedReply decided = assistant::decideReply(script_ ? &*script_ : nullptr, *parsed);
    json::Value reply = completion(*parsed, decided, request.body.size());
    // The number is used up even if the write below fails, which leaves a gap in the sequence but
    // does not give the same number to a later exchange.
    const std::string number = sixDigits(next_++);
    // The reply is copied, not moved, because the summary and the response still need it.
    // loadConversations looks for these same two member names.
    auto record = json::toString(json::Value(json::Object{{"reply", reply}, {"request", *parsed}}));
    if (!record) return errorResponse(refusal(500, record.error().text, "server_error"));
    // Without a state directory nothing is stored; the default result counts as success and the
    // exchange still reaches the status page.
    auto written =
        state_ ? state_->writeFile(std::string(kConversationsDir) + "/" + number + ".json", *record)
               : Result<void>();
    // An exchange that could not be stored is not answered either: the client gets a 500, and
    // neither the list nor the total changes.
    if (!written) {
      return errorResponse(
          refusal(500, "The sandbox could not keep the conversation: " + written.error().text,
                  "server_error"));
    }
    remember(summarise(number, *parsed, reply));
    ++total_;
    return Response::json(200, json::toString(reply).value_or("{}"));
  }

  // Returns the refusal, or nothing when the key will do. Another scheme, a missing header and
  // "Bearer " followed by nothing but spaces all leave the key empty and get the same answer.
  std::optional<Response> checkKey(std::string_view authorization) const {
    std::string_view key;
    // The scheme is matched without regard to case, so "bearer abc" works too; 7 is the length of
    // "Bearer " with its space.
    if (text::startsWithFoldAscii(authorization, "Bearer ")) key = authorization.substr(7);
    while (!key.empty() && key.front() == ' ') key.remove_prefix(1);
    if (key.empty()) {
      return errorResponse(refusal(401, std::string(kNoKey), "invalid_request_error"));
    }
    // With no key configured, any non-empty key is accepted.
    if (!apiKey_.empty() && !assistant::sameSecret(key, apiKey_)) {
      return errorResponse(
          refusal(401, std::string(kBadKeyStart) + maskedKey(key) + std::string(kBadKeyEnd),
                  "invalid_request_error", std::nullopt, "invalid_api_key"));
    }
    return std::nullopt;
  }

  // Wraps the decided reply in the chat completion shape. `content` is written as null when there
  // is no text, while `tool_calls` appears only when there are calls.
  json::Value completion(const json::Value& request, const ScriptedReply& decided,
                         std::size_t requestBytes) const {
    json::Object message{{"role", "assistant"}, {"refusal", json::Value()}};
    message.emplace("content", decided.content ? json::Value(*decided.content) : json::Value());
    std::size_t replyBytes = decided.content ? decided.content->size() : 0;
    if (!decided.toolCalls.empty()) {
      json::Array calls;
      for (const auto& call : decided.toolCalls) {
        // Each call gets a fresh random id, so two calls of the same tool in one reply can be told
        // apart. The client sends the id back as `tool_call_id`, which checkMessages pairs with
        // the call.
        calls.push_back(json::Value(json::Object{
            {"id", "call_" + assistant::randomHex(12)},
            {"type", "function"},
            {"function",
             json::Value(json::Object{{"name", call.name}, {"arguments", call.arguments}})}}));
        replyBytes += call.name.size() + call.arguments.size();
      }
      message.emplace("tool_calls", std::move(calls));
    }
    // Counts the whole request body, JSON syntax and tool schemas included. A body of 400 bytes
    // with a 9-byte reply gives 100 + 3 = 103 tokens in total.
    const std::int64_t promptTokens = roughTokens(requestBytes);
    // An empty reply still counts as one token.
    const std::int64_t completionTokens = std::max<std::int64_t>(1, roughTokens(replyBytes));
    // There is a single choice, and its finish reason depends on the calls alone: a reply with
    // both text and calls ends with "tool_calls", which tells the client to run them.
    json::Object choice{{"index", 0},
                        {"message", std::move(message)},
                        {"logprobs", json::Value()},
                        {"finish_reason", decided.toolCalls.empty() ? "stop" : "tool_calls"}};
    return json::Value(json::Object{
        {"id", "chatcmpl-" + assistant::randomHex(12)},
        {"object", "chat.completion"},
        {"created", nowFrom()},
        {"model", request.find("model")->asString()},
        {"choices", json::Array{json::Value(std::move(choice))}},
        {"usage", json::Value(json::Object{{"prompt_tokens", promptTokens},
                                           {"completion_tokens", completionTokens},
                                           {"total_tokens", promptTokens + completionTokens}})},
        {"system_fingerprint", "ov-sandbox"}});
  }

  std::int64_t nowFrom() const { return assistant::nowFrom(clock_); }

  // Static, as it needs no member: it returns a complete script or throws, so a failed reload
  // leaves `script_` as it was.
  static assistant::ChatScript loadScript(const json::Value& member,
                                          const std::filesystem::path& configDir) {
    const json::Value loaded = assistant::loadInlineOrFile(member, configDir, "openai.script");
    auto parsed = assistant::parseChatScript(loaded);
    if (!parsed) throw std::runtime_error("openai.script: " + parsed.error().text);
    return std::move(*parsed);
  }

  // Which file it is, how long, and when it was last written or replaced; none when it cannot be
  // looked at. The change time and the inode catch what a write time alone misses: a file moved
  // in with its old time kept (cp -p, then mv), or one of the same length rewritten within the
  // clock's tick.
  using FileStamp = std::array<long long, 7>;
  // stat() follows symbolic links, so pointing a link at another script changes the stamp too.
  static std::optional<FileStamp> stampOf(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{static_cast<long long>(st.st_dev),
                     static_cast<long long>(st.st_ino),
                     static_cast<long long>(st.st_size),
                     st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec};
  }

  // A test writes the next script into the same file between its cases: a changed file is read
  // again before the next reply, so the sandbox need not be restarted. A script that no longer
  // reads is reported on every request until it is fixed, rather than answered around.
  std::optional<ApiError> refreshScript() {
    if (scriptFile_.empty()) return std::nullopt;
    const auto stamp = stampOf(scriptFile_);
    // A stamp that could not be taken does not count as unchanged, even if the stored one is empty
    // as well. The load below is then tried, so that a missing file is reported.
    if (stamp && stamp == scriptStamp_) return std::nullopt;
    try {
      // The stamp is stored after the load has succeeded. If loading throws, the old stamp stays,
      // so the next request finds a difference and tries again.
      script_ = loadScript(json::Value(scriptFile_.string()), {});
      scriptStamp_ = stamp;
      return std::nullopt;
    } catch (const std::runtime_error& e) {
      return refusal(500, std::string("ov-sandbox: ") + e.what(), "server_error");
    }
  }

  // The caller holds the mutex, except in the constructor, where no other thread can reach the
  // object yet. Adding a 51st entry drops the oldest.
  void remember(ConversationSummary summary) {
    recent_.push_back(std::move(summary));
    if (recent_.size() > kStatusConversations) recent_.pop_front();
  }

  // Numbering continues after what an earlier run left; the latest files feed the status page.
  void loadConversations() {
    if (state_ == nullptr) return;
    const std::vector<std::string> names = state_->list(kConversationsDir);
    std::vector<std::pair<unsigned long, std::string>> numbered;
    for (const auto& name : names) {
      if (auto n = fileNumber(name)) numbered.emplace_back(*n, name);
    }
    // Sorts by number, so neither the next number nor the choice of latest files depends on the
    // order in which the directory was listed.
    std::sort(numbered.begin(), numbered.end());
    // Counts each numbered file, including those that turn out unreadable below.
    total_ = numbered.size();
    // One past the highest number, not the count: files 1, 2 and 7 lead to 8, so gaps are not
    // filled and no numbered file found here is overwritten.
    if (!numbered.empty()) next_ = numbered.back().first + 1;
    // With 120 files this is 70, so just the last 50 are opened, however many have piled up.
    const std::size_t first =
        numbered.size() > kStatusConversations ? numbered.size() - kStatusConversations : 0;
    for (std::size_t i = first; i < numbered.size(); ++i) {
      auto bytes = state_->readFile(std::string(kConversationsDir) + "/" + numbered[i].second);
      auto parsed =
          bytes ? json::parse(*bytes) : Result<json::Value>(tl::unexpected(bytes.error()));
      // A file that cannot be read or parsed is left off the page without stopping the start-up;
      // its number stays taken.
      if (!parsed) continue;
      const json::Value* request = parsed->find("request");
      const json::Value* reply = parsed->find("reply");
      if (request && reply) remember(summarise(sixDigits(numbered[i].first), *request, *reply));
    }
  }

  // Not owned, so it has to outlive the service; null means that nothing is stored or read back.
  StateDir* state_;
  std::function<std::int64_t()> clock_;
  std::string apiKey_;
  // Empty when none is configured; decideReply is then given a null pointer.
  std::optional<assistant::ChatScript> script_;
  std::filesystem::path scriptFile_;  // empty when the script was given inline
  // Describes the file as it was just before the last successful load. Empty for an inline script,
  // or if the file could not be looked at then.
  std::optional<FileStamp> scriptStamp_;
  // Mutable so that the const writeStatus can lock it.
  mutable std::mutex mutex_;
  unsigned long next_ = 1;
  std::size_t total_ = 0;
  std::deque<ConversationSummary> recent_;
};

}  // namespace

// Errors in the config or script are thrown by the constructor and pass straight through to the
// caller.
std::unique_ptr<Service> makeOpenAiService(const ServiceSetup& setup) {
  return std::make_unique<OpenAiService>(setup);
}

}  // namespace ov::sandbox
