// Access tokens kept from one command to the next by a process that serves many of them (the
// worker mode). A token is found again only under the identity it was fetched for, a digest of
// every part of the credential that decides what the token may do, and only while more than a
// minute of its life is left. Held in memory only, never written anywhere.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "services/auth/token_source.h"
#include "services/run_context.h"

namespace ov::services {

// The identity a kept token is filed under: a SHA-256 digest of the credential's parts (the
// endpoint, the account, a digest of its key or secret, the scope, the subject...), each part
// kept apart from the next. None when no digest can be made; the token is then not kept.
std::optional<std::string> tokenIdentity(std::initializer_list<std::string_view> parts);

class TokenCache {
 public:
  // A kept token is handed out again only while it has more than this many seconds left.
  static constexpr std::int64_t kRenewBeforeSeconds = 60;
  // Far more identities than a product uses at once; past it the soonest to expire goes.
  static constexpr std::size_t kMaxTokens = 256;

  // The token kept under `identity` when it is still good at `now`.
  std::optional<AccessToken> find(const std::string& identity, std::int64_t now) const;
  // The same for a caller that fetches the token itself when none is kept: while another
  // caller fetches one for `identity`, waits for its outcome, so commands that run side by side
  // make one token request per identity. Without a token to give, the caller is told to fetch
  // (`claimed` set) and must call release() once it has kept its token or failed.
  std::optional<AccessToken> findOrClaim(const std::string& identity, std::int64_t now,
                                         bool& claimed);
  void release(const std::string& identity);
  // Keeps `token` under `identity`, replacing what was there. A token without an expiry, or one
  // that would not be handed out again anyway, is not kept.
  void keep(const std::string& identity, const AccessToken& token, std::int64_t now);
  // Lets go of the token under `identity` when it is `value` (a later one stays).
  void forget(const std::string& identity, std::string_view value);

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return tokens_.size();
  }

  // Adds every token held, for whichever identity, to `secrets`: an answer to one command may
  // quote a token that another command's credential brought.
  void addTo(Secrets& secrets) const;

 private:
  static bool usable(const AccessToken& token, std::int64_t now);
  std::optional<AccessToken> findLocked(const std::string& identity, std::int64_t now) const;
  void makeRoom(std::int64_t now);

  // Commands of a worker may run side by side.
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_map<std::string, AccessToken> tokens_;
  std::unordered_set<std::string> fetching_;  // identities whose token is being fetched
};

// A grant behind the kept tokens: a token kept under the grant's identity is handed out instead
// of fetching one, and a fetched one is kept for the commands after this one (a grant without an
// identity keeps nothing). Within one command it gives the same token every time until a 401
// makes it let go of a kept one.
class KeptTokenSource final : public TokenSource {
 public:
  KeptTokenSource(std::shared_ptr<TokenCache> cache, std::unique_ptr<TokenSource> grant);
  Result<AccessToken> token(std::int64_t now) override;
  bool refused(const AccessToken& token) override;
  std::optional<std::string> identity() const override { return identity_; }

 private:
  std::shared_ptr<TokenCache> cache_;
  std::optional<std::string> identity_;
  std::unique_ptr<TokenSource> grant_;
  std::optional<AccessToken> given_;  // what the last token() gave
  bool givenWasKept_ = false;         // and whether it came from an earlier command
};

// The grant as this run uses it: a KeptTokenSource in a worker, the grant itself in a single run.
std::unique_ptr<TokenSource> withKeptTokens(const RunContext& ctx,
                                            std::unique_ptr<TokenSource> grant);

}  // namespace ov::services
