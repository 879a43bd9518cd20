// The identity platform's token endpoint and the bearer check of every Graph request.
#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <string>

#include "platform/crypto/base64.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/text/ascii.h"
#include "sandbox/microsoft/microsoft_internal.h"

namespace ov::sandbox::microsoft::detail {

Response MicrosoftService::loginError(int status, std::string_view error, int code,
                                      std::string description) const {
  const std::string trace = uuid();
  const std::string correlation = uuid();
  const std::string stamp = loginTimestamp(now());
  // The parts of the description are lines of their own, as the identity platform writes them.
  const std::string full = "AADSTS" + std::to_string(code) + ": " + description +
                           "\r\nTrace ID: " + trace + "\r\nCorrelation ID: " + correlation +
                           "\r\nTimestamp: " + stamp;
  std::string body =
      "{\"error\":" + jsonString(error) + ",\"error_description\":" + jsonString(full) +
      ",\"error_codes\":[" + std::to_string(code) + "],\"timestamp\":" + jsonString(stamp) +
      ",\"trace_id\":" + jsonString(trace) + ",\"correlation_id\":" + jsonString(correlation) +
      ",\"error_uri\":" +
      jsonString("https://login.microsoftonline.com/error?code=" + std::to_string(code)) + "}";
  Response r = Response::text(status, std::move(body), std::string(kLoginType));
  r.headers.emplace_back("Cache-Control", "no-store, no-cache");
  r.headers.emplace_back("Pragma", "no-cache");
  return r;
}

// ---------------------------------------------------------------------------------------------
// The token endpoint

Response MicrosoftService::token(const Request& request) {
  auto segments = pathSegments(request.path);
  if (!segments || segments->size() != 4 || (*segments)[1] != "oauth2" ||
      (*segments)[2] != "v2.0" || (*segments)[3] != "token") {
    return loginError(404, "invalid_request", 90011,
                      "The request path is not an endpoint of the identity platform.");
  }
  if (request.method != "POST") {
    return loginError(405, "invalid_request", 900561,
                      "The endpoint only accepts POST requests. Received a " +
                          std::string(request.method == "GET" ? "GET" : "different") + " request.");
  }
  const std::string& tenant = (*segments)[0];
  const bool tenantOk = !tenant.empty() && tenant.size() <= 256 &&
                        std::all_of(tenant.begin(), tenant.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '-' || c == '.';
                        });
  if (!tenantOk) {
    return loginError(400, "invalid_request", 900023,
                      "Specified tenant identifier is neither a valid DNS name, nor a valid "
                      "external domain.");
  }
  if (request.body.size() > kMaxFormBytes) {
    return loginError(400, "invalid_request", 90023, "The request body is too large.");
  }
  auto pairs = formPairs(request.body, true);
  if (!pairs) return loginError(400, "invalid_request", 90023, "The request body is malformed.");
  std::map<std::string, std::string> form;
  for (auto& [name, value] : *pairs) {
    if (!form.emplace(name, value).second) {
      return loginError(400, "invalid_request", 90023,
                        "A parameter is given more than once in the request body.");
    }
  }
  const auto field = [&](const char* name) -> std::string {
    const auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  const auto missing = [&](std::string_view name) {
    return loginError(
        400, "invalid_request", 900144,
        "The request body must contain the following parameter: '" + std::string(name) + "'.");
  };
  const std::string grant = field("grant_type");
  if (grant.empty()) return missing("grant_type");
  const std::string clientId = field("client_id");
  if (clientId.empty()) return missing("client_id");
  if (grant != "client_credentials") {
    return loginError(400, "unsupported_grant_type", 70003,
                      "The app requested an unsupported grant type.");
  }
  const std::string scope = field("scope");
  if (scope.empty()) return missing("scope");
  if (scope != kDefaultScope && scope != kGraphAppScope) {
    if (scope.size() < 9 || scope.compare(scope.size() - 9, 9, "/.default") != 0) {
      return loginError(400, "invalid_scope", 1002012,
                        "The provided value for scope is not valid. Client credential flows "
                        "must have a scope value with /.default suffixed to the resource "
                        "identifier (application ID URI).");
    }
    return loginError(400, "invalid_resource", 500011,
                      "The resource principal named in the scope was not found in the tenant. "
                      "This sandbox issues tokens for Microsoft Graph only.");
  }
  const std::string secret = field("client_secret");
  if (secret.empty()) {
    return loginError(401, "invalid_client", 7000218,
                      "The request body must contain the following parameter: "
                      "'client_assertion' or 'client_secret'.");
  }
  // Tenants (domains and GUIDs) and client ids (GUIDs) are names the identity platform reads
  // without regard to case: another spelling of a registered client is that client.
  const std::string tenantKey = lowerAscii(tenant);
  const std::string clientKey = lowerAscii(clientId);
  bool registered = false, inTenant = false;
  for (const auto& client : clients_) {
    if (client.clientId != clientKey) continue;
    registered = true;
    if (client.tenant != tenantKey) continue;
    inTenant = true;
    auto hash = crypto::sha256OfParts({secret});
    if (!hash || CRYPTO_memcmp(hash->data(), client.secretHash.data(), hash->size()) != 0) {
      return loginError(401, "invalid_client", 7000215,
                        "Invalid client secret provided. Ensure the secret being sent in the "
                        "request is the client secret value, not the client secret ID, for a "
                        "secret added to app '" +
                            clientId + "'.");
    }
  }
  // A registered client asked for under another tenant is not taken on any secret there.
  if (registered && !inTenant) {
    return loginError(400, "unauthorized_client", 700016,
                      "Application with identifier '" + clientId +
                          "' was not found in the directory '" + tenant +
                          "'. This can happen if the application has not been installed by the "
                          "administrator of the tenant or consented to by any user in the "
                          "tenant. You may have sent your authentication request to the wrong "
                          "tenant.");
  }

  auto random = crypto::secureRandomBytes(32);
  if (!random) return loginError(500, "temporarily_unavailable", 90033, std::string(kRandomFailed));
  const std::string issued = crypto::base64UrlEncodeUnpadded(*random);
  const std::int64_t at = now();
  if (tokens_.size() >= kTokenSweep) {
    std::erase_if(tokens_, [at](const auto& t) { return t.second <= at; });
    std::erase_if(tokenApps_, [this](const auto& t) { return tokens_.count(t.first) == 0; });
  }
  tokens_[issued] = at + kTokenLifetime;
  tokenApps_[issued] = clientId;
  Response r = Response::text(200,
                              "{\"token_type\":\"Bearer\",\"expires_in\":3599,"
                              "\"ext_expires_in\":3599,\"access_token\":\"" +
                                  issued + "\"}",
                              std::string(kLoginType));
  r.headers.emplace_back("Cache-Control", "no-store, no-cache");
  r.headers.emplace_back("Pragma", "no-cache");
  return r;
}

// ---------------------------------------------------------------------------------------------
// Graph's bearer check

std::optional<Response> MicrosoftService::authorize(const Request& request) const {
  const auto refuse = [&](std::string_view message) {
    Response r = graphError(401, "InvalidAuthenticationToken", message);
    r.headers.emplace_back("WWW-Authenticate",
                           "Bearer realm=\"\", authorization_uri=\"https://login.microsoftonline."
                           "com/common/oauth2/authorize\", client_id=\"00000003-0000-0000-c000-"
                           "000000000000\"");
    return r;
  };
  std::string_view value = request.header("Authorization");
  if (!text::startsWithFoldAscii(value, "Bearer ")) return refuse(kNoToken);
  value.remove_prefix(7);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return refuse(kNoToken);
  for (const auto& t : configTokens_) {
    if (t.size() == value.size() && CRYPTO_memcmp(t.data(), value.data(), t.size()) == 0) {
      return std::nullopt;
    }
  }
  const auto it = tokens_.find(std::string(value));
  if (it == tokens_.end()) return refuse(kBadToken);
  if (it->second <= now()) return refuse(kExpiredToken);
  return std::nullopt;
}

}  // namespace ov::sandbox::microsoft::detail

namespace ov::sandbox::microsoft {

Response loginFault(int status, std::int64_t now) {
  // The identity platform answers an overload or an outage with temporarily_unavailable.
  const bool busy = status == 429 || status >= 500;
  const std::string trace = detail::uuid();
  const std::string stamp = loginTimestamp(now);
  const int code = busy ? 90033 : 90023;
  const std::string description =
      "AADSTS" + std::to_string(code) + ": " +
      (busy ? "A transient error has occurred. Please try again." : "Invalid request.") +
      "\r\nTrace ID: " + trace + "\r\nCorrelation ID: " + trace + "\r\nTimestamp: " + stamp;
  std::string body =
      "{\"error\":" + detail::jsonString(busy ? "temporarily_unavailable" : "invalid_request") +
      ",\"error_description\":" + detail::jsonString(description) + ",\"error_codes\":[" +
      std::to_string(code) + "],\"timestamp\":" + detail::jsonString(stamp) +
      ",\"trace_id\":" + detail::jsonString(trace) +
      ",\"correlation_id\":" + detail::jsonString(trace) + "}";
  return Response::text(status, std::move(body), std::string(detail::kLoginType));
}

}  // namespace ov::sandbox::microsoft
