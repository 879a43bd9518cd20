// Microsoft sign-in for Graph: the OAuth 2.0 client-credentials grant (RFC 6749, section 4.4) at
// the identity platform's v2.0 token endpoint of one tenant, with Graph's default scope. The
// event, batch and mail operations reach it through MSGraphService::authenticate, which also
// takes a ready token from the data.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.h"
#include "platform/result.h"
#include "services/auth/token_source.h"
#include "services/run_context.h"

namespace ov::services {

// The messages of a missing credential, checked in this order.
inline constexpr std::string_view kTenantIDRequired =
    "tenantID is required and must be a non-empty string when accessToken is not provided";
inline constexpr std::string_view kClientIDRequired =
    "clientID is required and must be a non-empty string when accessToken is not provided";
inline constexpr std::string_view kClientSecretRequired =
    "clientSecret is required and must be a non-empty string when accessToken is not provided";

struct ClientCredentials {
  std::string tenantID;
  std::string clientID;
  std::string clientSecret;  // goes into the form body and nowhere else
};

// The members of the token endpoint's answer that are decoded; only AccessToken is used.
struct GraphTokenResponse {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;
  std::string TokenType;
};

// Decodes the first JSON value of a 200 answer; bytes after it are not looked at. null gives an
// empty response, any value but an object or null is an error, as is a member of the wrong type:
// "access_token" and "token_type" must be strings, "expires_in" an integer literal within 64
// bits (not "3600", not 3600.0, not 3.6e3); null counts as absent. The error text is the detail
// only and never quotes a string of the answer.
Result<GraphTokenResponse> decodeTokenResponse(std::string_view body);

// "<login base>/<tenant as one encoded path segment>/oauth2/v2.0/token".
std::string tokenEndpoint(std::string_view loginBase, std::string_view tenantID);

// The grant as a token source. The error texts are the messages the operations print:
// "failed to create token request: ...", "failed to get access token: ...",
// "failed to get access token, status: <code>, body: <body>" and
// "failed to parse token response: ...". A body that echoes the client secret has it masked.
// An empty "access_token" is not an error here: Graph refuses the empty token itself.
class ClientCredentialsTokenSource final : public TokenSource {
 public:
  ClientCredentialsTokenSource(std::shared_ptr<http::Client> http, ClientCredentials credentials,
                               const Endpoints& endpoints);
  Result<AccessToken> token(std::int64_t now) override;
  // The token endpoint, the tenant, the client, its secret and the scope: a token is kept for
  // exactly this credential.
  std::optional<std::string> identity() const override;

 private:
  std::shared_ptr<http::Client> http_;
  ClientCredentials credentials_;
  std::string loginBase_;
  std::string scope_;
};

}  // namespace ov::services
