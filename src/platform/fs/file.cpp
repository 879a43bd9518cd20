#include "platform/fs/file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>

#include "platform/process/interrupt.h"

namespace ov::fs {
namespace {

constexpr std::size_t kChunk = 65536;

std::string reason(int err) {
  std::string text = std::generic_category().message(err);
  // The system's texts start with a capital ("No such file or directory"); error texts here
  // are lower-case sentences.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// What a regular file says its size is, to size the buffer once; nothing for pipes, devices
// and anything else whose size is only known at its end.
std::size_t expectedSize(const std::string& path, std::size_t maxBytes) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return 0;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return 0;
  return static_cast<std::size_t>(std::min<std::uintmax_t>(size, maxBytes));
}

// A signal that asks the run to end stops a wait in the reading, with the step it stopped.
Result<void> checkInterrupt(const char* step, const std::string& path) {
  if (int signal = process::interruptSignal()) {
    return fail(std::string(step) + " " + path + ": " + process::interruptText(signal));
  }
  return {};
}

// Reads chunks from `next(buffer, capacity) -> Result<size_t>` (0 at the end) until the end or
// one byte past the limit.
template <typename Next>
Result<std::string> readBounded(const std::string& path, std::size_t maxBytes, Next&& next) {
  std::string bytes;
  bytes.reserve(expectedSize(path, maxBytes));
  char buffer[kChunk];
  while (true) {
    // At the limit, one more byte read into the buffer (and not kept) tells whether the file is
    // larger; the string itself never grows past the limit.
    const std::size_t left = maxBytes - bytes.size();
    auto got = next(buffer, left == 0 ? 1 : std::min(left, kChunk));
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) break;
    if (left == 0) {
      return fail("read " + path + ": larger than the limit of " + describeSize(maxBytes));
    }
    bytes.append(buffer, *got);
  }
  return bytes;
}

constexpr int kPollMs = 250;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A FIFO nobody writes to blocks in open() and then in read(). Opened without blocking, the
// wait moves into poll(), which ends at once on a signal (EINTR) and, should the signal come
// just before it, at the next turn of the bounded wait: no moment in which a signal is missed.
// On a FIFO, poll() stays silent until a writer has come, and read() is asked only once it
// speaks, so "no writer yet" is never taken for the end of the file.
Result<std::size_t> readWhenReady(int fd, const std::string& path, char* buffer,
                                  std::size_t capacity) {
  while (true) {
    if (auto ok = checkInterrupt("read", path); !ok) return tl::unexpected(ok.error());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0 && errno != EINTR && errno != EAGAIN) {
      return fail("read " + path + ": " + reason(errno));
    }
    if (ready <= 0) continue;
    const ssize_t got = ::read(fd, buffer, capacity);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR && errno != EAGAIN) return fail("read " + path + ": " + reason(errno));
  }
}

Result<std::string> readWhole(const std::string& path, std::size_t maxBytes) {
  if (auto ok = checkInterrupt("open", path); !ok) return tl::unexpected(ok.error());
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR && !process::interruptSignal());
  if (fd < 0) {
    if (auto ok = checkInterrupt("open", path); !ok) return tl::unexpected(ok.error());
    return fail("open " + path + ": " + reason(errno));
  }
  Descriptor file(fd);
  return readBounded(path, maxBytes, [&](char* buffer, std::size_t capacity) {
    return readWhenReady(file.get(), path, buffer, capacity);
  });
}

}  // namespace

std::string describeSize(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  constexpr std::size_t kMiB = 1024 * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Result<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  if (path.find('\0') != std::string::npos) {
    return fail("open " + path.substr(0, path.find('\0')) + ": invalid argument");
  }
  return readWhole(path, maxBytes);
}

Result<std::optional<std::uint64_t>> regularFileSize(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return fail("open " + path.substr(0, path.find('\0')) + ": invalid argument");
  }
  std::error_code ec;
  // Anything but a regular file is read whole later, by a reader that waits without blocking
  // (a FIFO would hold open() until a writer came, beyond the reach of a stop signal); what
  // cannot even be looked at is opened here for its error.
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return std::optional<std::uint64_t>();
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": " + reason(errno ? errno : ENOENT));
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::optional<std::uint64_t>();
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("read " + path + ": " + reason(ec.value()));
  return std::optional<std::uint64_t>(size);
}

FileRange::FileRange(std::string path, std::ifstream in, std::uint64_t offset, std::uint64_t length)
    : path_(std::move(path)), in_(std::move(in)), at_(offset), end_(offset + length) {}

Result<FileRange> FileRange::open(const std::string& path, std::uint64_t offset,
                                  std::uint64_t length) {
  if (path.find('\0') != std::string::npos) {
    return fail("open " + path.substr(0, path.find('\0')) + ": invalid argument");
  }
  if (length > std::numeric_limits<std::uint64_t>::max() - offset ||
      offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) {
    return fail("read " + path + ": invalid range");
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": " + reason(errno ? errno : ENOENT));
  if (offset > 0) {
    errno = 0;
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return fail("read " + path + ": " + reason(errno ? errno : EIO));
  }
  return FileRange(path, std::move(in), offset, length);
}

Result<std::size_t> FileRange::read(char* buffer, std::size_t capacity) {
  if (at_ == end_ || capacity == 0) return std::size_t{0};
  const std::uint64_t want = std::min<std::uint64_t>(capacity, end_ - at_);
  errno = 0;
  in_.read(buffer, static_cast<std::streamsize>(want));
  const auto got = static_cast<std::size_t>(in_.gcount());
  at_ += got;
  if (got > 0) return got;
  if (in_.eof()) {
    return fail("read " + path_ + ": the file ended at byte " + std::to_string(at_) +
                ", before byte " + std::to_string(end_));
  }
  return fail("read " + path_ + ": " + reason(errno ? errno : EIO));
}

Result<std::string> readStdin(std::size_t maxBytes) {
  static constexpr const char* kName = "standard input";
  std::string bytes;
  char buffer[kChunk];
  while (true) {
    if (auto ok = checkInterrupt("read", kName); !ok) return tl::unexpected(ok.error());
    errno = 0;
    const std::size_t left = maxBytes - bytes.size();
    const std::size_t got = std::fread(buffer, 1, left == 0 ? 1 : std::min(left, kChunk), stdin);
    if (left == 0 && got > 0) {
      return fail(std::string("read ") + kName + ": larger than the limit of " +
                  describeSize(maxBytes));
    }
    bytes.append(buffer, got);
    if (std::feof(stdin)) break;
    if (std::ferror(stdin)) {
      // The handlers do not restart reads: a signal ends a wait on a writer that never finishes.
      if (auto ok = checkInterrupt("read", kName); !ok) return tl::unexpected(ok.error());
      return fail(std::string("read ") + kName + ": " + reason(errno ? errno : EIO));
    }
  }
  return bytes;
}

}  // namespace ov::fs
