#include "cli/stream.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "cli/command.h"
#include "cli/json_result.h"
#include "platform/fs/file.h"
#include "platform/http/client.h"
#include "platform/process/interrupt.h"
#include "platform/text/ascii.h"
#include "services/auth/token_cache.h"
#include "services/data_keys.h"

namespace ov::cli {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// The line buffer that one long command grew is given back after it, so that a worker's memory
// follows what it holds now, not the longest line it ever saw.
constexpr std::size_t kKeptLineCapacity = 1024 * 1024;
// A stop signal cuts a wait for input short at once; should one arrive just before the wait
// begins, it is seen after at most this long.
constexpr int kStopCheckMs = 200;
// Once a stop has come, how long a line still has to go out: enough for a reader that reads,
// short enough that a reader that stopped reading does not hold the worker.
constexpr std::chrono::milliseconds kStopGrace{300};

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

  // The command text, handed over whole (the line is cleared next).
  std::string takeText() { return std::move(text_); }
  const std::string& failure() const { return failure_; }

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
    pollfd input{0, POLLIN, 0};
    const int ready = ::poll(&input, 1, kStopCheckMs);
    if (ready < 0 && errno != EINTR) return 0;
    if (ready <= 0) continue;
    const ssize_t n = ::read(0, buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return 0;
  }
}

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

// Splits the input into lines and hands each to `onLine`, until the input ends or `onLine`
// says to stop (false).
template <typename OnLine>
void forEachLine(const StreamIo& io, OnLine&& onLine) {
  const auto buffer = std::make_unique<char[]>(kReadChunk);
  Line line(io.maxLineBytes);
  for (;;) {
    const std::size_t n = io.read(buffer.get(), kReadChunk);
    if (n == 0) break;
    std::string_view chunk(buffer.get(), n);
    for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos;) {
      line.add(chunk.substr(0, end));
      chunk.remove_prefix(end + 1);
      const bool goOn = onLine(line);
      line.clear();
      if (!goOn) return;
    }
    line.add(chunk);
  }
  // A last line without its line feed is a command as well, unless a stop cut the input short.
  if (!line.empty() && !io.stopRequested()) onLine(line);
}

// How often a wait of the parallel worker looks for a stop signal.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

// Up to `parallel` commands at once, each on a thread of its own. There is no thread for the
// output: the thread that answers the window's first line writes it, and every answered line
// after it, itself, so an answer costs no wake-up of another thread on its way out. Every command
// read is answered, whatever happens after it was read: the window of unanswered lines is what
// bounds the memory (at most `parallel` commands).
class ParallelWorker {
 public:
  ParallelWorker(const StreamIo& io, const services::RunContext& ctx, std::size_t parallel)
      : io_(io), ctx_(ctx), parallel_(parallel) {}

  ~ParallelWorker() { finish(); }
  ParallelWorker(const ParallelWorker&) = delete;
  ParallelWorker& operator=(const ParallelWorker&) = delete;

  // Starts the threads; false when not even one could be made.
  bool start() {
    try {
      for (std::size_t i = 0; i < parallel_; ++i) {
        std::lock_guard lock(mutex_);
        runners_.emplace_back([this] { runCommands(); });
        ++runnersLeft_;
      }
    } catch (const std::system_error&) {
      if (runners_.empty()) return false;
    }
    return true;
  }

  // Takes the line as the next command, once fewer than `parallel` are unanswered; false when
  // no more should be read (the output is gone, or a stop was asked for).
  bool submit(Line& line) {
    if (io_.stopRequested()) return false;
    Command command;
    command.failure = line.failure();
    if (command.failure.empty()) {
      command.text = line.takeText();
      command.mailbox = graphMailbox(command.text);
    }
    std::unique_lock lock(mutex_);
    // A stop that comes while the window is full leaves the line unread, as one that comes while
    // the worker waits for it does.
    while (window_.size() >= parallel_ && !outputGone_ && !io_.stopRequested()) {
      room_.wait_for(lock, kStopCheck);
    }
    if (outputGone_ || io_.stopRequested()) return false;
    command.number = first_ + window_.size();
    if (!command.mailbox.empty()) mailboxes_[command.mailbox].waiting.push_back(command.number);
    window_.push_back(std::move(command));
    lock.unlock();
    work_.notify_one();
    return !io_.stopRequested();
  }

