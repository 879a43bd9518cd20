// Graph sign-in: a ready token from the data, or the client-credentials grant against a local
// fake of the identity platform's token endpoint. The token's only visible effect is the bearer
// header that a fake of Graph receives, so the runs read one event.
#include "services/msgraph/graph_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgraph/graph_fixture.h"
#include "platform/http/encoding.h"

namespace ov::testing {
namespace {

using fakes::Misbehaviour;
using fakes::RecordedRequest;

// These three texts are compared whole with the printed line, so rewording one in the service
// fails the tests below. Each names the first credential found wanting, in the order tenant,
// client, secret.
constexpr const char* kTenantMessage =
    "tenantID is required and must be a non-empty string when accessToken is not provided";
constexpr const char* kClientMessage =
    "clientID is required and must be a non-empty string when accessToken is not provided";
constexpr const char* kSecretMessage =
    "clientSecret is required and must be a non-empty string when accessToken is not provided";

// The smallest event the fake of Graph can return. It comes back nested under "answer" in
// kRetrieved, which is the entire line a successful getEvent prints, with its closing newline.
const std::string kEvent = "{\"id\":\"e1\"}";
const std::string kRetrieved =
    "{\"success\":true,\"message\":\"Event retrieved successfully\",\"answer\":{\"id\":\"e1\"}}\n";

// Calls the decoder directly, without a server. The accepted table shows what is tolerated in an
// answer, the refused table which fault is reported and with which text.
TEST(GraphTokenResponse, DecodesTheFirstValueAndChecksTheTypesOfItsMembers) {
  struct Accepted {
    std::string body;
    std::string token;
  };
  // Decoding stops after the first JSON value, so a second object or garbage behind it changes
  // nothing. For a repeated member the last value wins, so "a" then "b" gives "b", but null leaves
  // what was there, so "a" then null stays "a". Unknown members may have any type.
  const std::vector<Accepted> accepted = {
      {"{\"token_type\":\"Bearer\",\"expires_in\":3599,\"access_token\":\"t1\"}", "t1"},
      {"  \r\n{\"access_token\":\"t1\"}{\"access_token\":\"t2\"} and then garbage", "t1"},
      {"{\"access_token\":\"a\",\"access_token\":\"b\"}", "b"},
      {"{\"access_token\":\"a\",\"access_token\":null}", "a"},
      {"{\"access_token\":\"t1\",\"expires_in\":-5,\"other\":[1.5,{\"x\":\"y\"}],\"Scope\":7}",
       "t1"},
      {"{\"access_token\":\"t1\",\"expires_in\":9223372036854775807}", "t1"},
      // Nothing to use is not an error at this step: Graph refuses the empty token itself.
      {"{}", ""},
      {"{\"access_token\":\"\"}", ""},
      {"{\"access_token\":null,\"token_type\":null,\"expires_in\":null}", ""},
      {"null", ""},
      {"null{\"access_token\":\"t1\"}", ""},
  };
  for (const auto& c : accepted) {
    // The assertion comes before the dereference because a failed result holds no value to
    // compare.
    auto decoded = services::decodeTokenResponse(c.body);
    ASSERT_TRUE(decoded.has_value()) << c.body << ": " << decoded.error().text;
    EXPECT_EQ(decoded->AccessToken, c.token) << c.body;
  }
  // Uses the first row of the table for the other two members, so that row has to stay first and
  // keep its 3599 and "Bearer".
  auto full = services::decodeTokenResponse(accepted[0].body);
  EXPECT_EQ(full->ExpiresIn, 3599);
  EXPECT_EQ(full->TokenType, "Bearer");
  // Read from the literal: as a double the largest values round past the 64-bit range.
  for (const std::string seconds : {"9223372036854775807", "9223372036854775800"}) {
    auto largest = services::decodeTokenResponse("{\"expires_in\":" + seconds + "}");
    ASSERT_TRUE(largest.has_value()) << seconds;
    // Compared as text, so that each digit has to survive. 9223372036854775807 is the largest
    // signed 64-bit value, and both literals would become 9223372036854775808 as a double, one
    // past the range.
    EXPECT_EQ(std::to_string(largest->ExpiresIn), seconds);
  }
  // The rule for repeats holds for these members too: the number goes from 1 to 2, while the null
  // leaves token_type at "a".
  auto repeated = services::decodeTokenResponse(
      "{\"expires_in\":1,\"token_type\":\"a\",\"expires_in\":2,\"token_type\":null}");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->ExpiresIn, 2);
  EXPECT_EQ(repeated->TokenType, "a");

