// The dispatch table: the one place where an operation is bound to its service and action.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "services/records.h"
#include "services/run_context.h"

namespace ov::cli {

// What dispatching a command led to.
struct Dispatch {
  enum class Outcome { UnknownService, UnknownAction, Done } outcome;
  std::optional<services::ResultRecord> record;  // set when outcome is Done
};

// Names are compared exactly, byte for byte and with case.
Dispatch dispatch(std::string_view service, std::string_view action, const json::Value& data,
                  const services::RunContext& ctx);

// A service and its actions, as the table lists them.
struct ServiceActions {
  std::string_view service;
  std::vector<std::string_view> actions;
};

// Every service with its actions, in the table's order.
std::vector<ServiceActions> serviceActions();

}  // namespace ov::cli
