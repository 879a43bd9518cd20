// Google's batch format, both ways: the multipart/mixed request taken apart into the HTTP
// requests embedded in its parts, with bounds on what a client can make it hold, and the
// multipart/mixed answer written part by part in the same order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "sandbox/core/service.h"

namespace ov::sandbox::google {

// The most calls Google takes in one batch request.
inline constexpr std::size_t kMaxBatchCalls = 1000;

struct BatchLimits {
  std::size_t maxCalls = kMaxBatchCalls;
  std::size_t maxPartBytes = 1024 * 1024;  // one part's content: the embedded request whole
  std::size_t maxHeaderLines = 100;        // one embedded request's header lines
};

// One call of a batch.
struct InnerRequest {
  std::string contentId;  // the part's Content-ID, as written; empty when it has none
  std::string method;
  std::string target;  // as written in the request line: a path, or an absolute URL
  Headers headers;
  std::string body;
};

struct BatchReadError {
  bool tooManyCalls = false;  // more parts than the limit allows (the body may be fine)
  std::string text;
};

// The boundary of a "multipart/mixed" Content-Type (quoted or not); empty when the type is
// another one or names no boundary.
std::string mixedBoundary(std::string_view contentType);

// Reads a batch request body. Any bytes may come: a malformed one gives an error, never a crash,
// and the work is linear in its size.
tl::expected<std::vector<InnerRequest>, BatchReadError> readBatchRequest(
    std::string_view contentType, std::string_view body, const BatchLimits& limits = {});

// The Content-ID an answer part carries for the call whose part had `contentId` ("<x>" gives
// "<response-x>"); calls without one are named by their position from 1.
std::string answerContentId(std::string_view contentId, std::size_t position);

// The answer body: one application/http part per answer, in order, each with its Content-ID, an
// embedded status line, the answer's headers, a Content-Length and its body.
std::string writeBatchAnswer(std::string_view boundary,
                             const std::vector<std::pair<std::string, Response>>& answers);

}  // namespace ov::sandbox::google
