// Sign-in apart from sending. Each grant (Google's JWT bearer grant, Microsoft's
// client-credentials grant, a token the caller hands over) is a TokenSource; every authorised
// request goes through a BearerClient, which asks its source for a token when it holds none that
// is still valid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/result.h"

namespace ov::services {

struct AccessToken {
  std::string value;
  std::string type;                    // as the endpoint names it; the header always says Bearer
  std::optional<std::int64_t> expiry;  // seconds since the epoch; none: valid for the whole run

  bool validAt(std::int64_t now) const { return !value.empty() && (!expiry || *expiry > now); }
};

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A token to use at `now` (seconds since the Unix epoch). The error text is the grant's own.
  virtual Result<AccessToken> token(std::int64_t now) = 0;
};

// A token the caller already holds (a ready Graph token, an API key): used as it is, for the
// whole run, even when it is empty (the service then refuses it with its own answer).
class FixedTokenSource final : public TokenSource {
 public:
  explicit FixedTokenSource(std::string token) : token_(std::move(token)) {}
  Result<AccessToken> token(std::int64_t) override { return AccessToken{token_, "Bearer", {}}; }

 private:
  std::string token_;
};

}  // namespace ov::services
