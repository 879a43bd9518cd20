// Whole-file reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ov::fs {

// The whole file as raw bytes, at most `maxBytes` of them: a longer file (or an endless one such
// as /dev/zero or a pipe that never closes its end) is an error once the limit is passed, so no
// input can make the run grow without bound. Pipes and other unsized files are read as they
// come. The error names the operation, the path and the reason ("open /x: no such file or
// directory", "read /d: is a directory", "read /dev/zero: larger than the limit of 1 MiB").
// A FIFO that nobody writes to is waited for until SIGTERM, SIGINT or SIGHUP arrives (see
// platform/process/interrupt.h); the read then fails with "open /f: interrupted by SIGTERM" or
// "read /f: ...", and a signal recorded before the call fails it at once.
Result<std::string> readFile(const std::string& path, std::size_t maxBytes);

// What a path names, found before it is read: the size of a regular file that opens for reading;
// no size for anything else (a pipe, a device, a folder), whose bytes only reading tells and
// which is not opened here (readFile opens it without waiting for a writer). An error, worded
// as readFile's ("open /x: no such file or directory"), when a file does not open or the path
// names nothing.
Result<std::optional<std::uint64_t>> regularFileSize(const std::string& path);

// `length` bytes of a file from `offset` on, given a step at a time, so that a file far larger
// than any step is sent without ever being held whole.
class FileRange {
 public:
  static Result<FileRange> open(const std::string& path, std::uint64_t offset,
                                std::uint64_t length);

  // Copies up to `capacity` next bytes of the range into `buffer`; 0 once the range is complete.
  // A file that now ends before the range does is an error ("read /x: the file ended at byte 10,
  // before byte 4096"): it changed since it was measured.
  Result<std::size_t> read(char* buffer, std::size_t capacity);

 private:
  FileRange(std::string path, std::ifstream in, std::uint64_t offset, std::uint64_t length);

  std::string path_;
  std::ifstream in_;
  std::uint64_t at_;   // the file position of the next byte
  std::uint64_t end_;  // one past the range's last byte
};

// All of standard input as raw bytes, up to its end, with the same limit as readFile; errors
// name it "standard input" ("read standard input: larger than the limit of 256 MiB").
Result<std::string> readStdin(std::size_t maxBytes);

// "1 MiB", "256 MiB", "1536 KiB", "100 bytes": a size limit as the error texts name it.
std::string describeSize(std::size_t bytes);

}  // namespace ov::fs
