// Graph's throttling of one application against one mailbox, as Outlook's service limits set
// it: a number of requests in flight at once, and a number in a window of time. Both answer 429
// with Retry-After and Graph's ApplicationThrottled body. A $batch counts as one request here
// (Graph counts each of its calls against the same limits).
#include <openssl/crypto.h>

#include <string>

#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "sandbox/microsoft/microsoft_internal.h"

namespace ov::sandbox::microsoft::detail {

namespace {

constexpr std::size_t kMaxTrackedMailboxes = 100000;

Response throttled(std::string_view limit, std::int64_t retryAfter) {
  Response r = Response::text(429,
                              "{\"error\":{\"code\":\"ApplicationThrottled\",\"message\":"
                              "\"Application is over its " +
                                  std::string(limit) + " limit.\",\"innerError\":{\"request-id\":" +
                                  jsonString(uuid()) + "}}}",
                              std::string(kGraphType));
  r.headers.emplace_back("Retry-After", std::to_string(retryAfter));
  return r;
}

}  // namespace

Admission MicrosoftService::admit(const Request& request) {
  if (limits_.graphConcurrency <= 0 && limits_.graphRequests <= 0) return {};
  if (!text::equalFoldAscii(request.host, kGraphHost)) return {};
  // The mailbox is the user the path names; a $batch counts under its own name.
  auto segments = pathSegments(request.path);
  if (!segments || segments->size() < 2) return {};
  std::string mailbox;
  if (segments->size() >= 3 && (*segments)[1] == "users") {
    mailbox = lowerAscii((*segments)[2]);
  } else if ((*segments)[1] == "$batch") {
    mailbox = "$batch";
  } else {
    return {};
  }
  // The application is the client the token was issued to; a token from the config is one
  // application of its own.
  std::string_view value = text::trimSpace(request.header("Authorization"));
  if (!text::startsWithFoldAscii(value, "Bearer ")) return {};
  value = text::trimSpace(value.substr(7));
  std::string app;
  {
    std::lock_guard lock(mutex_);
    const auto it = tokenApps_.find(std::string(value));
    if (it != tokenApps_.end()) {
      app = it->second;
    } else {
      bool configured = false;
      for (const auto& t : configTokens_) {
        configured = configured || (t.size() == value.size() &&
                                    CRYPTO_memcmp(t.data(), value.data(), t.size()) == 0);
      }
      // A token Graph does not know is refused by the request itself, not counted.
      if (!configured) return {};
      app = "config";
    }
  }
  const std::string key = app + "\n" + mailbox;
  const std::int64_t at = now();
  std::lock_guard lock(limitsMutex_);
  if (limits_.graphRequests > 0) {
    if (recent_.size() > kMaxTrackedMailboxes) {
      const std::int64_t window = limits_.graphRateWindowSeconds;
      std::erase_if(recent_, [&](const auto& r) {
        return r.second.empty() || r.second.back() <= at - window;
      });
    }
    auto& times = recent_[key];
    while (!times.empty() && times.front() <= at - limits_.graphRateWindowSeconds)
      times.pop_front();
    if (times.size() >= static_cast<std::size_t>(limits_.graphRequests)) {
      Admission a;
      a.refused = throttled("MailboxRequests", times.front() + limits_.graphRateWindowSeconds - at);
      return a;
    }
    times.push_back(at);
  }
  if (limits_.graphConcurrency <= 0) return {};
  int& running = inFlight_[key];
  if (running >= limits_.graphConcurrency) {
    Admission a;
    a.refused = throttled("MailboxConcurrency", 1);
    return a;
  }
  ++running;
  Admission a;
  a.held = std::shared_ptr<void>(nullptr, [this, key](void*) {
    std::lock_guard release(limitsMutex_);
    const auto it = inFlight_.find(key);
    if (it != inFlight_.end() && --it->second <= 0) inFlight_.erase(it);
  });
  return a;
}

}  // namespace ov::sandbox::microsoft::detail
