#include "sandbox/core/request_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/json/writer.h"
#include "platform/text/ascii.h"
#include "sandbox/core/service.h"

namespace ov::sandbox {

std::string rfc3339Millis(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::string logLine(const LogEntry& entry) {
  std::string out = "{\"time\":";
  json::writeString(out, rfc3339Millis(entry.time));
  out += ",\"host\":";
  json::writeString(out, entry.host);
  out += ",\"method\":";
  json::writeString(out, entry.method);
  out += ",\"target\":";
  json::writeString(out, entry.target);
  out += ",\"status\":";
  json::writeInteger(out, entry.status);
  out += ",\"ms\":";
  json::writeInteger(out, entry.ms);
  if (!entry.fault.empty()) {
    out += ",\"fault\":";
    json::writeString(out, entry.fault);
  }
  out += '}';
  return out;
}

RequestLog::RequestLog(std::filesystem::path file) : file_(std::move(file)) {
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

RequestLog::~RequestLog() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Names compared without regard to case.
constexpr std::string_view kCredentialParameters[] = {
    "authtoken", "access_token",  "token",    "key",       "api_key", "apikey",
    "code",      "client_secret", "password", "signature", "sig",     "assertion"};

// The name as a service reads it, escapes decoded: "auth%74oken" is the authtoken too.
bool isCredentialParameter(std::string_view name) {
  const std::string decoded = percentDecode(name, true).value_or(std::string(name));
  for (std::string_view known : kCredentialParameters) {
    if (text::equalFoldAscii(decoded, known)) return true;
  }
  return false;
}

}  // namespace

std::string loggedTarget(std::string_view target) {
  const std::size_t query = target.find('?');
  if (query == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, query + 1));
  std::string_view rest = target.substr(query + 1);
  bool first = true;
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && isCredentialParameter(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

void RequestLog::record(LogEntry entry) {
  entry.target = loggedTarget(entry.target);
  std::string line = logLine(entry);
  line.push_back('\n');
  std::lock_guard lock(mutex_);
  // A test that empties the state folder while the sandbox runs still finds the next requests.
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_nlink == 0) {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (fd_ >= 0) {
    // O_APPEND and one write per line: a reader never sees two lines interleaved.
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  kept_.push_back(std::move(entry));
  if (kept_.size() > kKept) kept_.pop_front();
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  kept_.clear();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Opened afresh, empty: a reader that still has the old file open sees no new lines in it.
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

std::vector<LogEntry> RequestLog::latest() const {
  std::lock_guard lock(mutex_);
  return {kept_.rbegin(), kept_.rend()};
}

}  // namespace ov::sandbox
