// The identity platform's client-credentials grant and the bearer check on Graph.
#include <set>
#include <tuple>

#include "sandbox_fixture.h"

namespace ov::sandbox::testing {
namespace {

constexpr std::string_view kConfig = R"({"clients":[
  {"tenant":"Contoso.onmicrosoft.com","clientId":"app-1","clientSecret":"right~secret"},
  {"tenant":"contoso.onmicrosoft.com","clientId":"0b1c5e7a-9f3d-4c2b-8a6e-1d2f3a4b5c6d",
   "clientSecret":"guid-secret"}],
  "tokens":["handed-token"]})";
constexpr std::string_view kScope = "scope=https%3A%2F%2Fgraph.microsoft.com%2F.default";

struct TokenCase {
  const char* name;
  std::string tenant;
  std::string form;
  int status;
  std::string error;  // empty: a token is issued
  int code;
};

TEST(MicrosoftToken, GrantIsCheckedAsTheIdentityPlatformDoes) {
  const std::string grant = "&grant_type=client_credentials&" + std::string(kScope);
  const TokenCase cases[] = {
      {"configured client, right secret", "contoso.onmicrosoft.com",
       "client_id=app-1&client_secret=right%7Esecret" + grant, 200, "", 0},
      {"configured client, wrong secret", "contoso.onmicrosoft.com",
       "client_id=app-1&client_secret=wrong" + grant, 401, "invalid_client", 7000215},
      {"tenant matched without regard to case", "CONTOSO.onmicrosoft.com",
       "client_id=app-1&client_secret=wrong" + grant, 401, "invalid_client", 7000215},
      // A registered client is known by every spelling of its id and of its tenant, and
      // nowhere else: no spelling gets a token without its secret.
      {"client id in other case, wrong secret", "contoso.onmicrosoft.com",
       "client_id=APP-1&client_secret=wrong" + grant, 401, "invalid_client", 7000215},
      {"client id in other case, right secret", "contoso.ONMICROSOFT.com",
       "client_id=App-1&client_secret=right%7Esecret" + grant, 200, "", 0},
      {"guid client id in other case, wrong secret", "contoso.onmicrosoft.com",
       "client_id=0B1C5E7A-9F3D-4C2B-8A6E-1D2F3A4B5C6D&client_secret=wrong" + grant, 401,
       "invalid_client", 7000215},
      {"registered client under another tenant", "fabrikam.example",
       "client_id=app-1&client_secret=anything" + grant, 400, "unauthorized_client", 700016},
      {"registered client under another tenant, its own secret", "fabrikam.example",
       "client_id=APP-1&client_secret=right%7Esecret" + grant, 400, "unauthorized_client", 700016},
      {"unknown tenant, unknown client, any secret", "fabrikam.example",
       "client_id=app-9&client_secret=anything" + grant, 200, "", 0},
      {"unknown client, any secret", "contoso.onmicrosoft.com",
       "client_id=app-2&client_secret=anything" + grant, 200, "", 0},
      {"scope given as Graph's application id", "t1",
       "client_id=a&client_secret=s&grant_type=client_credentials&scope=00000003-0000-0000-c000-"
       "000000000000%2F.default",
       200, "", 0},
      {"fields in another order, '+' for nothing", "t1",
       std::string(kScope) + "&grant_type=client_credentials&client_secret=s+x&client_id=a", 200,
       "", 0},
      {"no grant_type", "t1", "client_id=a&client_secret=s&" + std::string(kScope), 400,
       "invalid_request", 900144},
      {"password grant", "t1",
       "client_id=a&client_secret=s&grant_type=password&" + std::string(kScope), 400,
       "unsupported_grant_type", 70003},
      {"no client_id", "t1", "client_secret=s" + grant, 400, "invalid_request", 900144},
      {"no scope", "t1", "client_id=a&client_secret=s&grant_type=client_credentials", 400,
       "invalid_request", 900144},
      {"delegated scope", "t1",
       "client_id=a&client_secret=s&grant_type=client_credentials&scope=Mail.Send", 400,
       "invalid_scope", 1002012},
      {"another resource", "t1",
       "client_id=a&client_secret=s&grant_type=client_credentials&scope=https%3A%2F%2Fexample."
       "org%2F.default",
       400, "invalid_resource", 500011},
      {"no secret", "t1", "client_id=a" + grant, 401, "invalid_client", 7000218},
      {"empty secret", "t1", "client_id=a&client_secret=" + grant, 401, "invalid_client", 7000218},
      {"broken escape", "t1", "client_id=a%G1&client_secret=s" + grant, 400, "invalid_request",
       90023},
      {"field given twice", "t1", "client_id=a&client_id=b&client_secret=s" + grant, 400,
       "invalid_request", 90023},
      {"tenant that is no name", "a%20b", "client_id=a&client_secret=s" + grant, 400,
       "invalid_request", 900023},
  };
  Sandbox sandbox{std::string(kConfig)};
  std::set<std::string> issued;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = sandbox.tokenRequest(c.tenant, c.form);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body.find("right~secret"), std::string::npos);
    const json::Value answer = parsed(r);
    if (c.error.empty()) {
      EXPECT_EQ(member(answer, "token_type"), "Bearer");
      ASSERT_NE(answer.find("expires_in"), nullptr);
      EXPECT_EQ(answer.find("expires_in")->asNumber(), 3599);
      EXPECT_EQ(answer.find("ext_expires_in")->asNumber(), 3599);
      const std::string token = member(answer, "access_token");
      EXPECT_GE(token.size(), 40u);
      EXPECT_TRUE(issued.insert(token).second) << "a token was issued twice";
      // The token opens Graph.
      sandbox.bearer = token;
      EXPECT_EQ(sandbox.graph("GET", "/users/ann@example.org/events").status, 200);
      continue;
    }
    EXPECT_EQ(member(answer, "error"), c.error);
    const json::Value* codes = answer.find("error_codes");
    ASSERT_TRUE(codes && codes->isArray() && codes->asArray().size() == 1);
    EXPECT_EQ(codes->asArray()[0].asNumber(), c.code);
    EXPECT_EQ(
        member(answer, "error_description").rfind("AADSTS" + std::to_string(c.code) + ": ", 0), 0u)
        << member(answer, "error_description");
    EXPECT_FALSE(member(answer, "trace_id").empty());
    EXPECT_FALSE(member(answer, "timestamp").empty());
    // The trace, correlation and time close the description, each on a line of its own.
    EXPECT_NE(member(answer, "error_description")
                  .find("\r\nTrace ID: " + member(answer, "trace_id") +
                        "\r\nCorrelation ID: " + member(answer, "correlation_id") +
                        "\r\nTimestamp: " + member(answer, "timestamp")),
              std::string::npos)
        << member(answer, "error_description");
    EXPECT_EQ(member(answer, "error_uri"),
              "https://login.microsoftonline.com/error?code=" + std::to_string(c.code));
  }
}

