#include "sandbox/core/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "platform/text/ascii.h"
#include "platform/text/utf8.h"

namespace ov::sandbox {
namespace {

std::string errnoText(int err) {
  return text::toLowerAscii(std::strerror(err));
}

Result<void> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string_view headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (text::equalFoldAscii(n, name)) return v;
  }
  return {};
}

bool hasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return text::equalFoldAscii(h.first, name); });
}

Response Response::json(int status, std::string body) {
  return text(status, std::move(body), "application/json; charset=UTF-8");
}

Response Response::text(int status, std::string body, std::string contentType) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

StateDir::StateDir(std::filesystem::path root) : root_(std::move(root)) {}

std::filesystem::path StateDir::path(std::string_view relative) const {
  return root_ / std::filesystem::path(relative);
}

namespace {

// Bytes gathered before a write: few system calls for many small pieces, little memory held.
constexpr std::size_t kStateFileBuffer = 256 * 1024;

}  // namespace

StateFile::StateFile(int fd, std::filesystem::path temp, std::filesystem::path target)
    : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}

StateFile::StateFile(StateFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temp_(std::move(other.temp_)),
      target_(std::move(other.target_)),
      buffer_(std::move(other.buffer_)) {}

StateFile& StateFile::operator=(StateFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    temp_ = std::move(other.temp_);
    target_ = std::move(other.target_);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

StateFile::~StateFile() {
  discard();
}

void StateFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
}

Result<void> StateFile::flush() {
  auto written = writeAll(fd_, buffer_);
  buffer_.clear();
  if (!written) return fail("write " + target_.string() + ": " + written.error().text);
  return {};
}

Result<void> StateFile::append(std::string_view bytes) {
  if (fd_ < 0) return fail("write " + target_.string() + ": the file is closed");
  if (buffer_.size() + bytes.size() <= kStateFileBuffer) {
    buffer_.append(bytes);
    return {};
  }
  Result<void> done = flush();
  if (done && bytes.size() >= kStateFileBuffer) {
    if (auto written = writeAll(fd_, bytes); !written) {
      done = fail("write " + target_.string() + ": " + written.error().text);
    }
  } else if (done) {
    buffer_.append(bytes);
  }
  if (!done) discard();
  return done;
}

Result<void> StateFile::commit() {
  if (fd_ < 0) return fail("write " + target_.string() + ": the file is closed");
  if (auto flushed = flush(); !flushed) {
    discard();
    return flushed;
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    return fail("write " + target_.string() + ": " + errnoText(err));
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    return fail("write " + target_.string() + ": " + errnoText(err));
  }
  return {};
}

Result<StateFile> StateDir::createFile(std::string_view relative) const {
  static std::atomic<unsigned long> counter{0};
  const auto target = path(relative);
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return fail("create " + target.parent_path().string() + ": " + ec.message());
  // A short name of its own, so that any name that fits the folder has a temporary name that
  // fits too; the dot keeps it out of every listing.
  auto temp = target.parent_path() / ("." + std::to_string(::getpid()) + "." +
                                      std::to_string(counter.fetch_add(1)) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("write " + target.string() + ": " + errnoText(errno));
  return StateFile(fd, std::move(temp), target);
}

Result<void> StateDir::writeFile(std::string_view relative, std::string_view bytes) const {
  auto file = createFile(relative);
  if (!file) return tl::unexpected(file.error());
  if (auto appended = file->append(bytes); !appended) return appended;
  return file->commit();
}

Result<void> StateDir::appendLine(std::string_view relative, std::string_view line) const {
  const auto target = path(relative);
  std::lock_guard lock(appendMutex_);
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return fail("create " + target.parent_path().string() + ": " + ec.message());
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail("write " + target.string() + ": " + errnoText(errno));
  std::string whole(line);
  whole.push_back('\n');
  auto written = writeAll(fd, whole);
  ::close(fd);
  if (!written) return fail("write " + target.string() + ": " + written.error().text);
  return {};
}

Result<void> StateDir::removeFile(std::string_view relative) const {
  std::error_code ec;
  std::filesystem::remove(path(relative), ec);
  if (ec) return fail("remove " + path(relative).string() + ": " + ec.message());
  return {};
}

std::vector<std::string> StateDir::list(std::string_view relativeDir) const {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(path(relativeDir), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.empty() && name[0] != '.' && it->is_regular_file(ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::string> StateDir::readFile(std::string_view relative) const {
  std::ifstream in(path(relative), std::ios::binary);
  if (!in) return fail("read " + path(relative).string() + ": no such file");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string percentEncode(std::string_view text, std::string_view alsoKept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      (c != '\0' && alsoKept.find(static_cast<char>(c)) != std::string_view::npos);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (plusIsSpace && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string safeName(std::string_view name) {
  // The empty name still needs a file name. A leading dot is escaped too: "." and ".." name
  // folders of their own, and names that start with a dot are the temporary files', which
  // nothing reads back.
  if (name.empty()) return "%";
  if (name.front() == '.') return "%2E" + percentEncode(name.substr(1), "-_.@");
  return percentEncode(name, "-_.@");
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = bytes[i];
    // Names come from clients: a byte that is no UTF-8, or a control character HTML does not
    // allow, shows as U+FFFD, so the page stays valid UTF-8 whatever was sent.
    const std::size_t length = text::utf8SequenceLength(bytes + i, text.size() - i);
    if (length == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      out += "\xEF\xBF\xBD";
      i += length == 0 ? 1 : length;
      continue;
    }
    if (length > 1) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    ++i;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace ov::sandbox

namespace ov::sandbox {

Result<void> readServiceLimits(const json::Value& section, ServiceLimits& limits) {
  if (!section.isObject()) return fail("limits must be an object");
  const std::pair<const char*, int*> members[] = {
      {"graphConcurrency", &limits.graphConcurrency},
      {"graphRequests", &limits.graphRequests},
      {"graphRateWindowSeconds", &limits.graphRateWindowSeconds},
      {"googleCalendarPerMinute", &limits.googleCalendarPerMinute},
  };
  for (const auto& [name, value] : section.asObject()) {
    // clang-14 cannot capture a structured binding.
    const std::string& key = name;
    const auto it = std::find_if(std::begin(members), std::end(members),
                                 [&key](const auto& m) { return key == m.first; });
    if (it == std::end(members)) return fail("limits: unknown member \"" + name + "\"");
    const double d = value.isNumber() ? value.asNumber() : -1;
    if (!(d >= 0 && d <= 1e9) || d != static_cast<double>(static_cast<int>(d))) {
      return fail("limits." + name + " must be a whole number from 0 up (0: no limit)");
    }
    *it->second = static_cast<int>(d);
  }
  if (limits.graphRateWindowSeconds == 0 && limits.graphRequests != 0) {
    return fail("limits.graphRateWindowSeconds must be above 0");
  }
  return {};
}

}  // namespace ov::sandbox
