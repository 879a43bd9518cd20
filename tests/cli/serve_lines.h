// The worker fed from memory: what the worker tests share to put lines through it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/stream.h"
#include "platform/process/interrupt.h"
#include "services/run_context.h"

namespace ov::testing {

// The answers of a worker whose kept state is `ctx`'s to `lines`: one command at a time, or
// for `parallel` > 0 that many at once (`ctx` made for as many), stopped by an interrupt as the
// shipped worker is. `endOfInputFirst` tells whether the input had ended before the first
// answer was written.
inline std::vector<std::string> serveLines(const services::RunContext& ctx,
                                           const std::vector<std::string>& lines,
                                           std::size_t parallel = 0,
                                           bool* endOfInputFirst = nullptr) {
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  std::size_t offset = 0;
  std::atomic<bool> ended{false};
  std::vector<std::string> answers;
  cli::StreamIo io;
  io.read = [&](char* buffer, std::size_t capacity) {
    const std::size_t n = std::min(capacity, input.size() - offset);
    std::memcpy(buffer, input.data() + offset, n);
    offset += n;
    if (n == 0) ended = true;
    return n;
  };
  io.write = [&](std::string_view bytes) {
    if (answers.empty() && endOfInputFirst) *endOfInputFirst = ended;
    answers.emplace_back(bytes);
    return true;
  };
  if (parallel > 0) {
    io.stopRequested = [] { return process::interruptSignal() != 0; };
    cli::serveStreamParallel(io, ctx, parallel);
  } else {
    cli::serveStream(io, ctx);
  }
  return answers;
}

}  // namespace ov::testing
