// The result records: the one line every operation ends with. Member order, omission rules and
// number forms are read by the product, so each record encodes itself explicitly rather than
// through a generic reflection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::services {

// The record of the Google Calendar operations. "message" is always written; "answer" whenever
// one was set, even when it is {}, [] or null.
struct EventResult {
  bool Success = false;
  std::string Message;
  std::optional<json::Value> Answer;

  bool IsSuccess() const { return Success; }
  const std::string& GetMessage() const { return Message; }
};

// Same members and rules as EventResult, for Microsoft Graph.
struct MSGraphEventResult {
  bool Success = false;
  std::string Message;
  std::optional<json::Value> Answer;
};

// The record of a batch read whose batch answer was read. Empty message and empty map are left out.
struct BatchGetEventResult {
  bool Success = false;
  std::string Message;
  json::Object Answer;
};

struct MSGraphBatchGetEventResult {
  bool Success = false;
  std::string Message;
  json::Object Answer;
};

struct SendResult {
  bool Success = false;
  std::string Message;
};

struct MSGraphMailResult {
  bool Success = false;
  std::string Message;
};

struct OpenAIToolCall {
  std::int64_t Iteration = 0;
  std::string Name;
  std::string Arguments;
  std::string Response;
};

struct MCPToolInfo {
  std::string Name;
  std::string Description;
};

struct OpenAIResult {
  bool Success = false;
  std::string Message;
  std::string Answer;
  std::vector<OpenAIToolCall> ToolTrace;
  std::vector<MCPToolInfo> MCPTools;

  bool IsSuccess() const { return Success; }
  const std::string& GetMessage() const { return Message; }
};

using ResultRecord =
    std::variant<EventResult, MSGraphEventResult, BatchGetEventResult, MSGraphBatchGetEventResult,
                 SendResult, MSGraphMailResult, OpenAIResult>;

// Appends the compact JSON form of a record. Fails only for a value JSON cannot hold (a number
// that is not finite inside an answer).
Result<void> encodeRecord(std::string& out, const ResultRecord& record);

}  // namespace ov::services
