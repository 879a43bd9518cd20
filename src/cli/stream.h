// The worker mode: many commands through one process. `ov-cli --stream` reads one JSON command
// per line of standard input and writes, for each, exactly what a single run with that command
// prints, in order and at once. Open connections and access tokens are kept from one command to
// the next (in memory only); nothing else is.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run.h"
#include "services/run_context.h"

namespace ov::cli {

// Whether the arguments ask for the worker mode: the option and nothing after it.
bool isStreamMode(const std::vector<std::string>& args);

// Where a worker reads its commands and writes their lines.
struct StreamIo {
  // Fills at most `capacity` bytes of `buffer` and says how many; 0 at the end of the input (or
  // when it cannot be read any more, or a stop was asked for while waiting).
  std::function<std::size_t(char* buffer, std::size_t capacity)> read;
  // Writes the bytes whole, at once; false when nobody takes them any more.
  std::function<bool(std::string_view bytes)> write;
  // Asked before each command and after it: true ends the worker there.
  std::function<bool()> stopRequested = [] { return false; };
  // A longer line is refused with the front end's read error, without being held whole.
  std::size_t maxLineBytes = kMaxPayloadBytes;
};

// Serves the commands of `io`, one per line, until the input ends, output fails or a stop is
// asked for. Every line gets exactly one answer, written before the next line is waited for; a
// last line without its line feed counts too. `ctx` carries what is kept between commands.
void serveStream(const StreamIo& io, const services::RunContext& ctx);

// `ctx` with a worker's own (empty) store of connections and tokens to keep between commands.
services::RunContext workerContext(const services::RunContext& ctx);

// The worker on standard input and output, in a workerContext of `ctx`; ends at the end of
// input, or after the command in flight when a stop signal comes.
void serveStandardStreams(const services::RunContext& ctx);

}  // namespace ov::cli
