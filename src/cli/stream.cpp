#include "cli/stream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <optional>

#ifdef _WIN32
#include <io.h>

#include <climits>
#else
#include <poll.h>
#include <unistd.h>

#include <climits>
#endif

#include "cli/json_result.h"
#include "platform/fs/file.h"
#include "platform/http/client.h"
#include "platform/process/interrupt.h"
#include "services/auth/token_cache.h"

namespace ov::cli {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// The line buffer that one long command grew is given back after it, so that a worker's memory
// follows what it holds now, not the longest line it ever saw.
constexpr std::size_t kKeptLineCapacity = 1024 * 1024;
#ifndef _WIN32
// A stop signal cuts a wait for input short at once; should one arrive just before the wait
// begins, it is seen after at most this long.
constexpr int kStopCheckMs = 200;
// Once a stop has come, how long a line still has to go out: enough for a reader that reads,
// short enough that a reader that stopped reading does not hold the worker.
constexpr std::chrono::milliseconds kStopGrace{300};
#endif

constexpr std::string_view kReadingInput = "read standard input: ";

// One line of the input as it arrives in pieces.
class Line {
 public:
  explicit Line(std::size_t limit) : limit_(limit) {}

  // Adds the next piece of the line. Past the limit the line is dropped and the rest of it
  // skipped, so a line of any length costs no more than the limit.
  void add(std::string_view piece) {
    if (!failure_.empty()) return;
    if (piece.size() > limit_ - text_.size()) {
      refuse("line larger than the limit of " + fs::describeSize(limit_));
      return;
    }
    try {
      // A line that outgrows the usual room gets room up to the limit at once, so that growing
      // it never holds an old and a new copy together, nor room past the limit.
      if (text_.size() + piece.size() > std::max(text_.capacity(), kKeptLineCapacity)) {
        try {
          text_.reserve(limit_);
        } catch (const std::bad_alloc&) {
          // Without that much room at once, growing as usual may still fit the line.
        }
      }
      text_.append(piece);
    } catch (const std::bad_alloc&) {
      refuse("out of memory");
    }
  }

  bool empty() const { return text_.empty() && failure_.empty(); }

  // What the line prints: its command's output, or the read error when it could not be held.
  std::string answer(const services::RunContext& ctx) const {
    if (!failure_.empty()) return payloadReadFailure(failure_);
    return runPayload(text_, ctx);
  }

  void clear() {
    failure_.clear();
    text_.clear();
    if (text_.capacity() > kKeptLineCapacity) std::string().swap(text_);
  }

 private:
  void refuse(std::string reason) {
    failure_ = std::string(kReadingInput) + reason;
    std::string().swap(text_);
  }

  std::size_t limit_;
  std::string text_;
  std::string failure_;  // set when the line is refused
};

// Answers one line; false when the worker ends here.
bool answer(const StreamIo& io, const services::RunContext& ctx, const Line& line) {
  if (io.stopRequested()) return false;
  if (!io.write(line.answer(ctx))) return false;
  return !io.stopRequested();
}

std::size_t readStandardInput(char* buffer, std::size_t capacity) {
  for (;;) {
    if (process::interruptSignal() != 0) return 0;
#ifdef _WIN32
    const int n = _read(0, buffer, static_cast<unsigned>(capacity < INT_MAX ? capacity : INT_MAX));
#else
    pollfd input{0, POLLIN, 0};
    const int ready = ::poll(&input, 1, kStopCheckMs);
    if (ready < 0 && errno != EINTR) return 0;
    if (ready <= 0) continue;
    const ssize_t n = ::read(0, buffer, capacity);
#endif
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return 0;
  }
}

#ifndef _WIN32
// A line goes out in pieces no larger than a pipe takes whole, each once poll() says there is
// room, so the worker never sits in a write(2) to a reader that stopped reading (a full pipe
// still open), where a stop signal that came just before it could not end the wait. After a
// stop the line is dropped once the grace has passed: nobody was reading it.
bool writeUnlessStopped(std::string_view bytes) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> stopSeen;
  while (!bytes.empty()) {
    int waitMs = kStopCheckMs;
    if (process::interruptSignal() != 0) {
      const auto now = Clock::now();
      if (!stopSeen) stopSeen = now;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace - (now - *stopSeen));
      if (left.count() <= 0) return false;
      waitMs = std::min<int>(waitMs, static_cast<int>(left.count()));
    }
    pollfd output{1, POLLOUT, 0};
    const int ready = ::poll(&output, 1, waitMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    if ((output.revents & (POLLERR | POLLNVAL)) != 0) return false;
    const ssize_t n = ::write(1, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
#endif

}  // namespace

bool isStreamMode(const std::vector<std::string>& args) {
  return args.size() == 1 && args[0] == kStreamOption;
}

void serveStream(const StreamIo& io, const services::RunContext& ctx) {
  const auto buffer = std::make_unique<char[]>(kReadChunk);
  Line line(io.maxLineBytes);
  for (;;) {
    const std::size_t n = io.read(buffer.get(), kReadChunk);
    if (n == 0) break;
    std::string_view chunk(buffer.get(), n);
    for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos;) {
      line.add(chunk.substr(0, end));
      chunk.remove_prefix(end + 1);
      const bool goOn = answer(io, ctx, line);
      line.clear();
      if (!goOn) return;
    }
    line.add(chunk);
  }
  // A last line without its line feed is a command as well, unless a stop cut the input short.
  if (!line.empty() && !io.stopRequested()) answer(io, ctx, line);
}

services::RunContext workerContext(const services::RunContext& base) {
  services::RunContext ctx = base;
  ctx.connections = std::make_shared<http::ConnectionPool>();
  ctx.tokens = std::make_shared<services::TokenCache>();
  return ctx;
}

void serveStandardStreams(const services::RunContext& base) {
  process::installInterruptHandlers();
  const services::RunContext ctx = workerContext(base);
  StreamIo io;
  io.read = readStandardInput;
#ifdef _WIN32
  io.write = writeStdout;
#else
  io.write = writeUnlessStopped;
#endif
  io.stopRequested = [] { return process::interruptSignal() != 0; };
  serveStream(io, ctx);
}

}  // namespace ov::cli
