/*
 * Obtains OAuth access tokens for a Google service account by signing a short-lived JWT with its
 * private key and trading it at the token endpoint. `parseServiceAccountKey` turns the key file
 * into credentials, on which the caller may still set a subject before `newServiceAccountClient`
 * wraps them in a token source and a bearer client. Each token request then runs through
 * `exchangeAssertion`, which signs, registers the secrets, posts and decodes. The private key text
 * is first parsed at that point, so a malformed key shows up as a token failure and not while the
 * file is read.
 */
#include "services/google/service_account.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/crypto/base64.h"
#include "platform/crypto/rsa.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "services/auth/token_answer.h"
#include "services/auth/token_cache.h"

namespace ov::services {
namespace {

constexpr std::string_view kServiceAccountType = "service_account";
constexpr const char* kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr const char* kTokenError = "oauth2: cannot fetch token: ";
constexpr std::int64_t kClockSkewSeconds = 10;  // iat is set back for servers whose clock is behind
constexpr std::int64_t kAssertionLifetimeSeconds = 3600;
constexpr double kLongestLifetimeSeconds = 100.0 * 366 * 24 * 3600;

// ---- key file ----

// A member that must be a string when present; null counts as absent.
Result<std::optional<std::string>> optionalString(const json::Value& object,
                                                  std::string_view name) {
  const json::Value* member = object.find(name);
  if (member == nullptr || member->isNull()) return std::optional<std::string>();
  if (!member->isString()) {
    // The message names the member and the type found but not the value, which could be part of a
    // key.
    return fail("\"" + std::string(name) + "\" must be a string, not " +
                json::typeName(member->type()));
  }
  return std::optional<std::string>(member->asString());
}

// Ties a JSON member name to the credentials field it fills, so that another optional string
// member needs just one more row in the table below.
struct KeyFileMember {
  const char* name;
  std::string ServiceAccountCredentials::*field;
};

constexpr KeyFileMember kKeyFileMembers[] = {
    {"client_email", &ServiceAccountCredentials::email},
    {"private_key", &ServiceAccountCredentials::privateKey},
    {"private_key_id", &ServiceAccountCredentials::keyId},
    {"token_uri", &ServiceAccountCredentials::tokenUri},
    {"audience", &ServiceAccountCredentials::audience},
};

// The file's "type" value is quoted back only when it looks like a type name; anything else
// might be a pasted secret.
bool looksLikeTypeName(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<void> checkType(const json::Value& object) {
  auto type = optionalString(object, "type");
  if (!type) return tl::unexpected(type.error());
  const std::string expected = " (expected \"" + std::string(kServiceAccountType) + "\")";
  if (!*type) return fail("'type' field is missing" + expected);
  if (**type == kServiceAccountType) return {};
  // A key file of another kind, say "authorized_user", is named in the message so that the mix-up
  // is plain to see.
  if (looksLikeTypeName(**type)) return fail("'type' field is \"" + **type + "\"" + expected);
  return fail("'type' field is not a type name" + expected);
}

// ---- assertion ----

std::string joinScopes(const std::vector<std::string>& scopes) {
  // OAuth expects the scopes as one space-separated string. The given order is kept, so the same
  // scopes in another order also give a different token identity.
  std::string joined;
  for (const auto& scope : scopes) {
    if (!joined.empty()) joined += ' ';
    joined += scope;
  }
  return joined;
}

json::Object jwtHeader(const ServiceAccountCredentials& c) {
  json::Object header{{"alg", "RS256"}, {"typ", "JWT"}};
  // Without a key id the member is left out instead of being sent empty.
  if (!c.keyId.empty()) header["kid"] = c.keyId;
  return header;
}

json::Object jwtClaims(const ServiceAccountCredentials& c, std::int64_t now) {
  // With `now` at 1000000, "iat" is 999990 and "exp" is 1003590. The lifetime counts from the
  // set-back time, so the span between the two stays exactly one hour.
  const std::int64_t issuedAt = now - kClockSkewSeconds;
  json::Object claims{
      {"aud", c.audience.empty() ? c.tokenUri : c.audience},
      {"exp", issuedAt + kAssertionLifetimeSeconds},
      {"iat", issuedAt},
      {"iss", c.email},
      {"scope", joinScopes(c.scopes)},
  };
  // The subject is the user the account acts for, sent under both names with the same value. When
  // it is empty, the token is for the service account itself.
  if (!c.subject.empty()) {
    claims["sub"] = c.subject;
    claims["prn"] = c.subject;
  }
  return claims;
}

Result<std::string> encodedSegment(json::Object object) {
  auto text = json::toString(json::Value(std::move(object)));
  if (!text) return tl::unexpected(text.error());
  // JWT segments are base64url without "=" padding, unlike the padded text used for mail bodies.
  return crypto::base64UrlEncodeUnpadded(*text);
}

// The signed JWT in compact form: header "." claims "." signature.
Result<std::string> makeAssertion(const ServiceAccountCredentials& c, std::int64_t now) {
  auto key = crypto::parseRsaPrivateKey(c.privateKey);
  if (!key) return tl::unexpected(key.error());
  auto header = encodedSegment(jwtHeader(c));
  if (!header) return tl::unexpected(header.error());
  auto claims = encodedSegment(jwtClaims(c, now));
  if (!claims) return tl::unexpected(claims.error());
  // The signature covers these exact characters, so the same string must be sent; serializing or
  // encoding the parts again could make it invalid.
  std::string signingInput = *header + "." + *claims;
  auto signature = crypto::signRs256(*key, signingInput);
  if (!signature) return tl::unexpected(signature.error());
  return signingInput + "." + crypto::base64UrlEncodeUnpadded(*signature);
}

// ---- token answer ----

tl::unexpected<Error> tokenFailure(std::string detail) {
  return fail(prefixed(kTokenError, std::move(detail)));
}

constexpr std::string_view kAssertionMask = "[assertion]";
constexpr std::string_view kSignatureMask = "[signature]";

// The signature alone: without it the rest of an assertion is harmless.
std::string_view signatureOf(std::string_view assertion) {
  const std::size_t lastDot = assertion.rfind('.');
  // "aaa.bbb.ccc" gives "ccc"; text without a dot gives an empty view.
  return lastDot == std::string_view::npos ? std::string_view() : assertion.substr(lastDot + 1);
}

// An endpoint that echoes the request would put a usable assertion into our error text, which
// quotes the answer's bytes as they came.
std::string withoutAssertion(std::string body, std::string_view assertion) {
  // The whole assertion has to be masked first. Were the signature replaced before it, the full
  // text would no longer match, and the header and claims would stay in the message. The second
  // pass catches a signature quoted on its own.
  maskSecret(body, assertion, kAssertionMask);
  maskSecret(body, signatureOf(assertion), kSignatureMask);
  return body;
}

// Whole seconds of a JSON number that must fit a timestamp.
std::optional<std::int64_t> wholeSeconds(double v) {
  // NaN passes both range comparisons, so it needs the finite check before the cast, which would
  // be undefined for it. The bound lies just under 2^53, up to which a double holds every whole
  // number exactly. Fractions are cut towards zero: 3599.9 becomes 3599.
  if (!std::isfinite(v) || v > 9.0e15 || v < -9.0e15) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The "exp" claim of an id_token's payload, when it has one. The token's signature is not
// checked: it comes straight from the endpoint we trusted with TLS, and only its lifetime is used.
Result<std::optional<std::int64_t>> idTokenExpiry(std::string_view idToken) {
  const std::size_t first = idToken.find('.');
  // If there is no first dot, `first` is passed on as it is, because `npos` + 1 would wrap to 0
  // and restart the search. For "h.p.s" the dots are at 1 and 3 and the payload is "p"; a third
  // dot is refused below.
  const std::size_t second = first == std::string_view::npos ? first : idToken.find('.', first + 1);
  if (second == std::string_view::npos || idToken.find('.', second + 1) != std::string_view::npos) {
    return fail("id_token is not a compact jws");
  }
  auto payload = crypto::base64UrlDecode(idToken.substr(first + 1, second - first - 1));
  if (!payload) return fail("id_token payload: " + payload.error().text);
  auto claims = json::parse(*payload);
  if (!claims || !claims->isObject()) return fail("id_token payload is not a json object");
  const json::Value* exp = claims->find("exp");
  // A token without an expiry claim is not an error: the empty result lets the caller keep the
  // lifetime it already has.
  if (exp == nullptr || exp->isNull()) return std::optional<std::int64_t>();
  auto seconds = exp->isNumber() ? wholeSeconds(exp->asNumber()) : std::nullopt;
  if (!seconds) return fail("id_token \"exp\" claim is not a time");
  return seconds;
}

Result<void> checkTokenAnswerTypes(const json::Value& answer) {
  for (const char* name : {"access_token", "token_type", "id_token"}) {
    auto ok = expectMember(answer, name, json::Type::String);
    if (!ok) return ok;
  }
  return expectMember(answer, "expires_in", json::Type::Number);
}

Result<AccessToken> decodeTokenAnswer(std::string_view body, std::int64_t now) {
  auto answer = json::parse(body);
  if (!answer || !answer->isObject()) return tokenFailure("token response is not a json object");
  if (auto ok = checkTokenAnswerTypes(*answer); !ok) return tokenFailure(ok.error().text);

  AccessToken token{stringMember(*answer, "access_token"), stringMember(*answer, "token_type"),
                    std::nullopt};
  // A success status is not enough: without a token value the answer counts as a failure.
  if (token.value.empty()) return tokenFailure("token response holds no access_token");
  if (const json::Value* expiresIn = answer->find("expires_in");
      expiresIn && expiresIn->isNumber()) {
    // A lifetime beyond a century is as good as none; capping it keeps the sum in range.
    auto seconds = wholeSeconds(std::min(expiresIn->asNumber(), kLongestLifetimeSeconds));
    // At `now` 1000, an "expires_in" of 3599 gives an expiry of 4599. Zero or a negative number
    // leaves the expiry unset instead of marking the token as already expired.
    if (seconds && *seconds > 0) token.expiry = now + *seconds;
  }
  // Runs after "expires_in" on purpose, since the claim's time replaces the one calculated above
  // when both exist. An id_token that cannot be read fails the whole answer, even if an access
  // token came with it.
  if (const std::string idToken = stringMember(*answer, "id_token"); !idToken.empty()) {
    auto expiry = idTokenExpiry(idToken);
    if (!expiry) return tokenFailure(expiry.error().text);
    if (*expiry) token.expiry = **expiry;
  }
  return token;
}

Result<AccessToken> exchangeAssertion(http::Client& http, const ServiceAccountCredentials& c,
                                      std::int64_t now, Secrets& secrets) {
  // The address may come from the key file, so it is checked before anything is signed; an
  // assertion must not travel over a plain connection.
  if (!isHttpsUrl(c.tokenUri)) return tokenFailure("token endpoint is not an https url");
  auto assertion = makeAssertion(c, now);
  if (!assertion) return tokenFailure(assertion.error().text);
  // Both values are registered before the request goes out, so they are already known as secrets
  // when an answer or error text appears.
  secrets.add(*assertion, kAssertionMask);
  secrets.add(signatureOf(*assertion), kSignatureMask);
  auto answer = http.send(
      tokenRequest(c.tokenUri, {{"assertion", *assertion}, {"grant_type", kJwtBearerGrant}}));
  if (!answer) return tokenFailure(answer.error().text);
  if (!http::isSuccess(answer->status)) {
    return tokenFailure("token endpoint answered status " + std::to_string(answer->status) + ": " +
                        withoutAssertion(std::move(answer->body), *assertion));
  }
  return decodeTokenAnswer(answer->body, now);
}

}  // namespace

Result<ServiceAccountCredentials> parseServiceAccountKey(std::string_view fileBytes,
                                                         std::vector<std::string> scopes,
                                                         const Endpoints& endpoints) {
  auto file = json::parse(fileBytes);
  if (!file) return fail("key file is not valid json");
  if (!file->isObject()) {
    return fail(std::string("key file is a json ") + json::typeName(file->type()) +
                ", not an object");
  }
  ServiceAccountCredentials credentials;
  // An absent or null member leaves its field empty, and only a wrong type is an error here. This
  // loop runs before `checkType`, so such an error is reported ahead of a wrong account type.
  for (const auto& member : kKeyFileMembers) {
    auto value = optionalString(*file, member.name);
    if (!value) return tl::unexpected(value.error());
    if (*value) credentials.*member.field = std::move(**value);
  }
  if (auto ok = checkType(*file); !ok) return tl::unexpected(ok.error());
  // Filled in here because the assertion falls back to this address as its audience and is also
  // posted to it.
  if (credentials.tokenUri.empty()) credentials.tokenUri = endpoints.googleTokenUri;
  credentials.scopes = std::move(scopes);
  return credentials;
}

ServiceAccountTokenSource::ServiceAccountTokenSource(std::shared_ptr<http::Client> http,
                                                     ServiceAccountCredentials credentials,
                                                     std::shared_ptr<Secrets> secrets)
    : http_(std::move(http)), credentials_(std::move(credentials)), secrets_(std::move(secrets)) {}

Result<AccessToken> ServiceAccountTokenSource::token(std::int64_t now) {
  // Every call signs a new assertion and sends a request; this class itself remembers no token.
  return exchangeAssertion(*http_, credentials_, now, *secrets_);
}

std::optional<std::string> ServiceAccountTokenSource::identity() const {
  const ServiceAccountCredentials& c = credentials_;
  // Lists each credential value that affects which token is issued, so that two sources differing
  // only in, say, subject or scopes do not share an identity. A new field that changes the token
  // must be added here too.
  return tokenIdentity({"google service account", c.tokenUri, c.email, c.keyId, c.privateKey,
                        c.audience, joinScopes(c.scopes), c.subject});
}

std::shared_ptr<BearerClient> newServiceAccountClient(const RunContext& ctx,
                                                      ServiceAccountCredentials credentials) {
  // Has to come before the credentials are moved into the token source, after which `privateKey`
  // can no longer be relied on here.
  ctx.secrets->add(credentials.privateKey);
  auto http = ctx.httpClient(ctx.httpOptions());
  // The source gets its own reference to `http` before the pointer is moved into the bearer
  // client, so token requests and API requests go through the same HTTP client.
  auto source = withKeptTokens(
      ctx, std::make_unique<ServiceAccountTokenSource>(http, std::move(credentials), ctx.secrets));
  return std::make_shared<BearerClient>(std::move(http), std::move(source), ctx.now, ctx.secrets);
}

}  // namespace ov::services