  struct Refused {
    std::string body;
    std::string error;
  };
  // Shared by the four rows whose expires_in is a number of the wrong form. 3599.0 and 3.6e3 are
  // whole in value but not written as integers, and 9223372036854775808 is one above the 64-bit
  // maximum.
  const std::string notInteger =
      "token response member \"expires_in\" is not an integer of at most 64 bits";
  // The rows go from text that is not JSON, through JSON that is not an object, to members of the
  // wrong type. Offsets count bytes from zero, so the cut-off object of 20 bytes fails at offset
  // 20. Every occurrence of a member is checked: "x" followed by a valid 5 is still refused.
  const std::vector<Refused> refused = {
      {"", "unexpected end of json input at offset 0"},
      {"  ", "unexpected end of json input at offset 2"},
      {"<html>", "invalid character '<' looking for beginning of value at offset 0"},
      {"{\"access_token\":\"t1\"", "unexpected end of json input at offset 20"},
      {"[{\"access_token\":\"t1\"}]", "token response is a json array, not an object"},
      {"\"t1\"", "token response is a json string, not an object"},
      {"3599", "token response is a json number, not an object"},
      {"true", "token response is a json boolean, not an object"},
      {"{\"access_token\":\"t1\",\"expires_in\":\"3599\"}",
       "token response member \"expires_in\" is string, expected number"},
      {"{\"access_token\":\"t1\",\"expires_in\":3599.0}", notInteger},
      {"{\"access_token\":\"t1\",\"expires_in\":1.5}", notInteger},
      {"{\"access_token\":\"t1\",\"expires_in\":3.6e3}", notInteger},
      {"{\"access_token\":\"t1\",\"expires_in\":9223372036854775808}", notInteger},
      {"{\"expires_in\":\"x\",\"expires_in\":5,\"access_token\":\"t1\"}",
       "token response member \"expires_in\" is string, expected number"},
      {"{\"access_token\":5}", "token response member \"access_token\" is number, expected string"},
      {"{\"access_token\":\"t1\",\"token_type\":{}}",
       "token response member \"token_type\" is object, expected string"},
  };
  for (const auto& c : refused) {
    auto decoded = services::decodeTokenResponse(c.body);
    ASSERT_FALSE(decoded.has_value()) << c.body;
    EXPECT_EQ(decoded.error().text, c.error) << c.body;
  }
}

// A usable accessToken bypasses the grant, so the data holds no tenant, client or secret and the
// run must still succeed.
TEST_F(GraphTest, AReadyTokenIsTrimmedAndNeedsNoCredentials) {
  answerGraph("GET", "/users/u/events/e1", 200, kEvent);
  // U+3000 and U+00A0 count as white space as well as the ASCII blanks.
  EXPECT_EQ(run("getEvent",
                "{\"accessToken\":\"\\u3000 \\t ready-token \\u00a0\\n\",\"userID\":\"u\","
                "\"eventID\":\"e1\"}"),
            kRetrieved);
  // The count is asserted first because the next line indexes the list.
  const auto seen = graph_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer ready-token");
  // The token fake is set up to answer, so only its empty request list proves that no grant was
  // asked for.
  EXPECT_TRUE(login_.requests().empty());
}

// An accessToken that is missing, blank or not a string counts as not given. It is not an error,
// and the credentials beside it are used.
TEST_F(GraphTest, WithoutAUsableReadyTokenTheGrantIsAsked) {
  answerGraph("GET", "/users/u/events/e1", 200, kEvent);
  // Each fragment is empty or ends in a comma, because it is pasted directly in front of
  // kCredentials to make one JSON object.
  for (const std::string readyToken :
       {"", "\"accessToken\":\"\",", "\"accessToken\":\" \\t\",", "\"accessToken\":5,",
        "\"accessToken\":true,", "\"accessToken\":null,", "\"accessToken\":[\"t\"],"}) {
    EXPECT_EQ(
        run("getEvent", "{" + readyToken + kCredentials + ",\"userID\":\"u\",\"eventID\":\"e1\"}"),
        kRetrieved)
        << readyToken;
    ASSERT_FALSE(graph_.requests().empty());
    // The fakes keep their requests across the loop, so back() is the one from this run. Its
    // bearer value is the token that SetUp made the token fake return, not anything from the
    // fragment.
    EXPECT_EQ(graph_.requests().back().header("Authorization"), std::string("Bearer ") + kToken);
  }

  const auto tokenRequests = login_.requests();
  // Seven fragments make seven grants. Each run creates a new service, and no token is carried
  // from one run to the next.
  ASSERT_EQ(tokenRequests.size(), 7u);
  const RecordedRequest& r = tokenRequests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kTokenPath);
  // The credentials travel in the body only. A query here would put them into the address.
  EXPECT_EQ(r.query, "");
  // ourHeaders drops host, user-agent and content-length, so this fails as soon as the command
  // adds a header of its own.
  EXPECT_EQ(ourHeaders(r), std::set<std::string>{"content-type"});
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  // The whole body is compared, which fixes the order of the fields as well as their encoding. In
  // the secret "+" becomes %2B, "/" becomes %2F and a space becomes "+". The scope is built from
  // the address of the fake, as SetUp does it.
  EXPECT_EQ(r.body, std::string("client_id=client-1&client_secret=") + kSecretFormEncoded +
                        "&grant_type=client_credentials&scope=" +
                        http::queryEscape(graph_.baseUrl() + "/.default"));
}

