#include "services/msgraph/graph_requests.h"

#include <utility>

#include "platform/http/encoding.h"
#include "platform/json/writer.h"
#include "services/auth/token_answer.h"
#include "services/auth/token_source.h"

namespace ov::services {
namespace {

constexpr std::string_view kMask = kMaskedToken;

}  // namespace

std::string graphEventsPath(std::string_view userID, std::string_view eventID) {
  std::string path = "/users/" + http::urlEncode(userID) + "/events";
  if (!eventID.empty()) path += "/" + http::urlEncode(eventID);
  return path;
}

Result<std::string> writeGraphBody(json::Object body) {
  return json::toString(json::Value(std::move(body)));
}

std::string graphErrorText(long, std::string body) {
  return body;
}

void maskCredential(std::string& text, std::string_view credential) {
  maskSecret(text, credential, kMask);
}

namespace {

std::unique_ptr<TokenSource> bearerSource(std::string token, std::shared_ptr<TokenSource> renewal) {
  if (renewal) return std::make_unique<SharedTokenSource>(std::move(renewal));
  return std::make_unique<FixedTokenSource>(std::move(token));
}

}  // namespace

GraphClient::GraphClient(std::shared_ptr<http::Client> http, std::string token,
                         std::string graphBase, std::function<std::int64_t()> now,
                         std::shared_ptr<Secrets> secrets, std::shared_ptr<TokenSource> renewal)
    : bearer_(std::move(http), bearerSource(std::move(token), std::move(renewal)), std::move(now),
              std::move(secrets)),
      graphBase_(std::move(graphBase)) {}

Result<http::Request> GraphClient::request(std::string method, std::string_view path) const {
  if (!isHttpsUrl(graphBase_)) return fail("graph base is not an https url");
  http::Request r;
  r.method = std::move(method);
  r.url = graphBase_ + std::string(path);
  return r;
}

Result<http::Request> GraphClient::jsonRequest(std::string method, std::string_view path,
                                               std::string body) const {
  auto r = request(std::move(method), path);
  if (!r) return r;
  r->headers.push_back({"Content-Type", "application/json"});
  r->body = std::move(body);
  return r;
}

Result<http::Response> GraphClient::send(http::Request request) {
  return bearer_.send(std::move(request));
}

}  // namespace ov::services
