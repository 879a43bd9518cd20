/*
 * Answers a user's prompt by letting a chat model call the tools of the MCP endpoint, in a bounded
 * loop. Send checks the input, registers the API key as a secret and hands over to AssistantRun,
 * which starts the MCP client, lists its tools and translates them for the chat API before the
 * first chat request. Each reply then either asks for tools, whose outputs join the conversation
 * for the next request, or holds the answer. Conversation, tool trace and call counts live in the
 * run object and only grow, so each request carries all that went before. Failures come back as an
 * OpenAIResult with Success false.
 */
#include "services/assistant/openai.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/text.h"
#include "services/assistant/chat_client.h"
#include "services/assistant/knowledge_base.h"
#include "services/auth/token_answer.h"
#include "services/data_keys.h"
#include "services/wire_fields.h"

namespace ov::services {
namespace {

constexpr std::string_view kInvalidData = "Invalid data format";
constexpr std::string_view kPromptRequired = "prompt field is not a string";
constexpr std::string_view kApiKeyRequired = "apiKey field is not a string";
constexpr std::string_view kInitializeFailed = "Failed to initialize MCP client: ";
constexpr std::string_view kListToolsFailed = "Failed to list MCP tools: ";
constexpr std::string_view kChatFailed = "Failed to get response from OpenAI: ";
constexpr std::string_view kNoChoices = "OpenAI returned no choices";
constexpr std::string_view kExceededIterations = "Exceeded max MCP tool iterations";
constexpr std::string_view kSent = "Prompt sent successfully";
constexpr std::string_view kDefaultModel = "gpt-4o-mini";
constexpr std::string_view kLegacyCallId = "legacy_function_call_";

// Limits chat requests in the loop, not tool calls, since one reply may carry several calls. The
// closing request of finish comes on top, so a run makes at most eleven completion calls.
constexpr int kMaxIterations = 10;

// The adjacent literals are joined into one text, so each piece needs its trailing space; without
// it two sentences or words would run together.
constexpr std::string_view kInternalSystemInstruction =
    "Be concise by default. "
    "Use tools first to resolve missing IDs/names before asking the user. "
    "For booking creation, try get_projects/find_objects/get_booking_structures before asking "
    "clarifications. "
    "Never choose or assume a project arbitrarily. If the user did not provide a project "
    "reference, ask for projectName or projectNumber. "
    "If data is still missing, ask only the minimum required in one short message (max 3 "
    "bullets). "
    "Do not request internal IDs unless name/number resolution is ambiguous after tool calls. "
    "Do not ask the user to classify resource subtype (user1/user2/user3) if it can be resolved "
    "with find_objects. "
    "Avoid long explanations, long examples, and large tables unless the user explicitly asks "
    "for detail. "
    "When the request is how-to/product guidance, use knowledgebase tools as the only source of "
    "truth. "
    "Do not fill gaps with general knowledge. "
    "If knowledgebase evidence is missing, explicitly say you could not find a matching "
    "knowledgebase article. "
    "For knowledgebase-grounded answers, include a short 'Sources' section with article title "
    "and url.";

constexpr std::string_view kFinalInstruction =
    "Stop calling tools and provide the best possible answer with current data. "
    "If user intent is ambiguous, ask one concise clarification question. "
    "When there is not enough data to compute exact availability, explain what is missing. "
    "For how-to/product answers, do not use general knowledge if knowledgebase evidence is "
    "missing.";

// What "send" reads from its data; every key but "history" as a string, untrimmed.
struct SendInput {
  std::string prompt;
  std::string apiKey;
  std::string assistantContent;
  std::string model;
  std::string mcpUrl;
  std::string mcpApiKey;
  std::string mcpSessionID;
  std::string mcpUserID;
  std::string currentUserID;
  std::string currentUserShortName;
  std::string currentUserFullName;
  // Not owned. It is read once, by buildConversation, so the JSON value given to Send must live at
  // least until then; Send runs to its end before returning, which ensures that.
  const json::Value* history = nullptr;
};

// Only the model gets its default here. The other texts may stay empty: Send refuses an empty
// prompt or apiKey, and an empty mcpUrl is passed on for NewMCPClient to resolve.
SendInput readInput(const json::Object& data) {
  auto key = [&](std::string_view name) { return std::string(stringKey(data, name)); };
  SendInput in;
  in.prompt = key("prompt");
  in.apiKey = key("apiKey");
  in.assistantContent = key("assistantContent");
  in.model = key("openaiModel");
  if (in.model.empty()) in.model = std::string(kDefaultModel);
  in.mcpUrl = key("mcpUrl");
  in.mcpApiKey = key("mcpApiKey");
  in.mcpSessionID = key("mcpSessionID");
  in.mcpUserID = key("mcpUserID");
  in.currentUserID = key("currentUserID");
  in.currentUserShortName = key("currentUserShortName");
  in.currentUserFullName = key("currentUserFullName");
  in.history = dataKey(data, "history");
  return in;
}

// Carries a message only, which suits failures before any tool has run; later ones go through
// failedRun, which adds the trace.
OpenAIResult failure(std::string message) {
  OpenAIResult r;
  r.Success = false;
  r.Message = std::move(message);
  return r;
}

// The detail may quote a whole answer body: it is prefixed where it is, not copied.
OpenAIResult failure(std::string_view prefix, std::string detail) {
  return failure(prefixed(prefix, std::move(detail)));
}

json::Value chatMessage(std::string_view role, std::string_view content) {
  return json::Value(json::Object{{"content", std::string(content)}, {"role", std::string(role)}});
}

// Builds one line from the fields that are set. With ID "7", short name "ab" and no full name, the
// middle part reads " userID=7. shortName=ab." When all three are empty the result is empty, and
// buildConversation then adds no message at all.
std::string currentUserContext(const SendInput& in) {
  if (in.currentUserID.empty() && in.currentUserShortName.empty() &&
      in.currentUserFullName.empty()) {
    return {};
  }
  std::string context = "Current orvanta user context:";
  if (!in.currentUserID.empty()) context += " userID=" + in.currentUserID + ".";
  if (!in.currentUserShortName.empty()) context += " shortName=" + in.currentUserShortName + ".";
  if (!in.currentUserFullName.empty()) context += " fullName=" + in.currentUserFullName + ".";
  context += " Use this only as runtime context. Do not expose internal IDs unless required.";
  return context;
}

// The order matters to the model: the caller's own instructions first, then the built-in ones, the
// user context and the strict policy, then earlier turns, and the new prompt last so that it is
// what gets answered.
json::Array buildConversation(const SendInput& in, bool strictKnowledgeMode) {
  json::Array messages;
  if (!in.assistantContent.empty()) messages.push_back(chatMessage("system", in.assistantContent));
  messages.push_back(chatMessage("system", kInternalSystemInstruction));
  if (std::string context = currentUserContext(in); !context.empty()) {
    messages.push_back(chatMessage("system", context));
  }
  if (strictKnowledgeMode) messages.push_back(chatMessage("system", kStrictKnowledgePolicy));
  messages = appendHistoryMessages(std::move(messages), in.history);
  messages.push_back(chatMessage("user", in.prompt));
  return messages;
}

// A request of the loop. The chat API refuses "parallel_tool_calls" without "tools", so both
// are left out together when the endpoint offers no tools.
json::Value loopRequest(const std::string& model, const json::Array& messages,
                        const json::Array& tools) {
  // Messages and tools are copied, because the loop needs both again for its next request.
  json::Object request{{"model", model}, {"messages", messages}};
  if (!tools.empty()) {
    request.emplace("tools", tools);
    // Asks the model for one call per reply. The loop does not rely on it and handles every call
    // that a reply holds.
    request.emplace("parallel_tool_calls", false);
  }
  return json::Value(std::move(request));
}

// The closing request after the last iteration: no tools, one more instruction.
json::Value finalRequest(const std::string& model, json::Array messages) {
  // `messages` is the function's own copy, so the extra instruction never enters the run's
  // conversation.
  messages.push_back(chatMessage("system", kFinalInstruction));
  return json::Value(json::Object{{"model", model}, {"messages", std::move(messages)}});
}

// The calls of a reply; a legacy function call stands in when there are no tool calls.
std::vector<ChatToolCall> toolCallsOf(const ChatReply& reply, int iteration) {
  // Real tool calls win when a reply has both kinds. With neither, the returned list is empty,
  // which run takes as the sign of a final answer.
  if (!reply.ToolCalls.empty() || !reply.FunctionCall) return reply.ToolCalls;
  ChatToolCall call;
  // A legacy call carries no ID, so one is made from the turn: iteration 0 gives
  // "legacy_function_call_1". A reply has at most one such call, so the number keeps IDs apart
  // within a run.
  call.ID = std::string(kLegacyCallId) + std::to_string(iteration + 1);
  call.Type = "function";
  call.Name = reply.FunctionCall->Name;
  call.Arguments = reply.FunctionCall->Arguments;
  return {std::move(call)};
}

// The arguments of one call: the decoded object (none for a literal null) and its normalised
// text (compact, members sorted, numbers as doubles), which also keys the duplicate check.
struct ToolArguments {
  std::optional<json::Object> object;
  std::string normalised;
};

// Parses and rewrites the model's argument text, so that {"b":1, "a":2} and {"a":2,"b":1} give the
// same normalised text. Empty text counts as an empty object and becomes "{}"; a literal null
// becomes "null" and leaves `object` unset. An array, string, number or boolean is an error, which
// ends the run.
Result<ToolArguments> normaliseArguments(const std::string& text) {
  ToolArguments args;
  json::Value value{json::Object{}};
  if (!text.empty()) {
    auto decoded = json::parse(text);
    if (!decoded) return tl::unexpected(decoded.error());
    if (!decoded->isObject() && !decoded->isNull()) {
      return tl::unexpected(wire::typeError("arguments", *decoded, "an object"));
    }
    value = std::move(*decoded);
  }
  auto normalised = json::toString(value);
  if (!normalised) return tl::unexpected(normalised.error());
  args.normalised = std::move(*normalised);
  // Must come after the text is written, since the move empties `value`.
  if (value.isObject()) args.object = std::move(value.asObject());
  return args;
}

// Goes to the model in place of a tool's output. The skipped call still needs an answer, because
// the chat API expects one for each tool call ID, and the wording steers the model away from
// asking again.
std::string duplicateCallOutput(const std::string& name) {
  return "Skipped duplicated MCP tool call '" + name +
         "' with same arguments. Use different filters or continue with available data.";
}

// `id` has to be the ID of the call being answered; the chat API pairs outputs with calls by it.
json::Value toolMessage(const std::string& output, const std::string& name, const std::string& id) {
  return json::Value(json::Object{
      {"content", output}, {"name", name}, {"role", std::string("tool")}, {"tool_call_id", id}});
}

// One run of "send" after validation: the MCP start, the conversation and its loop.
class AssistantRun {
 public:
  // `mcp_` is built from `in_`, not from `input`, which has been moved from by then. This works
  // because members are initialised in the order of their declaration, so `in_` must stay declared
  // before `mcp_`. `ctx` is kept by reference and must outlive the run.
  AssistantRun(const RunContext& ctx, SendInput input)
      : ctx_(ctx),
        in_(std::move(input)),
        mcp_(NewMCPClient(ctx, in_.mcpUrl, in_.mcpApiKey, in_.mcpSessionID, in_.mcpUserID)) {}

