// The proxy's CONNECT line: any bytes give a host and port or an error, never a crash, and a
// target that was accepted reads back the same when written out again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sandbox/core/http_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto target = ov::sandbox::parseConnectLine(line);
  if (!target) {
    if (target.error().text.empty()) std::abort();
    return 0;
  }
  if (target->host.empty() || target->port == 0) std::abort();
  for (char c : target->host) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  const std::string again =
      "CONNECT " + target->host + ":" + std::to_string(target->port) + " HTTP/1.1";
  auto reread = ov::sandbox::parseConnectLine(again);
  if (!reread || reread->host != target->host || reread->port != target->port) std::abort();
  auto authority = ov::sandbox::parseAuthority(line.substr(0, 300));
  (void)authority;
  return 0;
}
