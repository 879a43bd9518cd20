// The command entry: arguments in, the exact bytes of the run's output back.
#pragma once

#include <string>
#include <vector>

#include "services/run_context.h"

namespace ov::cli {

// `args` are the command-line arguments after the program name. Returns what the run prints:
// one plain-text line (two for usage) for a front-end failure, otherwise the operation's
// result line. Never throws.
std::string run(const std::vector<std::string>& args, const services::RunContext& ctx);

}  // namespace ov::cli