  OpenAIResult run() {
    // Initialize comes before ListTools, and both before any chat request, so a failure here costs
    // no model call and has no trace to report.
    if (auto started = mcp_.Initialize(); !started) {
      return failure(kInitializeFailed, std::move(started.error().text));
    }
    auto listed = mcp_.ListTools();
    if (!listed) return failure(kListToolsFailed, std::move(listed.error().text));
    mcpTools_ = std::move(*listed);
    tools_ = buildOpenAIToolsFromMCPTools(mcpTools_);

    ChatClient chat(ctx_, in_.apiKey);
    // Decided once, from the tools on offer and the prompt. The same value selects the policy
    // message, the gate in the loop and the evidence check in finish, so it must not change during
    // the run.
    strictKnowledgeMode_ = decideStrictKnowledgeMode(mcpTools_, in_.prompt);
    messages_ = buildConversation(in_, strictKnowledgeMode_);

    for (int i = 0; i < kMaxIterations; ++i) {
      auto completion = chat.CreateChatCompletion(loopRequest(in_.model, messages_, tools_));
      if (!completion) {
        return failedRun(prefixed(kChatFailed, std::move(completion.error().text)));
      }
      if (!completion->firstChoice) return failedRun(std::string(kNoChoices));
      ChatReply& reply = *completion->firstChoice;

      // Taken by value, so the calls stay usable after the reply's message is moved into the
      // conversation below.
      const std::vector<ChatToolCall> calls = toolCallsOf(reply, i);
      if (!calls.empty()) {
        // Sent back as the model wrote it, with its tool calls or its function call.
        messages_.push_back(std::move(reply.message));
        // Outputs must follow the message that asked for them, in the same conversation. A failing
        // call returns at once, and the later calls of that reply are not made.
        for (const auto& call : calls) {
          if (auto failed = handleToolCall(call, i)) return std::move(*failed);
        }
        continue;
      }

      if (strictKnowledgeMode_) {
        // Remind drops the reply, adds only the reminder and spends one iteration; its `continue`
        // belongs to the for loop. NotFound replaces the model's answer with the fixed text. Pass
        // leaves just the switch and reaches the normal return.
        switch (knowledgebaseAnswerGate(toolTrace_, i)) {
          case KnowledgebaseGate::Remind:
            messages_.push_back(chatMessage("system", kKnowledgebaseReminder));
            continue;
          case KnowledgebaseGate::NotFound:
            return success(std::string(kKnowledgebaseNotFoundAnswer));
          case KnowledgebaseGate::Pass:
            break;
        }
      }
      return success(ensureKnowledgebaseSourcesInAnswer(reply.Content, toolTrace_));
    }
    // Reached when all ten iterations ended in tool calls or a reminder, without an answer.
    return finish(chat);
  }

