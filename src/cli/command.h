// Decoding of the command text into a Command.
#pragma once

#include <string>
#include <string_view>

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::cli {

struct Command {
  std::string Service;
  std::string Action;
  json::Value Data;  // null when the command carries no data
};

// One JSON object or null, surrounded by optional white space. Member names match "service",
// "action" and "data" without regard to case and the last occurrence wins; "service" and
// "action" must be strings or null. The error is the decoder's own description.
Result<Command> decodeCommand(std::string_view payload);

}  // namespace ov::cli
