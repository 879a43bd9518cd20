// The worker mode: many commands through one process. `ov-cli --stream` reads one JSON command
// per line of standard input and writes, for each, exactly what a single run with that command
// prints, in order and at once. Open connections and access tokens are kept from one command to
// the next (in memory only); nothing else is.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run.h"
#include "services/run_context.h"

namespace ov::cli {

// How a worker serves its commands, from the options after --stream.
struct StreamOptions {
  // Up to this many commands at once (1 to kMaxParallel); 0 serves one command at a time
  // without reading ahead, the worker without options.
  std::size_t parallel = 0;
  // A failure record tells the detail of its failure, as with a single run's --error-detail.
  bool errorDetail = false;
  // A request the service throttled is sent again after the wait it asks for.
  bool retryThrottled = false;
};

inline constexpr std::size_t kMaxParallel = 64;
// Graph serves at most this many requests at once for one application and mailbox; the
// commands for a mailbox beyond it wait in the worker, in the order of their lines.
inline constexpr std::size_t kMaxCommandsPerMailbox = 4;

// The worker's options when the arguments ask for the worker mode: --stream first, then
// nothing, or `--parallel N`. Anything else is no worker (the run prints the usage text).
std::optional<StreamOptions> streamOptions(const std::vector<std::string>& args);

// Whether the arguments ask for the worker mode (streamOptions gives some).
bool isStreamMode(const std::vector<std::string>& args);

// The mailbox a command works on when it is one of Graph's (the "userID" of the event actions,
// the "from" of sendMail), in lower case; empty for every other command or when the command
// names none.
std::string graphMailbox(std::string_view payload);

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

// The same with up to `parallel` commands at once (`ctx` from a workerContext made for as many).
// Lines are read ahead while fewer than `parallel` commands are unanswered; each answer is
// written in the order of the lines as soon as it and every one before it are done. At the end
// of the input, and after a stop, the commands under way are finished and written before it
// returns (a stop signal makes their transfers end with its failure).
void serveStreamParallel(const StreamIo& io, const services::RunContext& ctx, std::size_t parallel);

// `ctx` with a worker's own (empty) store of connections and tokens to keep between commands;
// for `parallel` > 0, one that commands running side by side share.
services::RunContext workerContext(const services::RunContext& ctx, std::size_t parallel = 0);

// The worker on standard input and output, in a workerContext of `ctx`; ends at the end of
// input, or after the commands in flight when a stop signal comes.
void serveStandardStreams(const services::RunContext& ctx, const StreamOptions& options = {});

}  // namespace ov::cli