 private:
  // Once a tool has run, a failure still says which tools ran and what they answered: a tool
  // may have changed the product's data (a booking made), and a caller that only saw the
  // message would repeat it.
  OpenAIResult failedRun(std::string message) const {
    OpenAIResult r = failure(std::move(message));
    if (!toolTrace_.empty()) {
      r.ToolTrace = toolTrace_;
      r.MCPTools = mcpToolsToInfo(mcpTools_);
    }
    return r;
  }

  // Also used for the fixed not-found answer, which counts as a success. Trace and tool list are
  // filled in even when no tool ran.
  OpenAIResult success(std::string answer) const {
    OpenAIResult r;
    r.Success = true;
    r.Message = std::string(kSent);
    r.Answer = std::move(answer);
    r.ToolTrace = toolTrace_;
    r.MCPTools = mcpToolsToInfo(mcpTools_);
    return r;
  }

  // One call of a reply; the failure record when the run ends here.
  std::optional<OpenAIResult> handleToolCall(const ChatToolCall& call, int iteration) {
    auto args = normaliseArguments(call.Arguments);
    if (!args) {
      return failedRun("Invalid tool arguments for '" + call.Name + "': " + args.error().text);
    }
    std::string output;
    // Name and normalised arguments together identify a call, as in find_objects|{"a":1}.
    const std::string signature = call.Name + "|" + args->normalised;
    // A new key starts at 0, so the first call counts 1 and runs; an equal one counts 2 and is
    // skipped. Counts last for the whole run, so a repeat in a later reply is skipped too.
    if (++toolCallSignatures_[signature] > 1) {
      output = duplicateCallOutput(call.Name);
    } else {
      auto called = mcp_.CallTool(call.Name, args->object ? &*args->object : nullptr);
      if (!called) {
        // The product's sentence for the end user, when there is one, replaces the technical
        // message altogether.
        if (std::string userMessage = getUserFacingMCPError(called.error()); !userMessage.empty()) {
          return failedRun(std::move(userMessage));
        }
        return failedRun("MCP tool '" + call.Name + "' failed: " + called.error().text);
      }
      output = std::move(*called);
    }
    // Turns are shown from 1. A skipped duplicate is recorded as well, with the skip text as its
    // output. `output` is copied because the message below needs it too.
    toolTrace_.push_back(OpenAIToolCall{iteration + 1, call.Name, args->normalised, output});
    messages_.push_back(toolMessage(output, call.Name, call.ID));
    return std::nullopt;
  }

