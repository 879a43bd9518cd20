// Tokens kept between the commands of a worker: found again only under their own identity and
// with more than a minute left, bounded in number, and let go of when the service refuses one.
#include "services/auth/token_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "services/auth/bearer_client.h"
#include "services/secrets.h"
#include "support/test_support.h"

namespace ov::services {
namespace {

AccessToken token(std::string value, std::optional<std::int64_t> expiry) {
  return AccessToken{std::move(value), "Bearer", expiry};
}

TEST(TokenCache, FindsATokenOnlyUnderItsIdentityWithAMinuteLeft) {
  TokenCache cache;
  cache.keep("id-a", token("a1", 5000), 1000);
  EXPECT_EQ(cache.find("id-a", 1000)->value, "a1");
  EXPECT_EQ(cache.find("id-a", 4939)->value, "a1");
  EXPECT_FALSE(cache.find("id-a", 4940));  // sixty seconds before its expiry
  EXPECT_FALSE(cache.find("id-b", 1000));

  // What would not be handed out again is not kept.
  cache.keep("no-expiry", token("n", std::nullopt), 1000);
  cache.keep("nearly-gone", token("g", 1060), 1000);
  cache.keep("empty", token("", 5000), 1000);
  EXPECT_EQ(cache.size(), 1u);

  // A refusal lets go of the token it names, not of a newer one.
  cache.forget("id-a", "a0");
  EXPECT_TRUE(cache.find("id-a", 1000));
  cache.forget("id-a", "a1");
  EXPECT_FALSE(cache.find("id-a", 1000));
}

TEST(TokenCache, HoldsABoundedNumberDroppingTheSoonestToExpire) {
  TokenCache cache;
  const std::size_t many = TokenCache::kMaxTokens + 50;
  for (std::size_t i = 0; i < many; ++i) {
    cache.keep("id-" + std::to_string(i), token("t", 100000 + static_cast<std::int64_t>(i)), 0);
  }
  EXPECT_EQ(cache.size(), TokenCache::kMaxTokens);
  EXPECT_FALSE(cache.find("id-0", 0));
  EXPECT_TRUE(cache.find("id-" + std::to_string(many - 1), 0));
}

TEST(TokenIdentity, EveryPartCountsAndPartsDoNotRunTogether) {
  const auto base = tokenIdentity({"endpoint", "account", "key"});
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 32u);
  EXPECT_EQ(tokenIdentity({"endpoint", "account", "key"}), base);
  EXPECT_NE(tokenIdentity({"endpoint", "account", "kez"}), base);
  EXPECT_NE(tokenIdentity({"endpoint", "accountkey", ""}), base);
  EXPECT_NE(tokenIdentity({"endpoint", "account", "key", ""}), base);
  // The secret parts are not in the identity as they are.
  EXPECT_EQ(base->find("key"), std::string::npos);
}

// A grant that counts its calls and hands out "t1", "t2", ... valid for an hour.
class CountingGrant final : public TokenSource {
 public:
  explicit CountingGrant(int* calls) : calls_(calls) {}
  Result<AccessToken> token(std::int64_t now) override {
    return AccessToken{"t" + std::to_string(++*calls_), "Bearer", now + 3600};
  }
  std::optional<std::string> identity() const override { return "identity"; }

 private:
  int* calls_;
};

TEST(KeptTokenSource, A401ToAKeptTokenIsTriedOnceMoreWithAFreshOne) {
  struct Case {
    const char* name;
    bool keptBefore;                    // a token of an earlier command is in the cache
    std::vector<std::string> accepted;  // the tokens the service takes
    long status;                        // the answer the command gets
    std::vector<std::string> sent;      // the tokens the requests carried
    const char* keptAfter;              // the token the next command would get
  };
  const std::vector<Case> cases = {
      {"kept token refused, fresh one taken", true, {"t1"}, 200, {"old", "t1"}, "t1"},
      {"kept token refused, fresh one refused too", true, {}, 401, {"old", "t1"}, nullptr},
      {"fresh token refused: no second try", false, {}, 401, {"t1"}, nullptr},
      {"kept token taken", true, {"old"}, 200, {"old"}, "old"},
      {"fresh token taken", false, {"t1"}, 200, {"t1"}, "t1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeServer server;
    server.onAny([&c](const fakes::RecordedRequest& r) {
      for (const auto& t : c.accepted) {
        if (r.header("Authorization") == "Bearer " + t) return ov::testing::reply(200, "{}");
      }
      return ov::testing::reply(401, "{}");
    });
    auto cache = std::make_shared<TokenCache>();
    if (c.keptBefore) cache->keep("identity", token("old", 9000), 1000);
    int calls = 0;
    http::TrustSettings trust;
    trust.extraCaFile = fakes::testCaFile();
    BearerClient client(
        std::make_shared<http::Client>(std::make_shared<http::TrustStore>(trust),
                                       http::ClientOptions{}),
        std::make_unique<KeptTokenSource>(cache, std::make_unique<CountingGrant>(&calls)),
        [] { return std::int64_t{1000}; }, std::make_shared<Secrets>());
    http::Request request;
    request.url = server.baseUrl() + "/x";
    auto answer = client.send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    std::vector<std::string> sent;
    for (const auto& r : server.requests()) sent.push_back(r.header("Authorization").substr(7));
    EXPECT_EQ(sent, c.sent);
    // No refused token is handed to a later command; a taken one is.
    const auto kept = cache->find("identity", 1000);
    EXPECT_EQ(kept ? kept->value : "(none)", c.keptAfter ? c.keptAfter : "(none)");
  }
}

}  // namespace
}  // namespace ov::services
