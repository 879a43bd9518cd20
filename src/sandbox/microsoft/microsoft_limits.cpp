// Graph's throttling of one application against one mailbox, as Outlook's service limits set
// it: a number of requests in flight at once, and a number in a window of time. Both answer 429
// with Retry-After and Graph's ApplicationThrottled body. Graph counts each call of a $batch
// against the mailbox it names; here a batch counts as one request against each mailbox its
// calls name (as if its calls to one mailbox ran one after another), and against none when they
// name no mailbox.
#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "sandbox/microsoft/graph_batch.h"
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

// The lower-case mailbox of a path below the version ("/v1.0/users/ann@example.com/events"), or
// empty when the path names none.
std::string mailboxOf(std::string_view path) {
  auto segments = pathSegments(path);
  if (!segments || segments->size() < 3 || (*segments)[1] != "users") return {};
  return lowerAscii((*segments)[2]);
}

// The mailboxes a request works on, each once: the one its path names, or for a $batch those
// its calls name (a batch Graph refuses as a whole names none).
std::vector<std::string> mailboxesOf(const Request& request) {
  std::vector<std::string> mailboxes;
  auto segments = pathSegments(request.path);
  if (!segments || segments->size() < 2) return mailboxes;
  if (segments->size() == 2 && (*segments)[1] == "$batch") {
    for (const auto& call : readBatchRequest(request.body).calls) {
      auto mailbox = mailboxOf("/v1.0" + call.url.substr(0, call.url.find('?')));
      if (!mailbox.empty() &&
          std::find(mailboxes.begin(), mailboxes.end(), mailbox) == mailboxes.end()) {
        mailboxes.push_back(std::move(mailbox));
      }
    }
  } else if (auto mailbox = mailboxOf(request.path); !mailbox.empty()) {
    mailboxes.push_back(std::move(mailbox));
  }
  return mailboxes;
}

}  // namespace

Admission MicrosoftService::admit(const Request& request) {
  if (limits_.graphConcurrency <= 0 && limits_.graphRequests <= 0) return {};
  if (!text::equalFoldAscii(request.host, kGraphHost)) return {};
  const std::vector<std::string> mailboxes = mailboxesOf(request);
  if (mailboxes.empty()) return {};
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
  std::vector<std::string> keys;
  keys.reserve(mailboxes.size());
  for (const auto& mailbox : mailboxes) keys.push_back(app + "\n" + mailbox);
  const std::int64_t at = now();
  std::lock_guard lock(limitsMutex_);
  // Every limit is checked for every mailbox before any count changes: a refused request counts
  // nowhere.
  if (limits_.graphRequests > 0) {
    const std::int64_t window = limits_.graphRateWindowSeconds;
    if (recent_.size() > kMaxTrackedMailboxes) {
      std::erase_if(recent_, [&](const auto& r) {
        return r.second.empty() || r.second.back() <= at - window;
      });
    }
    for (const auto& key : keys) {
      auto& times = recent_[key];
      while (!times.empty() && times.front() <= at - window) times.pop_front();
      if (times.size() >= static_cast<std::size_t>(limits_.graphRequests)) {
        Admission a;
        a.refused = throttled("MailboxRequests", times.front() + window - at);
        return a;
      }
    }
  }
  if (limits_.graphConcurrency > 0) {
    for (const auto& key : keys) {
      const auto running = inFlight_.find(key);
      if (running != inFlight_.end() && running->second >= limits_.graphConcurrency) {
        Admission a;
        a.refused = throttled("MailboxConcurrency", 1);
        return a;
      }
    }
  }
  if (limits_.graphRequests > 0) {
    for (const auto& key : keys) recent_[key].push_back(at);
  }
  if (limits_.graphConcurrency <= 0) return {};
  for (const auto& key : keys) ++inFlight_[key];
  Admission a;
  a.held = std::shared_ptr<void>(nullptr, [this, keys = std::move(keys)](void*) {
    std::lock_guard release(limitsMutex_);
    for (const auto& key : keys) {
      const auto it = inFlight_.find(key);
      if (it != inFlight_.end() && --it->second <= 0) inFlight_.erase(it);
    }
  });
  return a;
}

}  // namespace ov::sandbox::microsoft::detail
