#include "services/msgraph/graph_requests.h"

#include <utility>
#include <vector>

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

std::string graphErrorText(long, std::string_view body) {
  return std::string(body);
}

void maskCredential(std::string& text, std::string_view credential) {
  maskSecret(text, credential, kMask);
}

void maskCredential(json::Value& value, std::string_view credential) {
  if (credential.empty()) return;
  // Iterative: an answer may be nested as deep as the reader allows.
  std::vector<json::Value*> pending{&value};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->isString()) {
      maskCredential(v->asString(), credential);
    } else if (v->isArray()) {
      for (auto& element : v->asArray()) pending.push_back(&element);
    } else if (v->isObject()) {
      json::Object& object = v->asObject();
      std::vector<std::string> names;
      for (const auto& [name, member] : object) {
        if (name.find(credential) != std::string::npos) names.push_back(name);
      }
      for (const auto& name : names) {
        const auto at = object.find(name);
        json::Value member = std::move(at->second);
        object.erase(at);
        std::string masked = name;
        maskCredential(masked, credential);
        // Should the masked name meet another member, one of the two stays, as with a name
        // given twice.
        object.insert_or_assign(std::move(masked), std::move(member));
      }
      for (auto& [name, member] : object) pending.push_back(&member);
    }
  }
}

namespace {

std::unique_ptr<TokenSource> bearerSource(const std::string& token,
                                          std::shared_ptr<TokenSource> renewal) {
  if (renewal) return std::make_unique<SharedTokenSource>(std::move(renewal));
  return std::make_unique<FixedTokenSource>(token);
}

}  // namespace

GraphClient::GraphClient(std::shared_ptr<http::Client> http, std::string token,
                         std::string graphBase, std::function<std::int64_t()> now,
                         std::shared_ptr<TokenSource> renewal)
    : bearer_(std::move(http), bearerSource(token, std::move(renewal)), std::move(now)),
      token_(std::move(token)),
      graphBase_(std::move(graphBase)) {}

void GraphClient::mask(json::Value& answer) const {
  maskCredential(answer, token_);
  if (const std::string& held = bearer_.heldToken(); !held.empty() && held != token_) {
    maskCredential(answer, held);
  }
}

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
