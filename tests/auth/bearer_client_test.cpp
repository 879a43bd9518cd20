// The shared sign-in: one token per run while it is valid, the header replaced rather than
// doubled, nothing sent when the grant fails, and the OAuth 2.0 helpers every grant uses.
#include "services/auth/bearer_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "platform/json/reader.h"
#include "services/auth/token_answer.h"
#include "support/test_support.h"

namespace ov::services {
namespace {

// A grant that counts its calls and hands out tokens with a given lifetime (or a failure).
class CountingSource final : public TokenSource {
 public:
  explicit CountingSource(int lifetime, bool failing = false)
      : lifetime_(lifetime), failing_(failing) {}
  Result<AccessToken> token(std::int64_t now) override {
    ++calls;
    if (failing_) return fail("grant refused", 400);
    return AccessToken{"t" + std::to_string(calls), "Bearer", now + lifetime_};
  }
  int calls = 0;

 private:
  int lifetime_;
  bool failing_;
};

struct Fixture {
  fakes::FakeServer server;
  std::int64_t clock = 1000;
  std::shared_ptr<http::TrustStore> trust = std::make_shared<http::TrustStore>([] {
    http::TrustSettings settings;
    settings.extraCaFile = fakes::testCaFile();
    return settings;
  }());

  Fixture() {
    server.onAny([](const fakes::RecordedRequest&) { return ov::testing::reply(200, "{}"); });
  }
  std::shared_ptr<Secrets> secrets = std::make_shared<Secrets>();

  BearerClient client(std::unique_ptr<TokenSource> source) {
    return BearerClient(
        std::make_shared<http::Client>(trust, http::ClientOptions{}), std::move(source),
        [this] { return clock; }, secrets);
  }
  http::Request request() const {
    http::Request r;
    r.url = server.baseUrl() + "/x";
    r.headers = {{"authorization", "Bearer stale"}, {"X-Other", "1"}};
    return r;
  }
};

TEST(BearerClient, HoldsOneTokenWhileValidAndReplacesTheCallersHeader) {
  Fixture f;
  auto source = std::make_unique<CountingSource>(60);
  CountingSource* grant = source.get();
  BearerClient client = f.client(std::move(source));

  ASSERT_TRUE(client.send(f.request()));
  f.clock += 59;
  ASSERT_TRUE(client.send(f.request()));
  EXPECT_EQ(grant->calls, 1);
  f.clock += 1;  // the expiry itself no longer counts as valid
  ASSERT_TRUE(client.send(f.request()));
  EXPECT_EQ(grant->calls, 2);

  const auto seen = f.server.requests();
  ASSERT_EQ(seen.size(), 3u);
  const std::vector<std::string> expected = {"Bearer t1", "Bearer t1", "Bearer t2"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    int authorizations = 0;
    for (const auto& [name, value] : seen[i].headers) {
      if (name == "Authorization" || name == "authorization") ++authorizations;
    }
    EXPECT_EQ(authorizations, 1);
    EXPECT_EQ(seen[i].header("Authorization"), expected[i]);
    EXPECT_EQ(seen[i].header("X-Other"), "1");
  }
}

// The answer comes back as it was sent; the token is masked where the answer is printed.
TEST(BearerClient, TheTokenJoinsTheCommandsSecretsBeforeItIsSent) {
  Fixture f;
  f.server.onAny([](const fakes::RecordedRequest& r) {
    return ov::testing::reply(401, "{\"echo\":\"" + r.header("Authorization") + "\"}");
  });
  BearerClient client = f.client(std::make_unique<FixedTokenSource>("ya29.secret-token"));
  EXPECT_TRUE(f.secrets->empty());
  auto answer = client.send(f.request());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{\"echo\":\"Bearer ya29.secret-token\"}");
  std::string printed = answer->body;
  f.secrets->mask(printed);
  EXPECT_EQ(printed, "{\"echo\":\"Bearer [REDACTED]\"}");
}

TEST(BearerClient, AFailedGrantSendsNothing) {
  Fixture f;
  BearerClient client = f.client(std::make_unique<CountingSource>(60, true));
  auto answer = client.send(f.request());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "grant refused");
  EXPECT_EQ(answer.error().status, 0);  // not an answer of the service being called
  EXPECT_EQ(f.server.connectionCount(), 0u);
}

TEST(BearerClient, AFixedTokenIsUsedAsItIsEvenWhenEmpty) {
  Fixture f;
  BearerClient client = f.client(std::make_unique<FixedTokenSource>(""));
  ASSERT_TRUE(client.send(f.request()));
  ASSERT_TRUE(client.send(f.request()));
  for (const auto& r : f.server.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer");
}

TEST(TokenAnswer, HelpersEveryGrantShares) {
  EXPECT_TRUE(isHttpsUrl("https://login.example/token"));
  EXPECT_TRUE(isHttpsUrl("HTTPS://login.example/token"));
  EXPECT_FALSE(isHttpsUrl("http://login.example/token"));
  EXPECT_FALSE(isHttpsUrl("https://"));
  EXPECT_FALSE(isHttpsUrl(" https://x"));

  auto answer = json::parse(R"({"access_token":"a","expires_in":"60","token_type":null})");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(expectMember(*answer, "access_token", json::Type::String));
  EXPECT_TRUE(expectMember(*answer, "token_type", json::Type::String));  // null is absent
  EXPECT_TRUE(expectMember(*answer, "id_token", json::Type::String));
  auto wrong = expectMember(*answer, "expires_in", json::Type::Number);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text, R"(token response member "expires_in" is string, expected number)");
  EXPECT_EQ(stringMember(*answer, "access_token"), "a");
  EXPECT_EQ(stringMember(*answer, "token_type"), "");

  std::string text = "echo: s3cret-key and s3cret-keys3cret-key";
  maskSecret(text, "s3cret-key", "[x]");
  EXPECT_EQ(text, "echo: [x] and [x][x]");
  maskSecret(text, "", "[y]");
  EXPECT_EQ(text, "echo: [x] and [x][x]");
  // Too short to be a credential: masking it would only corrupt the text.
  maskSecret(text, "and", "[z]");
  EXPECT_EQ(text, "echo: [x] and [x][x]");

  const http::Request r = tokenRequest("https://t/token", {{"a", "1 2"}, {"b", "&"}});
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "a=1+2&b=%26");
  EXPECT_FALSE(r.followRedirects);
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, "application/x-www-form-urlencoded");
}

}  // namespace
}  // namespace ov::services
