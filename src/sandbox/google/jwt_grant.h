// The JWT bearer grant (RFC 7523) as Google's token endpoint takes it from a service account:
// the form body read, the assertion taken apart and checked for form, audience, lifetime and
// scope, and its RS256 signature checked against the account's public key when one is known.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace ov::sandbox::google {

// The endpoint every assertion must name as its audience.
inline constexpr std::string_view kTokenAudience = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// How far an assertion's "iat" may lie ahead of the sandbox's clock.
inline constexpr std::int64_t kAllowedSkewSeconds = 60;
// The longest life an assertion may claim.
inline constexpr std::int64_t kLongestAssertionSeconds = 3600;

// Decodes an application/x-www-form-urlencoded body ("+" is a space, %XX a byte); an error for
// a "%" without two hexadecimal digits.
Result<std::vector<std::pair<std::string, std::string>>> decodeForm(std::string_view body);

// The public keys of the registered service accounts, by their e-mail address.
class PublicKeys {
 public:
  PublicKeys();
  ~PublicKeys();
  PublicKeys(PublicKeys&&) noexcept;
  PublicKeys& operator=(PublicKeys&&) noexcept;

  // From a service-account key file's text: its "client_email" and the public half of its
  // "private_key". Error texts never quote the key.
  Result<std::string> addKeyFile(std::string_view keyFileText);
  // From a PEM "PUBLIC KEY" (SubjectPublicKeyInfo) block.
  Result<void> addPublicKey(std::string email, std::string_view pem);

  bool has(std::string_view email) const;
  // Whether `signature` is a valid RS256 signature of `input` by the account's key; false for an
  // account that has none.
  bool verify(std::string_view email, std::string_view input, std::string_view signature) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// What a granted assertion asks for.
struct Grant {
  std::string issuer;   // the service account's e-mail address
  std::string subject;  // the impersonated user; empty when the account acts as itself
  std::vector<std::string> scopes;
};

// A refusal as the token endpoint gives it.
struct GrantRefusal {
  int status = 400;
  std::string error;        // "invalid_grant", "invalid_scope", "invalid_request", ...
  std::string description;  // never holds a byte of the assertion
};

// Whether `scope` is one the sandbox's Calendar and Gmail stand-ins know.
bool isKnownScope(std::string_view scope);

// Checks the token request (its Content-Type and body) at time `now`.
tl::expected<Grant, GrantRefusal> checkJwtGrant(std::string_view contentType, std::string_view body,
                                                std::int64_t now, const PublicKeys& keys);

}  // namespace ov::sandbox::google
