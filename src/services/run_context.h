// The request context of one run: the fixed service addresses, the trust material shared by
// every HTTPS client of the run, the clock, the assistant's settings and the credentials the
// command has learned. The shipped command uses `production()` only; tests point the endpoints
// at local fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http/client.h"
#include "platform/http/trust.h"
#include "services/error_detail.h"
#include "services/secrets.h"

namespace ov::services {

class TokenCache;

struct Endpoints {
  std::string googleTokenUri = "https://oauth2.googleapis.com/token";
  std::string googleApisBase = "https://www.googleapis.com";  // + "/calendar/v3/", "/batch/..."
  std::string gmailBase = "https://gmail.googleapis.com/";
  std::string microsoftLoginBase = "https://login.microsoftonline.com";
  std::string graphBase = "https://graph.microsoft.com/v1.0";
  std::string graphDefaultScope = "https://graph.microsoft.com/.default";
  std::string openAIBase = "https://api.openai.com/v1";
  std::string mcpDefaultEndpoint = "https://127.0.0.1:25000/api/v1/mcp/events";
};

inline constexpr const char* kCalendarScope = "https://www.googleapis.com/auth/calendar";
inline constexpr const char* kGmailSendScope = "https://www.googleapis.com/auth/gmail.send";

// Settings of the assistant alone.
struct AssistantSettings {
  long mcpTimeoutMs = 20000;  // each exchange with the product's MCP endpoint, whole
};

struct RunContext {
  Endpoints endpoints;
  http::TrustSettings trustSettings;
  AssistantSettings assistant;
  // How long a transfer of any client of the run may go without a byte moving either way;
  // tests shorten it.
  long silenceLimitMs = http::kSilenceLimitMs;

  // The options of an ordinary client of this run; a client of narrower means changes them.
  http::ClientOptions httpOptions() const {
    http::ClientOptions options;
    options.silenceLimitMs = silenceLimitMs;
    return withCommandHooks(std::move(options));
  }

  // `options` with what the command asked of every client: its answers logged (for the
  // failure's detail) and throttled requests sent again. A client of a profile of its own (the
  // MCP endpoint's) takes them through here.
  http::ClientOptions withCommandHooks(http::ClientOptions options) const {
    if (answers) {
      options.observe = [log = answers](const Result<http::Response>& outcome) {
        log->record(outcome);
      };
    }
    if (retryThrottled) {
      options.resendAfter = [clock = now, jitter = throttleJitter](const http::Response& answer,
                                                                   int resent) {
        return throttledResendAfter(answer, resent, clock(), jitter());
      };
      options.wait = throttleWait;
    }
    return options;
  }

  // Whether a failure record tells the detail of its failure ("error"); the front end then
  // gives every command an answer log of its own, in `answers`.
  bool errorDetail = false;
  std::shared_ptr<AnswerLog> answers;

  // Whether a request the service throttled is sent again after the wait it asks for (see
  // throttledResendAfter); the wait and the back-off's jitter (0 to 1) are for tests to fix.
  bool retryThrottled = false;
  std::function<bool(long ms)> throttleWait = interruptibleWait;
  std::function<double()> throttleJitter = randomJitter;

  // Seconds since the Unix epoch; tests fix it to make signed assertions reproducible.
  std::function<std::int64_t()> now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  // The credentials of the command, masked in its printed line. The sign-in code adds each one
  // as it learns or makes it. cli::run gives every command a set of its own, which ends with
  // the command.
  std::shared_ptr<Secrets> secrets = std::make_shared<Secrets>();

  // What a worker keeps from one command to the next: its open connections and the access
  // tokens it fetched (each under the identity of its credential). Both are null in a single
  // run, which keeps nothing.
  std::shared_ptr<http::ConnectionPool> connections;
  std::shared_ptr<TokenCache> tokens;

  // Trust material is loaded on first use and then shared by every client of the run, and by
  // every copy of this context (the context of each command is one).
  // Commands of a worker running side by side may ask at the same moment.
  std::shared_ptr<http::TrustStore> trust() const {
    std::call_once(trust_->made,
                   [this] { trust_->store = std::make_shared<http::TrustStore>(trustSettings); });
    return trust_->store;
  }

  // An HTTPS client of the run: its trust material and, in a worker, the connections that
  // earlier commands left open.
  std::shared_ptr<http::Client> httpClient(http::ClientOptions options) const {
    return std::make_shared<http::Client>(trust(), std::move(options), connections);
  }

  // The shipped command's context. Its trust follows SSL_CERT_FILE and SSL_CERT_DIR where the
  // caller set them, as OpenSSL-based programs do; everything else is fixed.
  static RunContext production() {
    RunContext ctx;
    ctx.trustSettings = http::environmentTrust();
    return ctx;
  }

 private:
  struct LoadedTrust {
    std::once_flag made;
    std::shared_ptr<http::TrustStore> store;
  };
  std::shared_ptr<LoadedTrust> trust_ = std::make_shared<LoadedTrust>();
};

}  // namespace ov::services
