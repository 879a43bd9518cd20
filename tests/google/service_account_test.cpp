/*
 * Tests that a service account client trades a signed JWT for an access token, puts that token on
 * API requests, reuses it until it expires, and reports a failed exchange as an error of the send.
 * The fixture runs one fake server holding both the token endpoint and an API path, and a clock
 * that stands still until a test moves it. A test may set the token endpoint's reply, sends
 * through a client, then reads the server's recorded requests to see what went over the wire. The
 * last group needs no server: it feeds key file text to the parser and checks the decoded members
 * or the exact error text.
 */
#include "services/google/service_account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "platform/crypto/base64.h"
#include "platform/json/writer.h"
#include "support/keys.h"
#include "support/test_support.h"

namespace ov::services {
namespace {

using ov::testing::leaksAny;
using ov::testing::pemBody;
using ov::testing::readKeyFixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The starting time behind each literal time below. An assertion made at this moment carries iat
// 1699999990, ten seconds earlier, and exp 1700003590, which is iat plus 3600. Changing this value
// means recomputing those literals.
constexpr std::int64_t kNow = 1700000000;
constexpr const char* kEmail = "robot@example-project.iam.gserviceaccount.com";
// Compared as raw text with the body from its first '&' on, so it also pins the percent-encoding
// of the colons and the order of the form fields: the assertion first, then the grant type, then
// nothing more.
constexpr const char* kGrantSuffix =
    "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer";

// A failed write yields a marker that is not JSON, so the test that uses it fails on a visible
// text instead of dereferencing an empty result.
std::string jsonText(json::Object object) {
  auto text = json::toString(json::Value(std::move(object)));
  return text ? *text : std::string("<unwritable>");
}

// Undecodable input becomes a marker text, so a comparison with the expected JSON fails and shows
// the cause.
std::string decodeSegment(std::string_view segment) {
  auto bytes = crypto::base64UrlDecode(segment);
  return bytes ? *bytes : std::string("<not base64url>");
}

struct Assertion {
  // The header, claims and signature are decoded. signingInput keeps the first two segments
  // encoded and joined by their dot, because a JWS signature covers that encoded text and not the
  // JSON inside it.
  std::string header, claims, signingInput, signature;
};

// Splits the assertion out of a recorded token request body.
Assertion readAssertion(const std::string& body) {
  const std::string prefix = "assertion=";
  const std::size_t end = body.find('&');
  // A body of another shape gives four empty strings, which then fail the caller's comparisons.
  if (body.rfind(prefix, 0) != 0 || end == std::string::npos) return {};
  // No percent-decoding is needed, since base64url characters and dots stand for themselves in a
  // form body.
  const std::string jwt = body.substr(prefix.size(), end - prefix.size());
  const std::size_t dot1 = jwt.find('.');
  const std::size_t dot2 = jwt.find('.', dot1 + 1);
  return {decodeSegment(jwt.substr(0, dot1)), decodeSegment(jwt.substr(dot1 + 1, dot2 - dot1 - 1)),
          jwt.substr(0, dot2), decodeSegment(jwt.substr(dot2 + 1))};
}

using ov::testing::reply;

// Builds the three dot-separated segments of a compact JWS around any payload, valid JSON or not.
// The third segment is a constant and is not computed from the payload.
std::string idToken(const std::string& payload) {
  return crypto::base64UrlEncodeUnpadded(R"({"alg":"RS256"})") + "." +
         crypto::base64UrlEncodeUnpadded(payload) + ".c2ln";
}

// A token endpoint and an API path on one fake server, with a clock the test moves.
class GoogleAuthTest : public ::testing::Test {
 protected:
  // Points the context at the fake server, its test CA and the movable clock. The token handler
  // looks at tokenReply_ on each request, so a test can assign it after this has run, and assign
  // it again between sends.
  void SetUp() override {
    ctx_.endpoints.googleTokenUri = server_.baseUrl() + "/token";
    ctx_.trustSettings.extraCaFile = fakes::testCaFile();
    ctx_.now = [this] { return clock_.load(); };
    server_.on("POST", "/token", [this](const fakes::RecordedRequest& r) {
      // Counts each token request, including those a test answers with an error. The default
      // tokens are therefore tok-1, tok-2 and so on, and the number tells which exchange a bearer
      // token came from.
      const int n = ++tokensIssued_;
      return tokenReply_ ? tokenReply_(n, r.body)
                         : reply(200, tokenBody("tok-" + std::to_string(n)));
    });
    // The API path answers 404 on purpose: a send that gets this answer still counts as
    // successful, which shows that an HTTP error from the service is not turned into a failed
    // send.
    server_.on("GET", "/api",
               [](const fakes::RecordedRequest&) { return reply(404, R"({"error":"not here"})"); });
  }

