#include "sandbox/google/jwt_grant.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cmath>

#include "platform/crypto/base64.h"
#include "platform/json/reader.h"
#include "platform/text/ascii.h"
#include "sandbox/core/service.h"

namespace ov::sandbox::google {
namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kBadLifetime =
    "Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. "
    "Check your iat and exp values in the JWT claim.";
constexpr std::string_view kBadSignature = "Invalid JWT Signature.";
constexpr std::string_view kBadScope = "Invalid OAuth scope or ID token audience provided.";
constexpr std::string_view kNoScope = "Empty or missing scope not allowed.";
constexpr std::size_t kLongestQuotedGrantType = 100;

constexpr std::string_view kKnownScopes[] = {
    "https://www.googleapis.com/auth/calendar",
    "https://www.googleapis.com/auth/calendar.events",
    "https://www.googleapis.com/auth/calendar.readonly",
    "https://www.googleapis.com/auth/calendar.events.readonly",
    "https://www.googleapis.com/auth/gmail.send",
    "https://www.googleapis.com/auth/gmail.compose",
    "https://www.googleapis.com/auth/gmail.modify",
    "https://mail.google.com/",
};

Result<std::string> formUnescape(std::string_view s) {
  auto decoded = percentDecode(s, true);
  if (!decoded) return fail("percent sign without two hexadecimal digits");
  return std::move(*decoded);
}

tl::unexpected<GrantRefusal> refuse(std::string error, std::string_view description) {
  return tl::unexpected<GrantRefusal>(
      GrantRefusal{400, std::move(error), std::string(description)});
}

tl::unexpected<GrantRefusal> invalidJwt(std::string_view detail) {
  return refuse("invalid_grant", "Invalid JWT: " + std::string(detail));
}

const std::string* findField(const std::vector<std::pair<std::string, std::string>>& fields,
                             std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

Result<json::Value> decodeSegment(std::string_view segment) {
  auto bytes = crypto::base64UrlDecode(segment);
  if (!bytes) return tl::unexpected(bytes.error());
  auto value = json::parse(*bytes);
  if (!value) return tl::unexpected(value.error());
  if (!value->isObject()) return fail("not a json object");
  return std::move(*value);
}

// A whole number of seconds that a timestamp can hold.
std::optional<std::int64_t> seconds(const json::Value* v) {
  if (v == nullptr || !v->isNumber()) return std::nullopt;
  const double d = v->asNumber();
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::string stringClaim(const json::Value& claims, std::string_view name) {
  const json::Value* v = claims.find(name);
  return v != nullptr && v->isString() ? v->asString() : std::string();
}

std::vector<std::string> splitScopes(std::string_view text) {
  std::vector<std::string> scopes;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t space = text.find(' ', pos);
    const std::size_t end = space == std::string_view::npos ? text.size() : space;
    if (end > pos) scopes.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return scopes;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Refuses to ask for a passphrase: a key file never carries an encrypted key.
int noPassphrase(char*, int, int, void*) {
  return 0;
}

std::unique_ptr<BIO, BioDeleter> memoryBio(std::string_view bytes) {
  return std::unique_ptr<BIO, BioDeleter>(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The public key of a key file's "private_key".
Result<Pkey> publicKeyOfPrivate(std::string_view text) {
  if (text.size() > 1024 * 1024) return fail("private_key is too long");
  Pkey key;
  if (text.find("-----BEGIN") != std::string_view::npos) {
    auto bio = memoryBio(text);
    if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(text.size())));
  }
  if (!key) return fail("private_key is not a readable private key");
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return fail("private_key is not an rsa key");
  // Only the public half is kept: the sandbox verifies and never signs.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key.get(), &der);
  if (length <= 0) return fail("private_key has no public key to derive");
  const unsigned char* p = der;
  Pkey publicKey(d2i_PUBKEY(nullptr, &p, length));
  OPENSSL_free(der);
  if (!publicKey) return fail("private_key has no public key to derive");
  return publicKey;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> decodeForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    const std::size_t amp = body.find('&', pos);
    const std::size_t end = amp == std::string_view::npos ? body.size() : amp;
    const std::string_view pair = body.substr(pos, end - pos);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      auto name = formUnescape(pair.substr(0, eq));
      if (!name) return tl::unexpected(name.error());
      auto value =
          formUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (!value) return tl::unexpected(value.error());
      fields.emplace_back(std::move(*name), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return fields;
}

// By e-mail in lower case: Google reads a service account's e-mail without regard to case, so
// another spelling of a registered account must meet the same signature check.
struct PublicKeys::Keys {
  std::map<std::string, Pkey, std::less<>> byEmail;
};

PublicKeys::PublicKeys() : keys_(std::make_unique<Keys>()) {}
PublicKeys::~PublicKeys() = default;
PublicKeys::PublicKeys(PublicKeys&&) noexcept = default;
PublicKeys& PublicKeys::operator=(PublicKeys&&) noexcept = default;

Result<std::string> PublicKeys::addKeyFile(std::string_view keyFileText) {
  auto file = json::parse(keyFileText);
  if (!file || !file->isObject()) return fail("the key file is not a json object");
  const json::Value* email = file->find("client_email");
  if (email == nullptr || !email->isString() || email->asString().empty()) {
    return fail("the key file has no \"client_email\"");
  }
  const json::Value* privateKey = file->find("private_key");
  if (privateKey == nullptr || !privateKey->isString()) {
    return fail("the key file has no \"private_key\"");
  }
  auto key = publicKeyOfPrivate(privateKey->asString());
  if (!key) return fail("the key file's " + key.error().text);
  keys_->byEmail[text::toLowerAscii(email->asString())] = std::move(*key);
  return email->asString();
}

Result<void> PublicKeys::addPublicKey(std::string email, std::string_view pem) {
  auto bio = memoryBio(pem);
  Pkey key;
  if (bio) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) return fail("not a pem public key");
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return fail("not an rsa public key");
  keys_->byEmail[text::toLowerAscii(email)] = std::move(key);
  return {};
}

bool PublicKeys::has(std::string_view email) const {
  return keys_->byEmail.find(text::toLowerAscii(email)) != keys_->byEmail.end();
}

bool PublicKeys::verify(std::string_view email, std::string_view input,
                        std::string_view signature) const {
  const auto it = keys_->byEmail.find(text::toLowerAscii(email));
  if (it == keys_->byEmail.end()) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, it->second.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                          input.size()) == 1;
}

bool isKnownScope(std::string_view scope) {
  for (const auto known : kKnownScopes) {
    if (scope == known) return true;
  }
  return false;
}

tl::expected<Grant, GrantRefusal> checkJwtGrant(std::string_view contentType, std::string_view body,
                                                std::int64_t now, const PublicKeys& keys) {
  if (!text::startsWithFoldAscii(contentType, kFormType)) {
    return refuse("invalid_request", "Content-Type must be application/x-www-form-urlencoded");
  }
  auto fields = decodeForm(body);
  if (!fields) return refuse("invalid_request", "The request body is not a valid form");
  const std::string* grantType = findField(*fields, "grant_type");
  if (grantType == nullptr)
    return refuse("invalid_request", "Missing required parameter: grant_type");
  if (*grantType != kJwtBearerGrant) {
    std::string quoted = grantType->substr(0, kLongestQuotedGrantType);
    return refuse("unsupported_grant_type", "Invalid grant_type: " + quoted);
  }
  const std::string* assertion = findField(*fields, "assertion");
  if (assertion == nullptr || assertion->empty()) {
    return refuse("invalid_request", "Missing required parameter: assertion");
  }

  const std::size_t first = assertion->find('.');
  const std::size_t second = first == std::string::npos ? first : assertion->find('.', first + 1);
  if (second == std::string::npos || assertion->find('.', second + 1) != std::string::npos) {
    return invalidJwt("the assertion must be three base64url parts joined by dots");
  }
  const std::string_view whole(*assertion);
  auto header = decodeSegment(whole.substr(0, first));
  if (!header) return invalidJwt("the header is not base64url-encoded json");
  auto claims = decodeSegment(whole.substr(first + 1, second - first - 1));
  if (!claims) return invalidJwt("the claim set is not base64url-encoded json");
  auto signature = crypto::base64UrlDecode(whole.substr(second + 1));
  if (!signature || signature->empty()) return refuse("invalid_grant", kBadSignature);

  if (stringClaim(*header, "alg") != "RS256") return invalidJwt("the algorithm must be RS256");
  const std::string issuer = stringClaim(*claims, "iss");
  if (issuer.empty()) return invalidJwt("the claim set has no \"iss\"");
  if (keys.has(issuer) && !keys.verify(issuer, whole.substr(0, second), *signature)) {
    return refuse("invalid_grant", kBadSignature);
  }
  if (stringClaim(*claims, "aud") != kTokenAudience) {
    return invalidJwt("Failed audience check. The right audience is " +
                      std::string(kTokenAudience));
  }
  const auto iat = seconds(claims->find("iat"));
  const auto exp = seconds(claims->find("exp"));
  if (!iat || !exp || *exp <= now || *iat > now + kAllowedSkewSeconds || *exp <= *iat ||
      *exp - *iat > kLongestAssertionSeconds) {
    return refuse("invalid_grant", kBadLifetime);
  }
  const json::Value* sub = claims->find("sub");
  if (sub != nullptr && !sub->isString()) return invalidJwt("\"sub\" must be a string");

  const json::Value* scope = claims->find("scope");
  if (scope != nullptr && !scope->isString()) return refuse("invalid_scope", kBadScope);
  Grant grant{issuer, sub != nullptr ? sub->asString() : std::string(),
              splitScopes(scope != nullptr ? scope->asString() : std::string())};
  if (grant.scopes.empty()) return refuse("invalid_scope", kNoScope);
  for (const auto& s : grant.scopes) {
    if (!isKnownScope(s)) return refuse("invalid_scope", kBadScope);
  }
  return grant;
}

}  // namespace ov::sandbox::google
