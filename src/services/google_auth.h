// Google service-account authorisation: the key file, the OAuth 2.0 JWT bearer grant at the
// token endpoint, and an HTTP client that puts the access token on every request it sends.
// Google Calendar and Gmail both stand on it, each with its own scope and its own way of
// getting at the key file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/result.h"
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

struct AccessToken {
  std::string value;
  std::string type;                    // as the endpoint names it; the header always says Bearer
  std::optional<std::int64_t> expiry;  // seconds since the epoch; none: valid for the whole run
};

// Sends requests with "Authorization: Bearer <token>", fetching a token first whenever none
// valid is held. Holds the token for the rest of the run; never prints or stores it.
class GoogleAuthorizedClient {
 public:
  GoogleAuthorizedClient(const RunContext& ctx, ServiceAccountCredentials credentials);
  ~GoogleAuthorizedClient();
  GoogleAuthorizedClient(GoogleAuthorizedClient&&) noexcept;
  GoogleAuthorizedClient& operator=(GoogleAuthorizedClient&&) noexcept;

  // A failed token exchange is the error (status 0, text "oauth2: cannot fetch token: ...");
  // otherwise the service's answer, whatever its status, as http::Client gives it.
  Result<http::Response> send(http::Request request);

 private:
  bool holdsValidToken() const;

  std::function<std::int64_t()> now_;
  ServiceAccountCredentials credentials_;
  std::unique_ptr<http::Client> http_;
  std::optional<AccessToken> token_;
};

}  // namespace ov::services