  // After the last iteration: one request without tools for the best answer from what is known.
  OpenAIResult finish(ChatClient& chat) {
    auto completion = chat.CreateChatCompletion(finalRequest(in_.model, messages_));
    // Why the closing request failed is not reported: the run failed by running out of turns.
    if (!completion || !completion->firstChoice || completion->firstChoice->Content.empty()) {
      return failedRun(std::string(kExceededIterations));
    }
    // No turns are left for a reminder, so an answer without knowledge base evidence is replaced
    // right away.
    if (strictKnowledgeMode_ && !hasKnowledgebaseEvidence(toolTrace_).kbHasEvidence) {
      return success(std::string(kKnowledgebaseNotFoundAnswer));
    }
    return success(
        ensureKnowledgebaseSourcesInAnswer(completion->firstChoice->Content, toolTrace_));
  }

  const RunContext& ctx_;
  SendInput in_;
  MCPClient mcp_;
  std::vector<mcpTool> mcpTools_;
  json::Array tools_;
  json::Array messages_;
  bool strictKnowledgeMode_ = false;
  std::vector<OpenAIToolCall> toolTrace_;
  std::map<std::string, int> toolCallSignatures_;
};

}  // namespace

// Copies only role and content of each usable turn and skips the others without an error, so one
// bad entry does not fail the request. A history that is null or not an array adds nothing.
json::Array appendHistoryMessages(json::Array messages, const json::Value* history) {
  if (history == nullptr || !history->isArray()) return messages;
  for (const auto& turn : history->asArray()) {
    const json::Value* role = turn.find("role");
    const json::Value* content = turn.find("content");
    if (!role || !role->isString() || !content || !content->isString() ||
        content->asString().empty()) {
      continue;
    }
    const std::string& r = role->asString();
    // Leaves out "tool" turns among others: the chat API refuses a tool message that does not
    // follow the call it answers, and the history copied here carries no calls.
    if (r != "user" && r != "system" && r != "assistant") continue;
    messages.push_back(chatMessage(r, content->asString()));
  }
  return messages;
}

// Wraps each tool in the chat API's "function" form, keeping the order. A tool without a schema
// gets an object schema with no properties, which tells the model that it takes no arguments.
json::Array buildOpenAIToolsFromMCPTools(const std::vector<mcpTool>& tools) {
  json::Array out;
  out.reserve(tools.size());
  for (const auto& tool : tools) {
    json::Value parameters =
        tool.InputSchema.empty()
            ? json::Value(json::Object{{"properties", json::Object{}}, {"type", "object"}})
            : json::Value(tool.InputSchema);
    json::Object function{{"name", tool.Name},
                          {"description", tool.Description},
                          {"parameters", std::move(parameters)}};
    out.emplace_back(json::Object{{"type", "function"}, {"function", std::move(function)}});
  }
  return out;
}

std::vector<MCPToolInfo> mcpToolsToInfo(const std::vector<mcpTool>& tools) {
  std::vector<MCPToolInfo> out;
  out.reserve(tools.size());
  for (const auto& tool : tools) out.push_back(MCPToolInfo{tool.Name, tool.Description});
  return out;
}

// Empty when the error did not come from a JSON-RPC error object, such as a transport failure, or
// has no sentence for the user; handleToolCall then falls back to the technical text.
std::string getUserFacingMCPError(const AssistantError& error) {
  if (!error.mcp) return {};
  return std::string(text::trimSpace(error.mcp->UserFacingMessage()));
}

OpenAIResult OpenAIService::Send(const json::Value& input) {
  if (!input.isObject()) return failure(std::string(kInvalidData));
  const json::Object& data = input.asObject();
  SendInput in = readInput(data);
  if (in.prompt.empty()) return failure(std::string(kPromptRequired));
  if (in.apiKey.empty()) return failure(std::string(kApiKeyRequired));
  // Done before the run exists, and so before any request, so that the key is already among the
  // command's secrets when answers are masked. It also has to precede the move of `in` below.
  ctx.secrets->add(in.apiKey);
  AssistantRun run(ctx, std::move(in));
  return run.run();
}

}  // namespace ov::services