  // Lets the commands under way finish and their lines be written, then ends the threads.
  void finish() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    work_.notify_all();
    while (runnersLeft_ > 0) {
      runnerEnded_.wait_for(lock, kStopCheck);
      // The signal interrupts a blocking call (open() of a FIFO, a read) only in the thread it
      // landed in; every command under way must see it to end with its failure line.
      if (const int signal = process::interruptSignal()) {
        for (auto& runner : runners_) pthread_kill(runner.native_handle(), signal);
      }
    }
    lock.unlock();
    for (auto& runner : runners_) runner.join();
    runners_.clear();
  }

 private:
  struct Command {
    std::uint64_t number = 0;  // of its line, from 0
    std::string text;
    std::string failure;  // the read error of a line that could not be held
    std::string mailbox;
    bool started = false;
    std::optional<std::string> answer;
  };
  struct Mailbox {
    std::deque<std::uint64_t> waiting;  // numbers of the commands not yet let in, in order
    std::size_t running = 0;
  };

  Command& at(std::uint64_t number) { return window_[static_cast<std::size_t>(number - first_)]; }

  void runCommands() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return nextToStart_ < first_ + window_.size() || closing_; });
      if (nextToStart_ == first_ + window_.size()) {  // closing, nothing left to start
        --runnersLeft_;
        runnerEnded_.notify_all();
        return;
      }
      const std::uint64_t number = nextToStart_++;
      Command& command = at(number);
      std::string text = std::move(command.text);
      const std::string failure = std::move(command.failure);
      const std::string mailbox = command.mailbox;
      if (!mailbox.empty()) enterMailbox(lock, mailbox, number);
      lock.unlock();
      std::string answer = answerOf(text, failure);
      std::string().swap(text);
      lock.lock();
      if (!mailbox.empty()) leaveMailbox(mailbox);
      // The window moves only past written commands, so this one is still in it.
      at(number).answer = std::move(answer);
      // Only the first line of the window can go out; should another thread be writing, it
      // looks at the window's front again before it stops, under the same lock.
      if (number == first_ && !writing_) writeInOrder(lock);
    }
  }

  std::string answerOf(const std::string& text, const std::string& failure) const {
    try {
      if (!failure.empty()) return payloadReadFailure(failure);
      return runPayload(text, ctx_);
    } catch (...) {
      return std::string(kInternalFailure);
    }
  }

  // Waits until the command is the first of its mailbox's waiting ones and fewer than the cap
  // run. A stop lets it go at once: its requests are refused before they are sent.
  void enterMailbox(std::unique_lock<std::mutex>& lock, const std::string& name,
                    std::uint64_t number) {
    Mailbox& mailbox = mailboxes_[name];
    while (!(mailbox.waiting.front() == number && mailbox.running < kMaxCommandsPerMailbox) &&
           process::interruptSignal() == 0) {
      mailboxTurn_.wait_for(lock, kStopCheck);
    }
    std::erase(mailbox.waiting, number);
    ++mailbox.running;
    // The next in line may fit under the cap as well.
    if (!mailbox.waiting.empty()) mailboxTurn_.notify_all();
  }

  void leaveMailbox(const std::string& name) {
    const auto found = mailboxes_.find(name);
    if (!found->second.waiting.empty()) mailboxTurn_.notify_all();
    if (--found->second.running == 0 && found->second.waiting.empty()) mailboxes_.erase(found);
  }

  // Writes the answered lines at the front of the window, in order, until the front is one still
  // under way. A line leaves the window only once written, so that the window bounds what is
  // held; the other threads go on answering meanwhile.
  void writeInOrder(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    // The reader is told of room only while the lock is free, so that it does not wake to
    // wait for the lock at once.
    bool roomMade = false;
    while (!window_.empty() && window_.front().answer) {
      if (!outputGone_) {
        const std::string line = std::move(*window_.front().answer);
        lock.unlock();
        if (std::exchange(roomMade, false)) room_.notify_one();
        const bool written = io_.write(line);
        lock.lock();
        if (!written) outputGone_ = true;
      }
      window_.pop_front();
      ++first_;
      roomMade = true;
    }
    writing_ = false;
    if (roomMade) {
      lock.unlock();
      room_.notify_one();
      lock.lock();
    }
  }

  const StreamIo& io_;
  const services::RunContext& ctx_;
  const std::size_t parallel_;

  std::mutex mutex_;
  // Each wakes only the threads that wait for that change: with many commands under way, one
  // answer must not wake every thread of the worker.
  std::condition_variable room_;         // the window has room for a line, or the output is gone
  std::condition_variable work_;         // a command to start, or the end
  std::condition_variable mailboxTurn_;  // a mailbox's place or turn may have come
  std::condition_variable runnerEnded_;
  std::deque<Command> window_;  // the unanswered or unwritten commands, in input order
  std::uint64_t first_ = 0;     // number of the window's first command
  std::uint64_t nextToStart_ = 0;
  std::unordered_map<std::string, Mailbox> mailboxes_;
  bool closing_ = false;
  bool outputGone_ = false;
  bool writing_ = false;  // a thread is writing the window's front lines
  std::size_t runnersLeft_ = 0;

  std::vector<std::thread> runners_;
};

}  // namespace

