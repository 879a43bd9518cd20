#include <functional>

#include "sandbox/google/jwt_grant.h"
#include "sandbox_google/google_sandbox.h"

namespace ov::sandbox::testing {
namespace {

using ov::testing::readFixture;

std::string otherKey() {
  return readFixture("tls/server.key");
}

std::string withClaim(json::Object claims, const std::string& name, json::Value value) {
  claims[name] = std::move(value);
  return signedJwt(claims);
}

struct GrantCase {
  const char* name;
  std::string config;  // "" for none
  std::function<std::string(std::int64_t now)> body;
  std::string contentType = "application/x-www-form-urlencoded";
  int status = 400;
  std::string error;  // "" for a grant
  std::string descriptionPart = "";
};

const std::string kKeyFileConfig = R"({"serviceAccounts":[{"keyFile":"sa.json"}]})";
const std::string kPublicKeyConfig =
    R"({"serviceAccounts":[{"client_email":"sa@proj.iam.gserviceaccount.com","publicKeyFile":"pub.pem"}]})";

std::vector<GrantCase> grantCases() {
  const auto good = [](std::int64_t now) { return grantBody(signedJwt(claimsAt(now))); };
  return {
      {"granted", "", good, "application/x-www-form-urlencoded", 200, ""},
      {"granted with impersonation and both scopes", "",
       [](std::int64_t now) {
         auto c = claimsAt(now, std::string(kCalendarScope) + " " + kGmailScope);
         c["sub"] = "user@example.com";
         c["prn"] = "user@example.com";
         return grantBody(signedJwt(c));
       },
       "application/x-www-form-urlencoded", 200, ""},
      {"fields in either order, content type with a charset", "",
       [](std::int64_t now) {
         return "assertion=" + signedJwt(claimsAt(now)) +
                "&grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer";
       },
       "application/x-www-form-urlencoded; charset=utf-8", 200, ""},
      {"json body", "", [](std::int64_t) { return std::string("{}"); }, "application/json", 400,
       "invalid_request"},
      {"no grant_type", "",
       [](std::int64_t now) { return "assertion=" + signedJwt(claimsAt(now)); },
       "application/x-www-form-urlencoded", 400, "invalid_request", "grant_type"},
      {"another grant", "",
       [](std::int64_t) { return std::string("grant_type=client_credentials&assertion=x"); },
       "application/x-www-form-urlencoded", 400, "unsupported_grant_type",
       "Invalid grant_type: client_credentials"},
      {"no assertion", "",
       [](std::int64_t) { return grantBody("").substr(0, grantBody("").find('&')); },
       "application/x-www-form-urlencoded", 400, "invalid_request", "assertion"},
      {"broken percent escape", "", [](std::int64_t) { return std::string("grant_type=%zz"); },
       "application/x-www-form-urlencoded", 400, "invalid_request"},
      {"two parts", "",
       [](std::int64_t now) {
         const std::string jwt = signedJwt(claimsAt(now));
         return grantBody(jwt.substr(0, jwt.rfind('.')));
       },
       "application/x-www-form-urlencoded", 400, "invalid_grant", "Invalid JWT"},
      {"claims not json", "",
       [](std::int64_t) {
         return grantBody(b64(R"({"alg":"RS256"})") + "." + b64("nope") + ".c2ln");
       },
       "application/x-www-form-urlencoded", 400, "invalid_grant", "Invalid JWT"},
      {"HS256 header", "",
       [](std::int64_t now) {
         return grantBody(signedJwt(claimsAt(now), "", R"({"alg":"HS256","typ":"JWT"})"));
       },
       "application/x-www-form-urlencoded", 400, "invalid_grant", "RS256"},
      {"wrong audience", "",
       [](std::int64_t now) {
         return grantBody(withClaim(claimsAt(now), "aud", "https://example.com/token"));
       },
       "application/x-www-form-urlencoded", 400, "invalid_grant", "Failed audience check"},
      {"expired", "",
       [](std::int64_t now) {
         auto c = claimsAt(now);
         c["iat"] = now - 3700;
         c["exp"] = now - 100;
         return grantBody(signedJwt(c));
       },
       "application/x-www-form-urlencoded", 400, "invalid_grant", "short-lived"},
      {"issued in the future", "",
       [](std::int64_t now) {
         auto c = claimsAt(now);
         c["iat"] = now + 120;
         c["exp"] = now + 1200;
         return grantBody(signedJwt(c));
       },
       "application/x-www-form-urlencoded", 400, "invalid_grant", "short-lived"},
      {"iat within the minute of skew", "",
       [](std::int64_t now) {
         auto c = claimsAt(now);
         c["iat"] = now + 60;
         c["exp"] = now + 600;
         return grantBody(signedJwt(c));
       },
       "application/x-www-form-urlencoded", 200, ""},
      {"longer than an hour", "",
       [](std::int64_t now) { return grantBody(withClaim(claimsAt(now), "exp", now + 7200)); },
       "application/x-www-form-urlencoded", 400, "invalid_grant", "short-lived"},
      {"exp not a number", "",
       [](std::int64_t now) { return grantBody(withClaim(claimsAt(now), "exp", "soon")); },
       "application/x-www-form-urlencoded", 400, "invalid_grant", "short-lived"},
      {"unknown scope", "",
       [](std::int64_t now) {
         return grantBody(signedJwt(claimsAt(now, "https://www.googleapis.com/auth/drive")));
       },
       "application/x-www-form-urlencoded", 400, "invalid_scope"},
      {"empty scope", "", [](std::int64_t now) { return grantBody(signedJwt(claimsAt(now, ""))); },
       "application/x-www-form-urlencoded", 400, "invalid_scope", "Empty or missing scope"},
      {"no issuer", "",
       [](std::int64_t now) {
         auto c = claimsAt(now);
         c.erase("iss");
         return grantBody(signedJwt(c));
       },
       "application/x-www-form-urlencoded", 400, "invalid_grant", "iss"},
      {"registered key file, signed by it", kKeyFileConfig, good,
       "application/x-www-form-urlencoded", 200, ""},
      {"registered key file, signed by another key", kKeyFileConfig,
       [](std::int64_t now) { return grantBody(signedJwt(claimsAt(now), otherKey())); },
       "application/x-www-form-urlencoded", 400, "invalid_grant", "Invalid JWT Signature."},
      {"registered key file, signature of other claims", kKeyFileConfig,
       [](std::int64_t now) {
         const std::string a = signedJwt(claimsAt(now));
         const std::string b = signedJwt(claimsAt(now - 5));
         return grantBody(a.substr(0, a.rfind('.')) + b.substr(b.rfind('.')));
       },
       "application/x-www-form-urlencoded", 400, "invalid_grant", "Invalid JWT Signature."},
      {"registered public key, signed by it", kPublicKeyConfig, good,
       "application/x-www-form-urlencoded", 200, ""},
      {"registered public key, signed by another key", kPublicKeyConfig,
       [](std::int64_t now) { return grantBody(signedJwt(claimsAt(now), otherKey())); },
       "application/x-www-form-urlencoded", 400, "invalid_grant", "Invalid JWT Signature."},
      // Google reads the account's e-mail without regard to case: every spelling of a
      // registered one meets its key.
      {"registered key file, issuer in upper case, signed by another key", kKeyFileConfig,
       [](std::int64_t now) {
         auto c = claimsAt(now);
         c["iss"] = "SA@PROJ.IAM.GSERVICEACCOUNT.COM";
         return grantBody(signedJwt(c, otherKey()));
       },
       "application/x-www-form-urlencoded", 400, "invalid_grant", "Invalid JWT Signature."},
      {"registered public key, issuer in mixed case, garbage signature", kPublicKeyConfig,
       [](std::int64_t now) {
         auto c = claimsAt(now);
         c["iss"] = "Sa@Proj.iam.gserviceaccount.com";
         const std::string jwt = signedJwt(c);
         return grantBody(jwt.substr(0, jwt.rfind('.') + 1) + "Z2FyYmFnZQ");
       },
       "application/x-www-form-urlencoded", 400, "invalid_grant", "Invalid JWT Signature."},
      {"registered key file, issuer in other case, signed by its key", kKeyFileConfig,
       [](std::int64_t now) {
         auto c = claimsAt(now);
         c["iss"] = "sa@PROJ.iam.gserviceaccount.com";
         return grantBody(signedJwt(c));
       },
       "application/x-www-form-urlencoded", 200, ""},
      {"unregistered account, signed by any key", kKeyFileConfig,
       [](std::int64_t now) {
         auto c = claimsAt(now);
         c["iss"] = "other@proj.iam.gserviceaccount.com";
         return grantBody(signedJwt(c, otherKey()));
       },
       "application/x-www-form-urlencoded", 200, ""},
  };
}

TEST(GoogleToken, GrantsAndRefusals) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"sa.json", ov::testing::serviceAccountKeyFile(kAudience)},
      {"pub.pem", readFixture("keys/rsa_public.pem")}};
  for (const auto& c : grantCases()) {
    SCOPED_TRACE(c.name);
    GoogleSandbox sandbox(c.config, files);
    auto answer =
        sandbox.call(makeRequest("POST", "oauth2.googleapis.com", "/token", c.body(sandbox.clock),
                                 {{"Content-Type", c.contentType}}));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    auto body = parsed(answer);
    if (c.error.empty()) {
      ASSERT_TRUE(body.find("access_token") && body.find("access_token")->isString());
      EXPECT_FALSE(body.find("access_token")->asString().empty());
      EXPECT_EQ(body.find("expires_in")->asNumber(), 3599);
      EXPECT_EQ(body.find("token_type")->asString(), "Bearer");
    } else {
      ASSERT_TRUE(body.find("error") && body.find("error")->isString()) << answer.body;
      EXPECT_EQ(body.find("error")->asString(), c.error);
      ASSERT_TRUE(body.find("error_description") && body.find("error_description")->isString());
      EXPECT_NE(body.find("error_description")->asString().find(c.descriptionPart),
                std::string::npos)
          << answer.body;
      EXPECT_EQ(body.find("access_token"), nullptr);
    }
  }
}

