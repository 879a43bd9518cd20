#include "services/auth/token_cache.h"

#include <algorithm>
#include <utility>

#include "platform/crypto/digest.h"

namespace ov::services {

std::optional<std::string> tokenIdentity(std::initializer_list<std::string_view> parts) {
  auto digest = crypto::sha256OfParts(parts);
  if (!digest) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(digest->data()), digest->size());
}

bool TokenCache::usable(const AccessToken& token, std::int64_t now) {
  return !token.value.empty() && token.expiry && *token.expiry - kRenewBeforeSeconds > now;
}

std::optional<AccessToken> TokenCache::find(const std::string& identity, std::int64_t now) const {
  std::lock_guard lock(mutex_);
  return findLocked(identity, now);
}

std::optional<AccessToken> TokenCache::findOrClaim(const std::string& identity, std::int64_t now,
                                                   bool& claimed) {
  std::unique_lock lock(mutex_);
  claimed = false;
  for (;;) {
    if (auto kept = findLocked(identity, now)) return kept;
    if (fetching_.insert(identity).second) {
      claimed = true;
      return std::nullopt;
    }
    // The fetch under way either keeps a token (found above) or fails; then the next one in
    // line tries its own.
    released_.wait(lock);
  }
}

void TokenCache::release(const std::string& identity) {
  {
    std::lock_guard lock(mutex_);
    fetching_.erase(identity);
  }
  released_.notify_all();
}

std::optional<AccessToken> TokenCache::findLocked(const std::string& identity,
                                                  std::int64_t now) const {
  const auto at = tokens_.find(identity);
  if (at == tokens_.end() || !usable(at->second, now)) return std::nullopt;
  return at->second;
}

void TokenCache::keep(const std::string& identity, const AccessToken& token, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (!usable(token, now)) {
    tokens_.erase(identity);
    return;
  }
  if (const auto at = tokens_.find(identity); at != tokens_.end()) {
    at->second = token;
    return;
  }
  makeRoom(now);
  tokens_.emplace(identity, token);
}

void TokenCache::forget(const std::string& identity, std::string_view value) {
  std::lock_guard lock(mutex_);
  const auto at = tokens_.find(identity);
  if (at != tokens_.end() && at->second.value == value) tokens_.erase(at);
}

void TokenCache::addTo(Secrets& secrets) const {
  std::lock_guard lock(mutex_);
  for (const auto& [identity, token] : tokens_) secrets.add(token.value);
}

void TokenCache::makeRoom(std::int64_t now) {
  if (tokens_.size() < kMaxTokens) return;
  std::erase_if(tokens_, [now](const auto& entry) { return !usable(entry.second, now); });
  if (tokens_.size() < kMaxTokens) return;
  // Every kept token has an expiry (keep() takes no other).
  const auto soonest = std::min_element(
      tokens_.begin(), tokens_.end(),
      [](const auto& a, const auto& b) { return *a.second.expiry < *b.second.expiry; });
  tokens_.erase(soonest);
}

KeptTokenSource::KeptTokenSource(std::shared_ptr<TokenCache> cache,
                                 std::unique_ptr<TokenSource> grant)
    : cache_(std::move(cache)), identity_(grant->identity()), grant_(std::move(grant)) {}

Result<AccessToken> KeptTokenSource::token(std::int64_t now) {
  if (given_ && given_->validAt(now)) return *given_;
  if (!identity_) {
    auto fetched = grant_->token(now);
    if (!fetched) return fetched;
    given_ = *fetched;
    givenWasKept_ = false;
    return fetched;
  }
  bool claimed = false;
  if (auto kept = cache_->findOrClaim(*identity_, now, claimed)) {
    given_ = std::move(kept);
    givenWasKept_ = true;
    return *given_;
  }
  // Whatever the fetch ends in, the next command waiting for this identity goes on.
  struct Release {
    TokenCache& cache;
    const std::string& identity;
    ~Release() { cache.release(identity); }
  } release{*cache_, *identity_};
  auto fetched = grant_->token(now);
  if (!fetched) return fetched;
  cache_->keep(*identity_, *fetched, now);
  given_ = *fetched;
  givenWasKept_ = false;
  return fetched;
}

bool KeptTokenSource::refused(const AccessToken& token) {
  if (!given_ || given_->value != token.value) return false;
  // A refused token is not handed to a later command, fresh or not; only a kept one is worth
  // another try now (it may have been revoked since it was fetched).
  if (identity_) cache_->forget(*identity_, token.value);
  if (!givenWasKept_) return false;
  given_.reset();
  givenWasKept_ = false;
  return true;
}

std::unique_ptr<TokenSource> withKeptTokens(const RunContext& ctx,
                                            std::unique_ptr<TokenSource> grant) {
  if (!ctx.tokens) return grant;
  return std::make_unique<KeptTokenSource>(ctx.tokens, std::move(grant));
}

}  // namespace ov::services
