// Google service-account sign-in: the key file and the OAuth 2.0 JWT bearer grant (RFC 7523) at
// Google's token endpoint. Google Calendar and Gmail both stand on it, each with its own scope
// and its own way of getting at the key file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/result.h"
#include "services/auth/bearer_client.h"
#include "services/auth/token_source.h"
#include "services/run_context.h"

namespace ov::services {

// Service-account key files are about 2.3 KB; anything past this is not one, and an endless
// source (a device, a pipe that never closes) must not make the run grow without bound.
inline constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;

struct ServiceAccountCredentials {
  std::string email;       // "client_email": the assertion's issuer
  std::string privateKey;  // "private_key": PEM or bare DER, parsed only when a token is needed
  std::string keyId;       // "private_key_id": the assertion's "kid"
  std::string tokenUri;    // "token_uri", or Google's token endpoint
  std::string audience;    // "audience": replaces the token endpoint as "aud" when set
  std::string subject;     // the user to act for; empty: the service account acts as itself
  std::vector<std::string> scopes;
};

// Decodes a service-account key file. On failure the error is the detail alone (callers put
// their own prefix before it); it names members but never quotes the file's content.
Result<ServiceAccountCredentials> parseServiceAccountKey(std::string_view fileBytes,
                                                         std::vector<std::string> scopes,
                                                         const Endpoints& endpoints);

// The JWT bearer grant: each token() signs a fresh assertion with the key and exchanges it at the
// token endpoint. Errors read "oauth2: cannot fetch token: <detail>" and never carry the key,
// the assertion or a token. Each assertion (and its signature alone) goes into `secrets` before
// it is sent.
class ServiceAccountTokenSource final : public TokenSource {
 public:
  ServiceAccountTokenSource(std::shared_ptr<http::Client> http,
                            ServiceAccountCredentials credentials,
                            std::shared_ptr<Secrets> secrets);
  Result<AccessToken> token(std::int64_t now) override;
  // The token endpoint, the account, its key id and key, the audience, the scopes and the
  // subject: a token is kept for exactly this credential.
  std::optional<std::string> identity() const override;

 private:
  std::shared_ptr<http::Client> http_;
  ServiceAccountCredentials credentials_;
  std::shared_ptr<Secrets> secrets_;
};

// The authorised client of a service account: its grant and its requests over one HTTPS client
// of the run. Sends nothing until the first request. The private key, and later the assertions
// and tokens, are the command's secrets (ctx.secrets).
std::shared_ptr<BearerClient> newServiceAccountClient(const RunContext& ctx,
                                                      ServiceAccountCredentials credentials);

}  // namespace ov::services
