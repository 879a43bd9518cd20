// What the sandbox shows and injects for Microsoft: faults in each host's error shape, the
// status page section, and the config that sets it up.
#include <stdexcept>

#include "sandbox_fixture.h"

namespace ov::sandbox::testing {
namespace {

TEST(MicrosoftFaults, GraphShapeForEachStatus) {
  struct Case {
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {429, "TooManyRequests", "Please retry again later."},
      {503, "ServiceUnavailable", "Service unavailable"},
      {500, "InternalServerError", "Internal server error"},
      {504, "GatewayTimeout", "Gateway timeout"},
      {404, "ResourceNotFound", "Resource could not be discovered."},
      {507, "InternalServerError", "Internal server error"},
      {418, "BadRequest", "Bad request."},
  };
  Sandbox sandbox;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Response r = sandbox.service->faultFor("graph.microsoft.com", c.status);
    EXPECT_EQ(r.status, c.status);
    const json::Value body = parsed(r);
    EXPECT_EQ(member(body, "error/code"), c.code);
    EXPECT_EQ(member(body, "error/message"), c.message);
    EXPECT_EQ(member(body, "error/innerError/date"), "2027-01-15T08:00:00");
    EXPECT_FALSE(member(body, "error/innerError/request-id").empty());
    EXPECT_EQ(headerValue(r.headers, "request-id"), member(body, "error/innerError/request-id"));
  }
}

TEST(MicrosoftFaults, TokenHostShape) {
  Sandbox sandbox;
  struct Case {
    int status;
    std::string error;
    int code;
  };
  const Case cases[] = {
      {429, "temporarily_unavailable", 90033},
      {503, "temporarily_unavailable", 90033},
      {400, "invalid_request", 90023},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The core asks by host: the token host must not answer in Graph's shape.
    Response r = sandbox.service->faultFor("login.microsoftonline.com", c.status);
    EXPECT_EQ(r.status, c.status);
    const json::Value body = parsed(r);
    EXPECT_EQ(member(body, "error"), c.error);
    EXPECT_EQ(body.find("error_codes")->asArray().at(0).asNumber(), c.code);
    EXPECT_EQ(member(body, "timestamp"), "2027-01-15 08:00:00Z");
    EXPECT_EQ(member(body, "error_description").rfind("AADSTS" + std::to_string(c.code), 0), 0u);
  }
}

TEST(MicrosoftStatus, ListsEventsAndMailsEscaped) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox
                .graph("POST", "/users/" + segment("<ann>@example.org") + "/events",
                       R"({"subject":"<script>alert('x')</script> & co",)"
                       R"("start":{"dateTime":"2027-01-20T10:00:00","timeZone":"UTC"},)"
                       R"("end":{"dateTime":"2027-01-20T11:00:00","timeZone":"UTC"}})")
                .status,
            201);
  ASSERT_EQ(sandbox
                .graph("POST", "/users/ann@example.org/sendMail",
                       R"({"message":{"subject":"Hi \"there\" <b>",)"
                       R"("toRecipients":[{"emailAddress":{"address":"bob@example.org"}}]}})")
                .status,
            202);
  const std::string html = sandbox.status();
  EXPECT_EQ(html.rfind("<section id=\"service-microsoft\">", 0), 0u);
  EXPECT_NE(html.find("<h2>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; co"),
            std::string::npos);
  EXPECT_NE(html.find("&lt;ann&gt;@example.org"), std::string::npos);
  EXPECT_NE(html.find("2027-01-20T10:00:00.0000000 UTC"), std::string::npos);
  EXPECT_NE(html.find("graph-000001.eml"), std::string::npos);
  EXPECT_NE(html.find("Hi &quot;there&quot; &lt;b&gt;"), std::string::npos);
  EXPECT_NE(html.find("bob@example.org"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  // No credential reaches the page.
  EXPECT_EQ(html.find(sandbox.bearer), std::string::npos);
}

TEST(MicrosoftConfig, MalformedSectionsAreRefusedWithAClearMessage) {
  struct Case {
    const char* config;
    const char* message;  // a part of it
  };
  const Case cases[] = {
      {R"([])", "must be an object"},
      {R"({"clients":{}})", "microsoft.clients must be an array"},
      {R"({"clients":[{"tenant":"t","clientId":"c"}]})", "microsoft.clients[0]"},
      {R"({"clients":[{"tenant":"t","clientId":"c","clientSecret":""}]})", "clientSecret"},
      {R"({"tokens":"abc"})", "microsoft.tokens must be an array"},
      {R"({"tokens":[""]})", "non-empty strings"},
      {R"({"batchResponseOrder":"random"})", "batchResponseOrder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    ov::testing::TempDir dir;
    StateDir state(dir.path());
    auto config = json::parse(c.config);
    ASSERT_TRUE(config);
    ServiceSetup setup;
    setup.config = &*config;
    setup.state = &state;
    setup.now = [] { return kStart; };
    try {
      microsoft::makeMicrosoftService(setup);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // No section at all is the default setup.
  ov::testing::TempDir dir;
  StateDir state(dir.path());
  ServiceSetup setup;
  setup.state = &state;
  auto service = makeMicrosoftService(setup);
  EXPECT_EQ(service->name(), "microsoft");
  EXPECT_EQ(service->hosts(),
            (std::vector<std::string>{"login.microsoftonline.com", "graph.microsoft.com"}));
}

}  // namespace
}  // namespace ov::sandbox::testing