TEST(GoogleToken, TokensAreDistinctAndExpireAfterAnHour) {
  GoogleSandbox sandbox;
  const std::string first = sandbox.token();
  const std::string second = sandbox.token();
  EXPECT_NE(first, second);
  const auto get = [&](const std::string& token) {
    return sandbox.call(makeRequest("GET", "www.googleapis.com",
                                    "/calendar/v3/calendars/primary/events/abcdef12345", "",
                                    sandbox.bearer(token)));
  };
  EXPECT_EQ(get(first).status, 404);  // accepted: the event is what is missing
  sandbox.clock += 3599;
  EXPECT_EQ(get(first).status, 404);
  sandbox.clock += 1;
  EXPECT_EQ(get(first).status, 401);
}

TEST(GoogleToken, ConfigRefusesBadEntries) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"bad.json", "{\"client_email\":\"x@y\",\"private_key\":\"nope\"}"}};
  for (const std::string config : {
           R"({"serviceAccounts":{}})",
           R"({"serviceAccounts":[{"keyFile":"missing.json"}]})",
           R"({"serviceAccounts":[{"keyFile":"bad.json"}]})",
           R"({"serviceAccounts":[{"client_email":"x@y"}]})",
           R"({"tokens":[1]})",
           R"([])",
       }) {
    SCOPED_TRACE(config);
    EXPECT_THROW({ GoogleSandbox sandbox(config, files); }, std::runtime_error);
  }
}

