#include "services/error_detail.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <thread>

#include "platform/json/reader.h"
#include "platform/process/interrupt.h"
#include "platform/text/ascii.h"

namespace ov::services {
namespace {

// An error body worth reading for its code is small; a larger one is not parsed.
constexpr std::size_t kMaxCodeBody = 1024 * 1024;

const json::Value* member(const json::Value& value, std::string_view name) {
  return value.isObject() ? value.find(name) : nullptr;
}

std::string stringOf(const json::Value* value) {
  return value && value->isString() ? value->asString() : std::string();
}

bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The integer a JSON number holds exactly; none for a fraction or one past 2^53.
std::optional<std::int64_t> integerOf(const json::Value* value) {
  if (!value || !value->isNumber()) return std::nullopt;
  const double d = value->asNumber();
  if (!(d >= -9007199254740992.0 && d <= 9007199254740992.0)) return std::nullopt;
  const auto i = static_cast<std::int64_t>(d);
  if (static_cast<double>(i) != d) return std::nullopt;
  return i;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", the one form HTTP dates are sent in today.
std::optional<std::int64_t> httpDate(std::string_view value) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (value.size() != 29 || value[3] != ',' || value.substr(25) != " GMT") return std::nullopt;
  const std::string_view day = value.substr(5, 2), month = value.substr(8, 3),
                         year = value.substr(12, 4), hour = value.substr(17, 2),
                         minute = value.substr(20, 2), second = value.substr(23, 2);
  for (const auto part : {day, year, hour, minute, second}) {
    if (!isDigits(part)) return std::nullopt;
  }
  if (value[4] != ' ' || value[7] != ' ' || value[11] != ' ' || value[16] != ' ' ||
      value[19] != ':' || value[22] != ':') {
    return std::nullopt;
  }
  int monthIndex = -1;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == month) monthIndex = static_cast<int>(i);
  }
  if (monthIndex < 0) return std::nullopt;
  auto number = [](std::string_view s) {
    int n = 0;
    for (const char c : s) n = n * 10 + (c - '0');
    return n;
  };
  const int d = number(day), y = number(year), h = number(hour), mi = number(minute),
            s = number(second);
  if (d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // Days since the epoch of a civil date (proleptic Gregorian calendar).
  const int m = monthIndex + 1;
  const int yy = m <= 2 ? y - 1 : y;
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const int yoe = yy - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + h * 3600 + mi * 60 + s;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isJsonRpcError(std::string_view body) {
  return body.find("\"jsonrpc\"") != std::string_view::npos &&
         body.find("\"error\"") != std::string_view::npos;
}

}  // namespace

std::string providerErrorCode(std::string_view body) {
  if (body.size() > kMaxCodeBody) return {};
  const auto parsed = json::parse(body);
  if (!parsed) return {};
  const json::Value* error = member(*parsed, "error");
  if (!error) return {};
  // The OAuth form of the token endpoints: "error" is the code itself.
  if (error->isString()) return error->asString();
  if (!error->isObject()) return {};
  // JSON-RPC (the MCP endpoint): an integer code.
  if (member(*parsed, "jsonrpc")) {
    const auto code = integerOf(member(*error, "code"));
    return code ? std::to_string(*code) : std::string();
  }
  // Google: the first error's reason, else the status word.
  if (const json::Value* errors = member(*error, "errors"); errors && errors->isArray()) {
    for (const auto& item : errors->asArray()) {
      std::string reason = stringOf(member(item, "reason"));
      if (!reason.empty()) return reason;
    }
  }
  // Graph and OpenAI: a code word ("TooManyRequests", "rate_limit_exceeded").
  if (std::string code = stringOf(member(*error, "code")); !code.empty()) return code;
  if (std::string status = stringOf(member(*error, "status")); !status.empty()) return status;
  return stringOf(member(*error, "type"));
}

std::optional<std::int64_t> retryAfterSeconds(std::string_view value, std::int64_t now) {
  value = trimmed(value);
  if (isDigits(value)) {
    // Far beyond any wait a service asks for; longer counts are held at it.
    constexpr std::int64_t kLongest = 100'000'000;
    std::int64_t seconds = 0;
    for (const char c : value) {
      seconds = std::min(kLongest, seconds * 10 + (c - '0'));
    }
    return seconds;
  }
  const auto at = httpDate(value);
  if (!at) return std::nullopt;
  return *at > now ? *at - now : 0;
}

std::optional<std::string_view> headerValue(const http::Response& response, std::string_view name) {
  for (const auto& header : response.headers) {
    if (text::equalFoldAscii(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

bool isRateLimitReason(std::string_view code) {
  return code == "rateLimitExceeded" || code == "userRateLimitExceeded";
}

std::optional<long> throttledResendAfter(const http::Response& answer, int resent, std::int64_t now,
                                         double jitter) {
  if (resent >= kMaxThrottledResends) return std::nullopt;
  const auto retryAfter = headerValue(answer, "Retry-After");
  const bool throttled =
      answer.status == 429 || (answer.status == 503 && retryAfter) ||
      (answer.status == 403 && isRateLimitReason(providerErrorCode(answer.body)));
  if (!throttled) return std::nullopt;
  if (retryAfter) {
    if (const auto seconds = retryAfterSeconds(*retryAfter, now)) {
      return std::min<std::int64_t>(*seconds, kLongestThrottleWaitMs / 1000) * 1000;
    }
  }
  const long base = 1000L << resent;
  return base + static_cast<long>(static_cast<double>(base) * 0.5 * std::clamp(jitter, 0.0, 1.0));
}

bool interruptibleWait(long ms) {
  constexpr long kStep = 100;
  while (ms > 0) {
    if (process::interruptSignal() != 0) return false;
    const long step = std::min(ms, kStep);
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
    ms -= step;
  }
  return process::interruptSignal() == 0;
}

double randomJitter() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

void AnswerLog::record(const Result<http::Response>& outcome) {
  Failure failure;
  if (!outcome) {
    failure.answerStarted = outcome.error().answerStarted;
  } else {
    const http::Response& response = *outcome;
    const bool failed = !http::isSuccess(response.status) ||
                        (response.status == 200 && isJsonRpcError(response.body));
    if (!failed) return;
    failure.answered = true;
    failure.status = response.status;
    failure.code = providerErrorCode(response.body);
    if (http::isSuccess(response.status) && failure.code.empty()) return;
    if (const auto after = headerValue(response, "Retry-After")) failure.retryAfter = *after;
  }
  std::lock_guard lock(mutex_);
  last_ = std::move(failure);
}

ErrorDetail AnswerLog::detail(std::int64_t now) const {
  std::lock_guard lock(mutex_);
  ErrorDetail detail;
  if (!last_) return detail;
  if (!last_->answered) {
    // A connection that failed before any answer may well work the next time.
    detail.retryable = !last_->answerStarted;
    return detail;
  }
  detail.status = last_->status;
  detail.code = last_->code;
  if (!last_->retryAfter.empty())
    detail.retryAfterSeconds = retryAfterSeconds(last_->retryAfter, now);
  switch (last_->status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      detail.retryable = true;
      break;
    default:
      detail.retryable = isRateLimitReason(last_->code);
  }
  return detail;
}

}  // namespace ov::services