// The tenant comes from the data and is put into the path of the token address, so a separator in
// it must not add a segment or start a query.
TEST_F(GraphTest, TheTenantIsOnePathSegmentAndIsNotTrimmed) {
  // Answers on any path, because the path differs for each tenant and is the thing being checked.
  login_.onAny([](const RecordedRequest&) { return reply(200, "{\"access_token\":\"t\"}"); });
  answerGraph("GET", "/users/u/events/e1", 200, kEvent);
  // "/", "?", "#", space and "%" are escaped while dots stay, so "../common" becomes the single
  // segment "..%2Fcommon" and cannot climb. In a path a space is %20, not the "+" of the form
  // body. A lone space is not empty, so it is accepted and sent.
  const struct {
    std::string tenant;
    std::string path;
  } cases[] = {
      {"contoso.onmicrosoft.com", "/contoso.onmicrosoft.com/oauth2/v2.0/token"},
      {"a/b?c#d %e", "/a%2Fb%3Fc%23d%20%25e/oauth2/v2.0/token"},
      {"../common", "/..%2Fcommon/oauth2/v2.0/token"},
      {" ", "/%20/oauth2/v2.0/token"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("getEvent", "{\"tenantID\":" + jsonString(c.tenant) +
                                  ",\"clientID\":\"c\",\"clientSecret\":\"s\",\"userID\":\"u\","
                                  "\"eventID\":\"e1\"}"),
              kRetrieved);
    ASSERT_FALSE(login_.requests().empty());
    EXPECT_EQ(login_.requests().back().path, c.path) << c.tenant;
  }
}