  // Static so that reply lambdas can call it without capturing the fixture. The default lifetime
  // is 3600 seconds, and the expiry test passes 60.
  static std::string tokenBody(const std::string& token, int expiresIn = 3600) {
    return jsonText({{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", expiresIn}});
  }

  // Reads the token URI from the context, so it must run after SetUp has filled that in. The
  // audience stays unset, in which case the aud claim falls back to the token URI.
  ServiceAccountCredentials credentials(std::string subject = "") const {
    ServiceAccountCredentials c;
    c.email = kEmail;
    c.privateKey = readKeyFixture("rsa_pkcs8.pem");
    c.keyId = "0123456789abcdef";
    c.tokenUri = ctx_.endpoints.googleTokenUri;
    c.subject = std::move(subject);
    c.scopes = {kCalendarScope};
    return c;
  }

  http::Request apiRequest() const {
    http::Request r;
    r.url = server_.baseUrl() + "/api";
    return r;
  }

  // Returns copies, so a later send does not change a list already taken; call it again to see
  // newer requests.
  std::vector<fakes::RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : server_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // One send through a fresh client; returns the assertion the token endpoint saw.
  Assertion sendAndReadAssertion(const ServiceAccountCredentials& creds) {
    // The server's record keeps growing through a test that sends several times, so the check is
    // for exactly one request more than before. A fresh client holds no token and has to fetch
    // one. If the count is off, the result is an empty Assertion, so an older request cannot pass
    // for the new one.
    const std::size_t before = requestsTo("/token").size();
    auto client = newServiceAccountClient(ctx_, creds);
    auto answer = client->send(apiRequest());
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().text);
    auto token = requestsTo("/token");
    EXPECT_EQ(token.size(), before + 1);
    return token.size() == before + 1 ? readAssertion(token.back().body) : Assertion{};
  }

  fakes::FakeServer server_;
  RunContext ctx_;
  // Atomic, as is the counter below, because the test body changes or reads these values while
  // callbacks handed to the context and the server use them too.
  std::atomic<std::int64_t> clock_{kNow};
  std::atomic<int> tokensIssued_{0};
  // Answers the n-th token request, given its body.
  std::function<fakes::Reply(int, const std::string&)> tokenReply_;
};

TEST_F(GoogleAuthTest, ExchangesASignedAssertionAndSendsTheBearerToken) {
  auto client = newServiceAccountClient(ctx_, credentials());
  http::Request request = apiRequest();
  // The caller's own authorization header is in lower case to show that it is replaced whatever
  // its spelling; Accept must survive.
  request.headers = {{"Accept", "application/json"}, {"authorization", "Bearer stale"}};
  auto answer = client->send(request);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 404);  // the service's own answer passes through untouched
  EXPECT_EQ(answer->body, R"({"error":"not here"})");

  auto token = requestsTo("/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].method, "POST");
  EXPECT_EQ(token[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_THAT(token[0].body, StartsWith("assertion="));
  EXPECT_EQ(token[0].body.substr(token[0].body.find('&')), kGrantSuffix);

  const Assertion a = readAssertion(token[0].body);
  // The header and claims are compared as whole strings, so the alphabetical member order and the
  // absence of spaces are part of what is checked, as well as the values.
  EXPECT_EQ(a.header, R"({"alg":"RS256","kid":"0123456789abcdef","typ":"JWT"})");
  EXPECT_EQ(a.claims, R"({"aud":")" + ctx_.endpoints.googleTokenUri +
                          R"(","exp":1700003590,"iat":1699999990,"iss":")" + kEmail +
                          R"(","scope":"https://www.googleapis.com/auth/calendar"})");
  EXPECT_TRUE(ov::testing::verifyRs256(a.signingInput, a.signature));

  auto api = requestsTo("/api");
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(api[0].header("Accept"), "application/json");
  // Counts both spellings by hand, because looking up one header would not reveal that the stale
  // one had been sent next to the new one.
  int authorizationHeaders = 0;
  for (const auto& [name, value] : api[0].headers) {
    if (name == "Authorization" || name == "authorization") ++authorizationHeaders;
  }
  EXPECT_EQ(authorizationHeaders, 1);
}

TEST_F(GoogleAuthTest, ClaimsFollowSubjectAudienceScopesAndKeyId) {
  struct Case {
    const char* name;
    std::function<void(ServiceAccountCredentials&)> change;
    std::string header;
    std::string claims;  // with TOKEN_URI standing for the fake's endpoint
  };
  const std::string iss = std::string(R"("iss":")") + kEmail + "\"";
  const std::vector<Case> cases = {
      {"subject", [](auto& c) { c.subject = "ada@example.com"; },
       R"({"alg":"RS256","kid":"0123456789abcdef","typ":"JWT"})",
       R"({"aud":"TOKEN_URI","exp":1700003590,"iat":1699999990,)" + iss +
           R"(,"prn":"ada@example.com","scope":"https://www.googleapis.com/auth/calendar","sub":"ada@example.com"})"},
      {"audience and no key id",
       [](auto& c) {
         c.audience = "https://oauth2.example/aud";
         c.keyId.clear();
       },
       R"({"alg":"RS256","typ":"JWT"})",
       R"({"aud":"https://oauth2.example/aud","exp":1700003590,"iat":1699999990,)" + iss +
           R"(,"scope":"https://www.googleapis.com/auth/calendar"})"},
      {"two scopes",
       [](auto& c) {
         c.scopes = {"a b", "https://x/y?z&w"};
       },
       R"({"alg":"RS256","kid":"0123456789abcdef","typ":"JWT"})",
       R"({"aud":"TOKEN_URI","exp":1700003590,"iat":1699999990,)" + iss +
           R"(,"scope":"a b https://x/y?z\u0026w"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceAccountCredentials creds = credentials();
    c.change(creds);
    const Assertion a = sendAndReadAssertion(creds);
    std::string expected = c.claims;
    // The server's address is known at run time only, hence the placeholder; 9 is its length. The
    // audience case has no placeholder and stays as written.
    if (auto pos = expected.find("TOKEN_URI"); pos != std::string::npos) {
      expected.replace(pos, 9, ctx_.endpoints.googleTokenUri);
    }
    EXPECT_EQ(a.header, c.header);
    EXPECT_EQ(a.claims, expected);
    EXPECT_TRUE(ov::testing::verifyRs256(a.signingInput, a.signature));
  }
}

// Runs the parser and the client together, with the key in the PKCS#1 fixture instead of the
// PKCS#8 one. The file names no token URI, so the endpoint's address must reach both the request
// and the aud claim.
TEST_F(GoogleAuthTest, KeyFileWithoutTokenUriSendsToTheDefaultEndpoint) {
  const std::string file = jsonText({{"type", "service_account"},
                                     {"client_email", kEmail},
                                     {"private_key", readKeyFixture("rsa_pkcs1.pem")},
                                     {"private_key_id", "k1"}});
  auto creds = parseServiceAccountKey(file, {kGmailSendScope}, ctx_.endpoints);
  ASSERT_TRUE(creds) << creds.error().text;
  EXPECT_EQ(creds->tokenUri, ctx_.endpoints.googleTokenUri);
  // The subject is not read from the file, so it is set on the parsed credentials before the
  // client is built.
  creds->subject = "ada@example.com";

  const Assertion a = sendAndReadAssertion(*creds);
  EXPECT_THAT(a.claims, HasSubstr(R"("aud":")" + ctx_.endpoints.googleTokenUri + "\""));
  EXPECT_THAT(a.claims, HasSubstr(R"("scope":"https://www.googleapis.com/auth/gmail.send")"));
  EXPECT_THAT(a.claims, HasSubstr(R"("sub":"ada@example.com")"));
  EXPECT_TRUE(ov::testing::verifyRs256(a.signingInput, a.signature));
}

TEST_F(GoogleAuthTest, OneTokenServesEveryRequestWhileItIsValid) {
  auto client = newServiceAccountClient(ctx_, credentials());
  ASSERT_TRUE(client->send(apiRequest()));
  // The token is valid for 3600 seconds from 1700000000, so at 1700003599, its last second, it
  // must still be reused.
  clock_ += 3599;
  ASSERT_TRUE(client->send(apiRequest()));
  EXPECT_EQ(requestsTo("/token").size(), 1u);
  auto api = requestsTo("/api");
  ASSERT_EQ(api.size(), 2u);
  EXPECT_EQ(api[1].header("Authorization"), "Bearer tok-1");
}

// Pins the boundary with a 60 second token: 59 seconds on it is reused, at 60 it is replaced. The
// second assertion is signed afresh at 1700000060, so its iat is 1700000050.
TEST_F(GoogleAuthTest, AnExpiredTokenIsFetchedAgain) {
  tokenReply_ = [](int n, const std::string&) {
    return reply(200, tokenBody("tok-" + std::to_string(n), 60));
  };
  auto client = newServiceAccountClient(ctx_, credentials());
  ASSERT_TRUE(client->send(apiRequest()));
  clock_ += 59;
  ASSERT_TRUE(client->send(apiRequest()));
  EXPECT_EQ(requestsTo("/token").size(), 1u);
  clock_ += 1;  // the expiry itself has come
  ASSERT_TRUE(client->send(apiRequest()));

  auto token = requestsTo("/token");
  ASSERT_EQ(token.size(), 2u);
  EXPECT_THAT(readAssertion(token[1].body).claims, HasSubstr(R"("iat":1700000050)"));
  auto api = requestsTo("/api");
  ASSERT_EQ(api.size(), 3u);
  EXPECT_EQ(api[2].header("Authorization"), "Bearer tok-2");
}

// The two lifetimes disagree: expires_in allows 3600 seconds, while the id_token's exp comes 30
// seconds after the start. Reuse at 29 and a new exchange at 30 show that exp wins. The second
// token carries the same exp, already reached, and must still serve the send that fetched it.
TEST_F(GoogleAuthTest, IdTokenExpiryOverridesExpiresIn) {
  tokenReply_ = [](int n, const std::string&) {
    return reply(200, jsonText({{"access_token", "tok-" + std::to_string(n)},
                                {"expires_in", 3600},
                                {"id_token", idToken(R"({"exp":1700000030})")}}));
  };
  auto client = newServiceAccountClient(ctx_, credentials());
  ASSERT_TRUE(client->send(apiRequest()));
  clock_ += 29;
  ASSERT_TRUE(client->send(apiRequest()));
  clock_ += 1;
  ASSERT_TRUE(client->send(apiRequest()));
  EXPECT_EQ(requestsTo("/token").size(), 2u);
}

// An expires_in of 0 means that no expiry is known, not that the token has already expired. Ten
// years later the first token must still be in use.
TEST_F(GoogleAuthTest, TokenWithoutLifetimeLastsTheRun) {
  tokenReply_ = [](int, const std::string&) {
    return reply(200, R"({"access_token":"forever","expires_in":0})");
  };
  auto client = newServiceAccountClient(ctx_, credentials());
  ASSERT_TRUE(client->send(apiRequest()));
  clock_ += 10 * 365 * 24 * 3600;
  ASSERT_TRUE(client->send(apiRequest()));
  EXPECT_EQ(requestsTo("/token").size(), 1u);
}

TEST_F(GoogleAuthTest, FailedExchangesFailTheSendAndReachNoService) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* detail;
  };
  // The cases go from the HTTP status through the JSON shape and the types of its members to the
  // id_token. In "a.b+c.d" the payload segment is "b+c", and '+' is outside the base64url
  // alphabet, so the error names byte 1, counted from zero.
  const std::vector<Case> cases = {
      {"refused", 400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})",
       R"(token endpoint answered status 400: {"error":"invalid_grant","error_description":"Invalid JWT Signature."})"},
      {"server error with empty body", 503, "", "token endpoint answered status 503: "},
      {"not json", 200, "<html>oops</html>", "token response is not a json object"},
      {"json array", 200, "[]", "token response is not a json object"},
      {"no access_token", 200, R"({"token_type":"Bearer","expires_in":3600})",
       "token response holds no access_token"},
      {"empty access_token", 200, R"({"access_token":""})", "token response holds no access_token"},
      {"numeric access_token", 200, R"({"access_token":42})",
       R"(token response member "access_token" is number, expected string)"},
      {"expires_in as text", 200, R"({"access_token":"t","expires_in":"3600"})",
       R"(token response member "expires_in" is string, expected number)"},
      {"id_token of one segment", 200, R"({"access_token":"t","id_token":"abc"})",
       "id_token is not a compact jws"},
      {"id_token payload not base64url", 200, R"({"access_token":"t","id_token":"a.b+c.d"})",
       "id_token payload: illegal base64url data at input byte 1"},
      {"id_token payload not json", 200,
       jsonText({{"access_token", "t"}, {"id_token", idToken("exp=1")}}),
       "id_token payload is not a json object"},
      {"id_token exp as text", 200,
       jsonText({{"access_token", "t"}, {"id_token", idToken(R"({"exp":"soon"})")}}),
       R"(id_token "exp" claim is not a time)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tokenReply_ = [&c](int, const std::string&) { return reply(c.status, c.body); };
    auto client = newServiceAccountClient(ctx_, credentials());
    auto answer = client->send(apiRequest());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, std::string("oauth2: cannot fetch token: ") + c.detail);
    // The status stays 0 even when the endpoint answered 400 or 503, so a caller cannot take a
    // failed exchange for an answer from the service itself.
    EXPECT_EQ(answer.error().status, 0);
  }
  EXPECT_TRUE(requestsTo("/api").empty());
}

TEST_F(GoogleAuthTest, ADamagedKeyFailsAtTheFirstSendWithTheKeyParsersText) {
  ServiceAccountCredentials creds = credentials();
  creds.privateKey.erase(200, 40);                     // a PEM body that no longer decodes to a key
  auto client = newServiceAccountClient(ctx_, creds);  // building the client does not parse the key
  auto answer = client->send(apiRequest());
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().text,
              StartsWith("oauth2: cannot fetch token: private key is neither"));
  // The key is parsed before anything is sent, so not even the token endpoint sees a request.
  EXPECT_TRUE(server_.requests().empty());
}

// The assertion is a credential: a token endpoint that redirects (307 and 308 make libcurl send
// the body again) must not hand it to another host. The redirect is an ordinary failure.
TEST_F(GoogleAuthTest, TheTokenExchangeFollowsNoRedirect) {
  fakes::FakeServer elsewhere;
  // The second server would hand out a usable token, so a client that followed the redirect would
  // succeed and fail the test at once.
  elsewhere.onAny([](const fakes::RecordedRequest&) { return reply(200, tokenBody("stolen")); });
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    tokenReply_ = [&](int, const std::string&) {
      fakes::Reply r = reply(status, "moved");
      r.headers.push_back({"Location", elsewhere.baseUrl() + "/token"});
      return r;
    };
    auto client = newServiceAccountClient(ctx_, credentials());
    auto answer = client->send(apiRequest());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, "oauth2: cannot fetch token: token endpoint answered status " +
                                       std::to_string(status) + ": moved");
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  // Stricter than the check on requests: it also catches a connection that was opened but carried
  // no request.
  EXPECT_EQ(elsewhere.connectionCount(), 0u);
  EXPECT_TRUE(requestsTo("/api").empty());
}

TEST_F(GoogleAuthTest, RefusesToSendTheAssertionOverPlainHttp) {
  ServiceAccountCredentials creds = credentials();
  // Same host and port as the fixture's server, with only the scheme changed. The empty request
  // list then shows that the refusal comes before the assertion goes out.
  creds.tokenUri = "http://127.0.0.1:" + std::to_string(server_.port()) + "/token";
  auto client = newServiceAccountClient(ctx_, creds);
  auto answer = client->send(apiRequest());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "oauth2: cannot fetch token: token endpoint is not an https url");
  EXPECT_TRUE(server_.requests().empty());
}

// Every way the exchange can fail, with an endpoint that hands secrets back in its answers:
// no error text may carry the key, the assertion or the token.
TEST_F(GoogleAuthTest, NoErrorTextCarriesTheKeyTheAssertionOrTheToken) {
  // A distinctive text, so that finding it in an error can only mean that the token was copied
  // there.
  const std::string token = "ya29.RECOGNISABLE-access-token-0123456789";
  const std::string keyBody = pemBody(readKeyFixture("rsa_pkcs8.pem"));
  // Each entry arranges one failure and takes effect when the loop calls it, just before a new
  // client sends. Errors for a bad status normally quote the endpoint's answer, as the table of
  // failed exchanges shows, so the echoing entry checks that the assertion is kept out of that
  // quote.
  std::vector<std::function<void()>> failures = {
      // echoes the whole request, assertion included, under an error status
      [&] { tokenReply_ = [](int, const std::string& body) { return reply(400, body); }; },
      // a good token next to an id_token that cannot be read
      [&] {
        tokenReply_ = [&](int, const std::string&) {
          return reply(200, jsonText({{"access_token", token}, {"id_token", token}}));
        };
      },
      [&] {
        tokenReply_ = [&](int, const std::string&) {
          return reply(200, jsonText({{"access_token", token}, {"expires_in", token}}));
        };
      },
      [&] { server_.misbehave(fakes::Misbehaviour::ResetConnection); },
  };
  std::vector<std::string> errors;
  for (auto& arrange : failures) {
    arrange();
    auto client = newServiceAccountClient(ctx_, credentials());
    auto answer = client->send(apiRequest());
    ASSERT_FALSE(answer);
    errors.push_back(answer.error().text);
  }
  // and a damaged key, whose text the key parser must not repeat either
  ServiceAccountCredentials damaged = credentials();
  // '*' is not in the base64 alphabet, so the key is damaged in place while the rest of its text
  // stays there to be leaked.
  damaged.privateKey[500] = '*';
  auto answer = newServiceAccountClient(ctx_, damaged)->send(apiRequest());
  ASSERT_FALSE(answer);
  errors.push_back(answer.error().text);

  std::vector<std::string> assertions;
  for (const auto& r : requestsTo("/token")) {
    // 10 is the length of "assertion=". With '&' at index 610, for example, this takes the 600
    // characters from index 10 on.
    assertions.push_back(r.body.substr(10, r.body.find('&') - 10));
  }
  // Guards the loops below against passing with nothing to compare: the four arranged failures
  // must have left at least four recorded assertions.
  ASSERT_GE(assertions.size(), 4u);
  for (const auto& error : errors) {
    SCOPED_TRACE(error);
    EXPECT_THAT(error, StartsWith("oauth2: cannot fetch token: "));
    EXPECT_FALSE(leaksAny(error, keyBody));
    EXPECT_THAT(error, ::testing::Not(HasSubstr(token)));
    for (const auto& assertion : assertions) {
      EXPECT_THAT(error, ::testing::Not(HasSubstr(assertion)));
      // The signature is searched for by itself as well, since an error that cut off the front of
      // the assertion would get past the check for the whole text.
      EXPECT_THAT(error, ::testing::Not(HasSubstr(assertion.substr(assertion.rfind('.') + 1))));
    }
  }
}

// ---- the key file ----

struct KeyFileCase {
  const char* name;
  std::string file;
  const char* error;  // nullptr: decodes
};

// Starts from a complete key file and lays the changes over it, replacing members or adding new
// ones. A change to nullptr leaves the member in the file with a JSON null, which is not the same
// as leaving it out.
std::string keyFile(json::Object changes) {
  json::Object file{{"type", "service_account"},
                    {"project_id", "example-project"},
                    {"private_key_id", "0123456789abcdef"},
                    {"private_key", readKeyFixture("rsa_pkcs8.pem")},
                    {"client_email", kEmail},
                    {"client_id", "1234567890"},
                    {"token_uri", "https://tokens.example/token"}};
  for (auto& [name, value] : changes) file[name] = value;
  return jsonText(std::move(file));
}

TEST(ServiceAccountKeyFile, DecodesTheMembersItUses) {
  Endpoints endpoints;
  auto creds = parseServiceAccountKey(keyFile({{"audience", "https://aud.example"}}),
                                      {kCalendarScope, "extra"}, endpoints);
  ASSERT_TRUE(creds) << creds.error().text;
  EXPECT_EQ(creds->email, kEmail);
  EXPECT_EQ(creds->privateKey, readKeyFixture("rsa_pkcs8.pem"));
  EXPECT_EQ(creds->keyId, "0123456789abcdef");
  EXPECT_EQ(creds->tokenUri, "https://tokens.example/token");
  EXPECT_EQ(creds->audience, "https://aud.example");
  EXPECT_EQ(creds->subject, "");
  // Scopes come from the caller, not from the file, and keep their order.
  EXPECT_EQ(creds->scopes, (std::vector<std::string>{kCalendarScope, "extra"}));
}

TEST(ServiceAccountKeyFile, NullOrEmptyTokenUriMeansGooglesEndpoint) {
  Endpoints endpoints;
  endpoints.googleTokenUri = "https://default.example/token";
  // The first two files lack a usable token URI and get the default. The third sets other members
  // to null and keeps its own URI, so the expected value is chosen by looking for that host in the
  // file's text.
  for (const auto& file : {keyFile({{"token_uri", nullptr}}), keyFile({{"token_uri", ""}}),
                           keyFile({{"private_key_id", nullptr}, {"audience", nullptr}})}) {
    auto creds = parseServiceAccountKey(file, {}, endpoints);
    ASSERT_TRUE(creds) << creds.error().text;
    EXPECT_EQ(creds->tokenUri, file.find("tokens.example") == std::string::npos
                                   ? "https://default.example/token"
                                   : "https://tokens.example/token");
  }
  // Parsing asks for nothing beyond the type. A missing email or private key comes out as an empty
  // string, and an unusable key shows up later, when the client first signs.
  auto minimal = parseServiceAccountKey(R"({"type":"service_account"})", {}, endpoints);
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->tokenUri, "https://default.example/token");
  EXPECT_EQ(minimal->privateKey, "");
}

