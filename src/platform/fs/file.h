// Whole-file reading.
#pragma once

#include <cstddef>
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

// "1 MiB", "256 MiB", "1536 KiB", "100 bytes": a size limit as the error texts name it.
std::string describeSize(std::size_t bytes);

}  // namespace ov::fs
