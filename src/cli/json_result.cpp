#include "cli/json_result.h"

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace ov::cli {

std::string JsonResult(const services::ResultRecord& result) {
  std::string line;
  if (!services::encodeRecord(line, result)) {
    line.assign(kMarshalFailure);
  }
  line.push_back('\n');
  return line;
}

bool writeStdout(std::string_view bytes) {
  // Nothing else writes to stdout, so bypassing stdio keeps the line in one system call.
  std::fflush(stdout);
  while (!bytes.empty()) {
#ifdef _WIN32
    const int n = _write(1, bytes.data(), static_cast<unsigned>(bytes.size()));
#else
    const ssize_t n = ::write(1, bytes.data(), bytes.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace ov::cli