TEST(GoogleToken, ConfigTokensHoldEveryScope) {
  GoogleSandbox sandbox(R"({"tokens":["fixed-token-1"]})");
  auto calendar = sandbox.call(makeRequest("GET", "www.googleapis.com",
                                           "/calendar/v3/calendars/primary/events/abcdef12345", "",
                                           sandbox.bearer("fixed-token-1")));
  EXPECT_EQ(calendar.status, 404) << calendar.body;
  auto mail = sandbox.call(makeRequest(
      "POST", "gmail.googleapis.com", "/gmail/v1/users/me/messages/send",
      "{\"raw\":\"" + b64("To: a@example.com\r\n\r\nhi") + "\"}", sandbox.bearer("fixed-token-1")));
  EXPECT_EQ(mail.status, 200) << mail.body;
}

TEST(GoogleToken, FormDecoding) {
  auto fields = google::decodeForm("a=1+2&b=%41%2b&&c&=d");
  ASSERT_TRUE(fields.has_value());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1 2"}, {"b", "A+"}, {"c", ""}, {"", "d"}};
  EXPECT_EQ(*fields, expected);
  EXPECT_FALSE(google::decodeForm("a=%4").has_value());
  EXPECT_FALSE(google::decodeForm("a=%g1").has_value());
}

}  // namespace
}  // namespace ov::sandbox::testing