// The credentials are checked before userID and eventID: "{}" lacks all of them and the tenant is
// the one reported. A value that is empty or not a string is treated like a missing one.
TEST_F(GraphTest, MissingCredentialsAreNamedInOrderBeforeAnyOtherKey) {
  const struct {
    const char* data;
    const char* message;
  } cases[] = {
      {"{}", kTenantMessage},
      {"{\"accessToken\":\" \",\"userID\":\"u\",\"eventID\":\"e\"}", kTenantMessage},
      {"{\"clientID\":\"c\",\"clientSecret\":\"s\"}", kTenantMessage},
      {"{\"tenantID\":\"\",\"clientID\":\"c\",\"clientSecret\":\"s\"}", kTenantMessage},
      {"{\"tenantID\":7,\"clientID\":\"c\",\"clientSecret\":\"s\"}", kTenantMessage},
      {"{\"tenantID\":\"t\"}", kClientMessage},
      {"{\"tenantID\":\"t\",\"clientID\":null,\"clientSecret\":\"s\"}", kClientMessage},
      {"{\"tenantID\":\"t\",\"clientID\":\"c\"}", kSecretMessage},
      {"{\"tenantID\":\"t\",\"clientID\":\"c\",\"clientSecret\":\"\"}", kSecretMessage},
      {"{\"tenantID\":\"t\",\"clientID\":\"c\",\"clientSecret\":{}}", kSecretMessage},
  };
  for (const auto& c : cases) {
    // All four actions get the same data, since each has to sign in before it looks at its own
    // keys.
    for (const char* action : {"createEvent", "modifyEvent", "deleteEvent", "getEvent"}) {
      EXPECT_EQ(run(action, c.data), failed(c.message)) << action << " " << c.data;
    }
  }
  // Checked once after the loops, because one stray request from any of the runs would still be in
  // the lists.
  EXPECT_TRUE(login_.requests().empty());
  EXPECT_TRUE(graph_.requests().empty());
}

// Two kinds of failure are told apart. A status other than 200 is reported with the body as
// received, even if that body holds a token, and a 200 that cannot be decoded is reported with the
// decoder's text.
TEST_F(GraphTest, TokenEndpointAnswersThatGiveNoToken) {
  const std::string data = "{" + kCredentials + ",\"userID\":\"u\",\"eventID\":\"e1\"}";
  const std::string refusal =
      "{\"error\":\"invalid_client\",\"error_description\":\"AADSTS7000215: Invalid client "
      "secret provided.\",\"error_codes\":[7000215]}";
  const struct {
    int status;
    std::string body;
    std::string line;
  } cases[] = {
      {400, refusal, failed("failed to get access token, status: 400, body: " + refusal)},
      {401, "", failed("failed to get access token, status: 401, body: ")},
      {503, "<html>busy</html>",
       failed("failed to get access token, status: 503, body: "
              "<html>busy</html>")},
      // Only exactly 200 counts.
      {201, "{\"access_token\":\"t\"}",
       failed("failed to get access token, status: 201, body: {\"access_token\":\"t\"}")},
      {200, "{\"access_token\":\"t\",\"token_type\":\"Bearer\",\"expires_in\":\"3599\"}",
       failed("failed to parse token response: token response member \"expires_in\" is string, "
              "expected number")},
      {200, "<html>",
       failed("failed to parse token response: invalid character '<' looking for "
              "beginning of value at offset 0")},
      {200, "", failed("failed to parse token response: unexpected end of json input at offset 0")},
      {200, "[\"t\"]",
       failed("failed to parse token response: token response is a json array, not an object")},
  };
  for (const auto& c : cases) {
    // Takes the place of the good answer from SetUp, and in later rounds of the previous case.
    answerToken(c.status, c.body);
    EXPECT_EQ(run("getEvent", data), c.line) << c.status << " " << c.body;
  }
  // Without a token the run has to end at sign-in, so Graph is never called.
  EXPECT_TRUE(graph_.requests().empty());
}

// An answer without a token decodes successfully, so the run goes on and the error the user sees
// is the one from Graph.
TEST_F(GraphTest, AnEmptyOrMissingAccessTokenGoesToGraphWhichRefusesIt) {
  const std::string refusal =
      "{\"error\":{\"code\":\"InvalidAuthenticationToken\",\"message\":\"Access token is "
      "empty.\"}}";
  answerGraph("GET", "/users/u/events/e1", 401, refusal);
  for (const char* body :
       {"{\"token_type\":\"Bearer\",\"expires_in\":3599}", "{\"access_token\":\"\"}", "null"}) {
    answerToken(200, body);
    EXPECT_EQ(run("getEvent", "{" + kCredentials + ",\"userID\":\"u\",\"eventID\":\"e1\"}"),
              failed("Failed to retrieve event: " + refusal))
        << body;
    ASSERT_FALSE(graph_.requests().empty());
    // "Bearer " and nothing after it (the fake trims the value it records).
    EXPECT_EQ(graph_.requests().back().header("Authorization"), "Bearer");
  }
}

