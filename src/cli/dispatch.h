// The dispatch table: the one place where an operation is bound to its service and action.
#pragma once

#include <optional>
#include <string_view>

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

}  // namespace ov::cli
