// Sign-in apart from sending. Each grant (Google's JWT bearer grant, Microsoft's
// client-credentials grant, a token the caller hands over) is a TokenSource; every authorised
// request goes through a BearerClient, which asks its source for a token when it holds none that
// is still valid.
#pragma once

#include <cstdint>
#include <memory>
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
  // The service answered 401 to `token`, the last one this source gave. True when the source
  // has let go of it and the next token() is worth one more try (a token kept from an earlier
  // command may have been revoked since); a freshly fetched token is not tried twice.
  virtual bool refused(const AccessToken&) { return false; }
  // What a token of this source is filed under when it is kept for later commands: a digest of
  // everything that decides what the token may do (see tokenIdentity). None: never kept.
  virtual std::optional<std::string> identity() const { return std::nullopt; }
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

// One source asked by more than one part of a run: Graph's grant gives the first token to the
// sign-in step and, should a kept token be refused, the fresh one to the client that sends.
class SharedTokenSource final : public TokenSource {
 public:
  explicit SharedTokenSource(std::shared_ptr<TokenSource> source) : source_(std::move(source)) {}
  Result<AccessToken> token(std::int64_t now) override { return source_->token(now); }
  bool refused(const AccessToken& token) override { return source_->refused(token); }
  std::optional<std::string> identity() const override { return source_->identity(); }

 private:
  std::shared_ptr<TokenSource> source_;
};

}  // namespace ov::services