// Following a redirect would hand the client secret in the body to another address. A 3xx answer
// is therefore treated like any other status that is not 200.
TEST_F(GraphTest, TheGrantFollowsNoRedirect) {
  fakes::FakeServer elsewhere;
  // This server would give a valid token to any method on any path, so a client that followed the
  // redirect would get past sign-in and the expected line would not appear.
  elsewhere.onAny([](const RecordedRequest&) { return reply(200, "{\"access_token\":\"t\"}"); });
  for (int status : {307, 308, 302}) {
    // The status is captured by value because the loop variable changes. The server can be
    // captured by reference because the handler runs only while this test does.
    login_.on("POST", kTokenPath, [&elsewhere, status](const RecordedRequest&) {
      fakes::Reply moved = reply(status, "moved", "text/plain");
      moved.headers = {{"Location", elsewhere.baseUrl() + kTokenPath}};
      return moved;
    });
    EXPECT_EQ(
        run("getEvent", "{" + kCredentials + ",\"userID\":\"u\",\"eventID\":\"e1\"}"),
        failed("failed to get access token, status: " + std::to_string(status) + ", body: moved"));
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  // Stricter than the empty request list: not even a connection was opened.
  EXPECT_EQ(elsewhere.connectionCount(), 0u);
  EXPECT_TRUE(graph_.requests().empty());
}

TEST_F(GraphTest, NoAnswerFromTheTokenEndpoint) {
  const std::string data = "{" + kCredentials + ",\"userID\":\"u\",\"eventID\":\"e1\"}";
  // Written by hand instead of with failed(), which would close the string, because the text after
  // it comes from the transport and is not fixed here.
  const std::string prefix = "{\"success\":false,\"message\":\"failed to get access token: ";
  for (auto fault : {Misbehaviour::ResetConnection, Misbehaviour::Garbage,
                     Misbehaviour::TruncatedBody, Misbehaviour::Stall}) {
    login_.misbehave(fault, 50);
    const auto line = run("getEvent", data);
    // rfind with position 0 only matches at the start, so this is a test for the prefix.
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    // The 3 stands for the closing quote, the brace and the newline, so a longer line means some
    // reason was given.
    EXPECT_GT(line.size(), prefix.size() + 3) << line;  // the transport's own text follows
  }
  // The fake behaves again, so the failures below come from the address alone. Each run builds its
  // service from ctx_, which is why a changed endpoint takes effect at once.
  login_.misbehave(Misbehaviour::None);

  ctx_.endpoints.microsoftLoginBase = "https://127.0.0.1:1";  // nothing listens there
  const auto refused = run("getEvent", data);
  EXPECT_EQ(refused.rfind(prefix + "couldn't connect to server", 0), 0u) << refused;

  ctx_.endpoints.microsoftLoginBase = "http://" + login_.baseUrl().substr(8);
  EXPECT_EQ(run("getEvent", data),
            failed("failed to create token request: token endpoint is not an https url"));
  EXPECT_TRUE(graph_.requests().empty());
}

// Bodies of failed answers are printed, so a server that repeats the request would put the secret
// on the output.
TEST_F(GraphTest, AnEchoedClientSecretIsMasked) {
  // The secret comes back twice, once form-encoded within the body and once as it is. The two
  // spellings differ, so masking just the plain one would let the encoded one through.
  login_.on("POST", kTokenPath, [](const RecordedRequest& r) {
    return reply(401, "{\"echo\":\"" + r.body + "\",\"raw\":\"" + kSecret + "\"}");
  });
  const std::string line =
      run("getEvent", "{" + kCredentials + ",\"userID\":\"u\",\"eventID\":\"e1\"}");
  // Only the secret is replaced. The client id, the scope and the rest of the body stay readable.
  EXPECT_EQ(line, failed("failed to get access token, status: 401, body: "
                         "{\"echo\":\"client_id=client-1&client_secret=[REDACTED]"
                         "&grant_type=client_credentials&scope=" +
                         http::queryEscape(graph_.baseUrl() + "/.default") +
                         "\",\"raw\":\"[REDACTED]\"}"));
}

}  // namespace
}  // namespace ov::testing