std::optional<StreamOptions> streamOptions(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != kStreamOption) return std::nullopt;
  StreamOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kParallelOption && options.parallel == 0 && i + 1 < args.size()) {
      const std::string& count = args[++i];
      std::size_t value = 0;
      for (const char c : count) {
        if (c < '0' || c > '9' || value > kMaxParallel) return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
      }
      if (count.empty() || count.size() > 2 || value < 1 || value > kMaxParallel) {
        return std::nullopt;
      }
      options.parallel = value;
      continue;
    }
    if (args[i] == kErrorDetailOption && !options.errorDetail) {
      options.errorDetail = true;
      continue;
    }
    if (args[i] == kRetryThrottledOption && !options.retryThrottled) {
      options.retryThrottled = true;
      continue;
    }
    return std::nullopt;
  }
  return options;
}

bool isStreamMode(const std::vector<std::string>& args) {
  return streamOptions(args).has_value();
}

std::string graphMailbox(std::string_view payload) {
  auto command = decodeCommand(payload);
  if (!command || command->Service != "msgraph" || !command->Data.isObject()) return {};
  const auto& data = command->Data.asObject();
  const std::string_view key = command->Action == "sendMail" ? "from" : "userID";
  return text::toLowerAscii(services::stringKey(data, key));
}

void serveStream(const StreamIo& io, const services::RunContext& ctx) {
  forEachLine(io, [&](const Line& line) { return answer(io, ctx, line); });
}

void serveStreamParallel(const StreamIo& io, const services::RunContext& ctx,
                         std::size_t parallel) {
  ParallelWorker worker(io, ctx, std::clamp<std::size_t>(parallel, 1, kMaxParallel));
  if (!worker.start()) {
    serveStream(io, ctx);
    return;
  }
  forEachLine(io, [&](Line& line) { return worker.submit(line); });
  worker.finish();
}

services::RunContext workerContext(const services::RunContext& base, std::size_t parallel) {
  services::RunContext ctx = base;
  ctx.connections = std::make_shared<http::ConnectionPool>(parallel);
  ctx.tokens = std::make_shared<services::TokenCache>();
  return ctx;
}

void serveStandardStreams(const services::RunContext& base, const StreamOptions& options) {
  process::installInterruptHandlers();
  services::RunContext ctx = workerContext(base, options.parallel);
  ctx.errorDetail = options.errorDetail;
  ctx.retryThrottled = options.retryThrottled;
  StreamIo io;
  io.read = readStandardInput;
  io.write = writeUnlessStopped;
  io.stopRequested = [] { return process::interruptSignal() != 0; };
  if (options.parallel > 0) {
    serveStreamParallel(io, ctx, options.parallel);
  } else {
    serveStream(io, ctx);
  }
}

}  // namespace ov::cli
