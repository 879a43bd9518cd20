// The reader of Graph batch bodies a client posts to the sandbox: any bytes give either calls or
// one refusal, never both and never neither. Read calls keep Graph's limits (at most 20, unique
// non-empty ids, a known method, a relative url without control bytes, a Content-Type header
// with every body), and the whole-document reader agrees that the text was JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/json/reader.h"
#include "sandbox/microsoft/graph_batch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ov::sandbox::microsoft;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const BatchRead read = readBatchRequest(body);
  if (read.refusal) {
    if (!read.calls.empty() || read.refusal->message.empty() || read.refusal->code.empty()) {
      std::abort();
    }
    if (read.refusal->status != 400 && read.refusal->status != 413) std::abort();
    return 0;
  }
  if (read.calls.empty() || read.calls.size() > kBatchLimit) std::abort();
  if (!ov::json::parse(body)) std::abort();
  std::set<std::string> ids;
  for (const auto& call : read.calls) {
    if (call.id.empty() || call.id.size() > kMaxBatchIdBytes || !ids.insert(call.id).second) {
      std::abort();
    }
    if (call.method != "GET" && call.method != "POST" && call.method != "PUT" &&
        call.method != "PATCH" && call.method != "DELETE") {
      std::abort();
    }
    if (call.url.empty() || call.url.front() != '/' || call.url.find("://") != std::string::npos) {
      std::abort();
    }
    for (unsigned char c : call.url) {
      if (c <= 0x20 || c == 0x7f) std::abort();
    }
    if (call.body && !ov::sandbox::hasHeader(call.headers, "Content-Type")) std::abort();
  }
  return 0;
}