TEST(MicrosoftToken, OnlyPostToTheTokenPathIsAnEndpoint) {
  Sandbox sandbox;
  const std::string form =
      "client_id=a&client_secret=s&grant_type=client_credentials&" + std::string(kScope);
  EXPECT_EQ(sandbox.tokenRequest("t1", form, "GET").status, 405);
  Response r =
      sandbox.send(makeRequest("login.microsoftonline.com", "POST", "/t1/oauth2/token", form));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(member(parsed(r), "error"), "invalid_request");
}

TEST(MicrosoftToken, IssuedTokenLastsAnHour) {
  Sandbox sandbox;
  sandbox.bearer = sandbox.token();
  sandbox.clock += 3599;
  EXPECT_EQ(sandbox.graph("GET", "/users/ann@example.org/events").status, 200);
  sandbox.clock += 1;
  Response r = sandbox.graph("GET", "/users/ann@example.org/events");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(member(parsed(r), "error/message"),
            "Lifetime validation failed, the token is expired.");
  // Tokens live in memory only: a restarted sandbox knows none of them.
  sandbox.clock = kStart;
  sandbox.bearer = sandbox.token();
  sandbox.start();
  EXPECT_EQ(sandbox.graph("GET", "/users/ann@example.org/events").status, 401);
}

TEST(MicrosoftToken, GraphRefusesCallsWithoutAValidBearer) {
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"no header", std::nullopt, 401, "Access token is empty."},
      {"another scheme", "Basic YTpi", 401, "Access token is empty."},
      {"empty bearer", "Bearer ", 401, "Access token is empty."},
      {"unknown token", "Bearer not-one-of-ours", 401,
       "Access token validation failure. Invalid audience."},
      {"token from the config", "Bearer handed-token", 200, ""},
      {"scheme in lower case", "bearer handed-token", 200, ""},
  };
  // An event call and a batch: the batch is authorised as a whole.
  const std::tuple<std::string, std::string, std::string> kCalls[] = {
      {"GET", "/v1.0/users/ann@example.org/events", ""},
      {"POST", "/v1.0/$batch",
       R"({"requests":[{"id":"1","method":"GET","url":"/users/a/events"}]})"},
  };
  Sandbox sandbox{std::string(kConfig)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers;
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    for (const auto& [method, target, body] : kCalls) {
      Response r = sandbox.send(makeRequest("graph.microsoft.com", method, target, body, headers));
      EXPECT_EQ(r.status, c.status) << target << " " << r.body;
      if (c.status == 401) {
        const json::Value answer = parsed(r);
        EXPECT_EQ(member(answer, "error/code"), "InvalidAuthenticationToken");
        EXPECT_EQ(member(answer, "error/message"), c.message);
        EXPECT_FALSE(member(answer, "error/innerError/request-id").empty());
        EXPECT_NE(headerValue(r.headers, "WWW-Authenticate").find("Bearer"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace ov::sandbox::testing
