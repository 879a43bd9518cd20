// The record of every request the sandbox answered: one JSON line each in requests.jsonl (no
// header, no body: they carry credentials), and the latest ones in memory for the status page.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ov::sandbox {

struct LogEntry {
  std::chrono::system_clock::time_point time;
  std::string host;
  std::string method;
  std::string target;
  int status = 0;  // 0 when no answer was given (a stall)
  std::int64_t ms = 0;
  std::string fault;  // empty when none was injected
};

// RFC 3339 in UTC with milliseconds: 2026-12-15T15:39:48.123Z
std::string rfc3339Millis(std::chrono::system_clock::time_point time);
// A request target as the log keeps it: the value of every query parameter that carries a
// credential (an upload URL's key, a token, a signature) replaced by "***", the rest as sent.
std::string loggedTarget(std::string_view target);
// The entry's line, members in this order: time, host, method, target, status, ms, fault.
std::string logLine(const LogEntry& entry);

class RequestLog {
 public:
  static constexpr std::size_t kKept = 200;

  // Appends to `file` (made when missing). A failed write is not fatal: the request was answered.
  explicit RequestLog(std::filesystem::path file);
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  void record(LogEntry entry);
  // The kept entries, newest first.
  std::vector<LogEntry> latest() const;
  // Forgets every entry and empties the file (a reset).
  void clear();
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  int fd_ = -1;
  mutable std::mutex mutex_;
  std::deque<LogEntry> kept_;
};

}  // namespace ov::sandbox
