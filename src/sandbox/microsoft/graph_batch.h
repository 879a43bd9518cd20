// Graph's JSON batch as a client posts it to /$batch: the reader that turns the body into the
// calls it carries, with Graph's limits, so that the service and a fuzzer share one parser.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "sandbox/core/service.h"

namespace ov::sandbox::microsoft {

// Graph refuses a batch of more calls than this as a whole.
inline constexpr std::size_t kBatchLimit = 20;
// Graph takes about 4 MB in one request; a batch body beyond this is refused before it is read.
inline constexpr std::size_t kMaxBatchBodyBytes = 4 * 1024 * 1024;
// An id or a url longer than these is no call any client sends.
inline constexpr std::size_t kMaxBatchIdBytes = 256;
inline constexpr std::size_t kMaxBatchUrlBytes = 16 * 1024;

// One call of the batch. `url` is relative to the version root and starts with "/".
struct BatchCall {
  std::string id;
  std::string method;  // upper case
  std::string url;
  Headers headers;
  std::optional<json::Value> body;
};

// Why a batch is refused as a whole: the status and Graph's error code and message.
struct BatchRefusal {
  int status = 400;
  std::string code;
  std::string message;
};

struct BatchRead {
  std::vector<BatchCall> calls;
  std::optional<BatchRefusal> refusal;  // set: the batch is refused and `calls` is empty
};

// Reads a batch body: one JSON object whose "requests" is an array of at most kBatchLimit
// objects, each with a unique non-empty string "id", a "method" Graph knows, a relative string
// "url", an optional "headers" object of strings, an optional "body" (then with a
// Content-Type header) and an optional "dependsOn" array of ids named in the batch. Any bytes
// give either calls or a refusal; nothing else is possible.
BatchRead readBatchRequest(std::string_view body);

}  // namespace ov::sandbox::microsoft