TEST(ServiceAccountKeyFile, RefusesWhatIsNotAServiceAccountKeyWithoutQuotingIt) {
  // Starts a JSON object with the key's base64 text inside it, then appends copies of its own
  // beginning: the size doubles up to about 1 MiB, then grows by 1 MiB a step until it reaches 50
  // MiB. The input is thus both large and full of key material that the error must not repeat.
  std::string garbage = R"({"private_key":")" + pemBody(readKeyFixture("rsa_pkcs8.pem"));
  while (garbage.size() < 50u * 1024 * 1024) garbage += garbage.substr(0, 1 << 20);
  // Errors name the JSON type that was found and leave out the value. The type member is the
  // exception: a plausible name such as "authorized_user" is quoted to help the user, while a
  // whole key pasted there is described without being shown. A null type counts as missing, but a
  // number is a wrong type.
  const std::vector<KeyFileCase> cases = {
      {"empty", "", "key file is not valid json"},
      {"not json", "client_email=robot", "key file is not valid json"},
      {"50 MB that never closes", garbage, "key file is not valid json"},
      {"array", "[]", "key file is a json array, not an object"},
      {"string", R"("service_account")", "key file is a json string, not an object"},
      {"null", "null", "key file is a json null, not an object"},
      {"number email", keyFile({{"client_email", 42}}),
       R"("client_email" must be a string, not number)"},
      {"object key", keyFile({{"private_key", json::Object{}}}),
       R"("private_key" must be a string, not object)"},
      {"boolean token uri", keyFile({{"token_uri", true}}),
       R"("token_uri" must be a string, not boolean)"},
      {"array audience", keyFile({{"audience", json::Array{}}}),
       R"("audience" must be a string, not array)"},
      {"numeric key id", keyFile({{"private_key_id", 7}}),
       R"("private_key_id" must be a string, not number)"},
      {"numeric type", keyFile({{"type", 1}}), R"("type" must be a string, not number)"},
      {"no type", keyFile({{"type", nullptr}}),
       R"('type' field is missing (expected "service_account"))"},
      {"user credentials", keyFile({{"type", "authorized_user"}}),
       R"('type' field is "authorized_user" (expected "service_account"))"},
      {"key pasted as type", keyFile({{"type", readKeyFixture("rsa_pkcs8.pem")}}),
       R"('type' field is not a type name (expected "service_account"))"},
  };
  const std::string keyBody = pemBody(readKeyFixture("rsa_pkcs8.pem"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = parseServiceAccountKey(c.file, {kCalendarScope}, Endpoints{});
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().text, c.error);
    // Checked apart from the exact text, so that if the wording changes, a leak of key material is
    // still reported as a failure of its own.
    EXPECT_FALSE(leaksAny(creds.error().text, keyBody));
  }
}

}  // namespace
}  // namespace ov::services
