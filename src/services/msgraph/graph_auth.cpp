#include "services/msgraph/graph_auth.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "platform/http/encoding.h"
#include "platform/json/reader.h"
#include "platform/text/text.h"
#include "services/auth/token_answer.h"
#include "services/auth/token_cache.h"
#include "services/data_keys.h"
#include "services/msgraph/graph_requests.h"
#include "services/msgraph/msgraph.h"

namespace ov::services {
namespace {

constexpr std::string_view kCreateFailed = "failed to create token request: ";
constexpr std::string_view kNoAnswer = "failed to get access token: ";
constexpr std::string_view kParseFailed = "failed to parse token response: ";
// A lifetime beyond a century is as good as none; capping it keeps the sum in range.
constexpr std::int64_t kLongestLifetime = std::int64_t{100} * 366 * 24 * 3600;

// The credentials of the grant in the order they are checked, each with its message.
struct CredentialKey {
  std::string_view name;
  std::string ClientCredentials::*field;
  std::string_view missing;
};
constexpr CredentialKey kCredentialKeys[] = {
    {"tenantID", &ClientCredentials::tenantID, kTenantIDRequired},
    {"clientID", &ClientCredentials::clientID, kClientIDRequired},
    {"clientSecret", &ClientCredentials::clientSecret, kClientSecretRequired},
};

// The value of a number literal of valid JSON grammar when it is an integer that fits 64 bits.
// Seconds written as 3600.0 or 3.6e3 are not: the answer must say what it means. The literal is
// read itself, since a double would round the largest values out of range.
std::optional<std::int64_t> int64Literal(std::string_view literal) {
  if (literal.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return value;
}

// Checks one member of the answer and takes it into `response` (a name given twice: the last
// value that is not null).
Result<void> takeMember(const json::RawMember& member, GraphTokenResponse& response) {
  const bool isString = member.name == "access_token" || member.name == "token_type";
  if (!isString && member.name != "expires_in") return {};
  if (auto ok = expectMember(json::Value(json::Object{{member.name, member.value}}), member.name,
                             isString ? json::Type::String : json::Type::Number);
      !ok || member.value.isNull()) {
    return ok;
  }
  if (member.name == "access_token") {
    response.AccessToken = member.value.asString();
  } else if (member.name == "token_type") {
    response.TokenType = member.value.asString();
  } else if (const auto seconds = int64Literal(member.raw)) {
    response.ExpiresIn = *seconds;
  } else {
    return fail("token response member \"expires_in\" is not an integer of at most 64 bits");
  }
  return {};
}

// The client secret as the request carried it, raw and form-encoded: an endpoint that echoes the
// request may quote either.
std::string withoutSecret(std::string body, std::string_view secret) {
  maskCredential(body, secret);
  maskCredential(body, http::queryEscape(secret));
  return body;
}

}  // namespace

Result<GraphTokenResponse> decodeTokenResponse(std::string_view body) {
  auto first = json::parseFirst(body);
  if (!first) return tl::unexpected(first.error());
  GraphTokenResponse response;
  if (first->value.isNull()) return response;
  if (!first->value.isObject()) {
    return fail(std::string("token response is a json ") + json::typeName(first->value.type()) +
                ", not an object");
  }
  // The raw text of each member tells an integer from a number with a fraction; a name given
  // twice is checked at every occurrence.
  auto members = json::parseRawMembers(body.substr(0, first->end));
  if (!members) return tl::unexpected(members.error());
  for (const auto& member : *members) {
    if (auto ok = takeMember(member, response); !ok) return tl::unexpected(ok.error());
  }
  return response;
}

std::string tokenEndpoint(std::string_view loginBase, std::string_view tenantID) {
  return std::string(loginBase) + "/" + http::urlEncode(tenantID) + "/oauth2/v2.0/token";
}

ClientCredentialsTokenSource::ClientCredentialsTokenSource(std::shared_ptr<http::Client> http,
                                                           ClientCredentials credentials,
                                                           const Endpoints& endpoints)
    : http_(std::move(http)),
      credentials_(std::move(credentials)),
      loginBase_(endpoints.microsoftLoginBase),
      scope_(endpoints.graphDefaultScope) {}

Result<AccessToken> ClientCredentialsTokenSource::token(std::int64_t now) {
  std::string url = tokenEndpoint(loginBase_, credentials_.tenantID);
  if (!isHttpsUrl(url))
    return fail(std::string(kCreateFailed) + "token endpoint is not an https url");
  // Fields in name order, as the form encoding of a map writes them.
  auto answer =
      http_->send(tokenRequest(std::move(url), {
                                                   {"client_id", credentials_.clientID},
                                                   {"client_secret", credentials_.clientSecret},
                                                   {"grant_type", "client_credentials"},
                                                   {"scope", scope_},
                                               }));
  if (!answer) return fail(std::string(kNoAnswer) + answer.error().text);
  if (answer->status != 200) {
    return fail("failed to get access token, status: " + std::to_string(answer->status) +
                    ", body: " + withoutSecret(std::move(answer->body), credentials_.clientSecret),
                answer->status);
  }
  auto response = decodeTokenResponse(answer->body);
  if (!response) return fail(std::string(kParseFailed) + response.error().text);
  // A run uses the token at once; the lifetime matters only to a worker that keeps it.
  std::optional<std::int64_t> expiry;
  if (response->ExpiresIn > 0) expiry = now + std::min(response->ExpiresIn, kLongestLifetime);
  return AccessToken{std::move(response->AccessToken), std::move(response->TokenType), expiry};
}

std::optional<std::string> ClientCredentialsTokenSource::identity() const {
  const ClientCredentials& c = credentials_;
  return tokenIdentity({"microsoft client credentials", tokenEndpoint(loginBase_, c.tenantID),
                        c.tenantID, c.clientID, c.clientSecret, scope_});
}

Result<std::string> MSGraphService::authenticate(const json::Object& data) {
  if (const auto given = text::trimSpace(stringKey(data, "accessToken")); !given.empty()) {
    ctx.secrets->add(given);
    return std::string(given);
  }
  ClientCredentials credentials;
  for (const auto& key : kCredentialKeys) {
    const auto value = stringKey(data, key.name);
    if (value.empty()) return fail(std::string(key.missing));
    credentials.*key.field = std::string(value);
  }
  // As the form body carries it, too: an endpoint that echoes the request quotes that.
  ctx.secrets->add(credentials.clientSecret);
  ctx.secrets->add(http::queryEscape(credentials.clientSecret));
  std::shared_ptr<TokenSource> grant =
      withKeptTokens(ctx, std::make_unique<ClientCredentialsTokenSource>(
                              http(), std::move(credentials), ctx.endpoints));
  auto token = grant->token(ctx.now());
  if (!token) return tl::unexpected(token.error());
  // A worker's Graph client asks the grant again when Graph refuses a kept token.
  if (ctx.tokens) grant_ = std::move(grant);
  return std::move(token->value);
}

}  // namespace ov::services
