// The command entry: arguments in, the exact bytes of the run's output back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "services/run_context.h"

namespace ov::cli {

// `args` are the command-line arguments after the program name. Returns what the run prints:
// one plain-text line (two for usage) for a front-end failure, otherwise the operation's
// result line. Never throws.
std::string run(const std::vector<std::string>& args, const services::RunContext& ctx);

// The option of the worker mode, first and followed only by the worker's own options (see
// stream.h).
inline constexpr std::string_view kStreamOption = "--stream";
inline constexpr std::string_view kParallelOption = "--parallel";
// A failure record tells the detail of its failure (see json_result.h); single runs and the
// worker.
inline constexpr std::string_view kErrorDetailOption = "--error-detail";
// The worker sends a throttled request again (services/error_detail.h).
inline constexpr std::string_view kRetryThrottledOption = "--retry-throttled";

// What a run prints when something escaped every other path: still one result line.
inline constexpr std::string_view kInternalFailure =
    "{\"success\":false,\"message\":\"Internal error\"}\n";

// Far above any real command (they are a few KiB), far below what would strain the host.
inline constexpr std::size_t kMaxPayloadBytes = 256 * 1024 * 1024;

// What a run prints for the command text `payload` once it has been read: the decoding, UTF-8
// and dispatch failure lines or the operation's result line. Never throws.
std::string runPayload(std::string_view payload, const services::RunContext& ctx);

// The front end's line for a payload that could not be read, with the reader's description.
std::string payloadReadFailure(std::string_view detail);

}  // namespace ov::cli
