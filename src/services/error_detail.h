// What a product can act on when a command failed, without reading its message: the status of
// the answer that failed it, the service's own error code, how long the service asked to wait
// and whether the same command may succeed unchanged later. Collected from the answers of one
// command as they arrive; printed only on request (the front end's --error-detail).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.h"
#include "platform/result.h"

namespace ov::services {

struct ErrorDetail {
  std::optional<long> status;  // none when no answer came
  std::string code;            // empty when the answer named none
  std::optional<std::int64_t> retryAfterSeconds;
  bool retryable = false;
};

// The service's own error code in an error answer's body: Google's reason (or its status
// word), Graph's and the identity platform's code, OpenAI's code (or its type), a JSON-RPC
// error's code. Empty when the body is no JSON object or names none.
std::string providerErrorCode(std::string_view body);

// Retry-After's wait in seconds: a count of seconds, or an HTTP date (`now` in seconds since the
// epoch; a date past is 0). None for a value of neither form.
std::optional<std::int64_t> retryAfterSeconds(std::string_view value, std::int64_t now);

// The first value of the header `name` (case-insensitive); none when absent.
std::optional<std::string_view> headerValue(const http::Response& response, std::string_view name);

// Google's reasons of a rate limit, which it answers with 403 and which pass with time.
bool isRateLimitReason(std::string_view code);

// Whether a throttled answer is sent again, and after how many milliseconds: 429, 503 with
// Retry-After, and Google's 403 of a rate-limit reason are, at most kMaxThrottledResends times.
// The wait is what Retry-After asks for (seconds or a date; at most kLongestThrottleWait), or
// without it an exponential back-off from 1 s, stretched by up to half by `jitter` (0 to 1).
inline constexpr int kMaxThrottledResends = 3;
inline constexpr long kLongestThrottleWaitMs = 60'000;
std::optional<long> throttledResendAfter(const http::Response& answer, int resent, std::int64_t now,
                                         double jitter);
// Sleeps `ms`, looking for a stop signal every 100 ms; false when one came.
bool interruptibleWait(long ms);
// A uniform draw from [0, 1).
double randomJitter();

// The answers and transport failures of one command, in the order they came. Its transfers may
// run on another thread than the command, so it guards itself.
class AnswerLog {
 public:
  void record(const Result<http::Response>& outcome);

  // The detail of the failure that ended the command: its last answer that was no success (an
  // error status, or a JSON-RPC error in a success), or its last transport failure when that came
  // later. `now` resolves a Retry-After date. Nothing failed on the wire: only "retryable" false.
  ErrorDetail detail(std::int64_t now) const;

 private:
  struct Failure {
    bool answered = false;
    long status = 0;
    std::string code;
    std::string retryAfter;  // the header's value as sent
    bool answerStarted = false;
  };
  mutable std::mutex mutex_;
  std::optional<Failure> last_;
};

}  // namespace ov::services
