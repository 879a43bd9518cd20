#include "services/auth/bearer_client.h"

#include <utility>

#include "platform/text/ascii.h"

namespace ov::services {
namespace {

constexpr long kUnauthorized = 401;

const std::string kNoToken;

}  // namespace

BearerClient::BearerClient(std::shared_ptr<http::Client> http, std::unique_ptr<TokenSource> source,
                           std::function<std::int64_t()> now, std::shared_ptr<Secrets> secrets)
    : http_(std::move(http)),
      source_(std::move(source)),
      now_(std::move(now)),
      secrets_(std::move(secrets)) {}

Result<http::Response> BearerClient::send(http::Request request) {
  auto answer = sendOnce(request);
  if (!refused(answer)) return answer;
  token_.reset();
  answer = sendOnce(request);
  // The fresh token is not tried again; its source still learns that it was refused.
  refused(answer);
  return answer;
}

bool BearerClient::refused(const Result<http::Response>& answer) {
  return answer && answer->status == kUnauthorized && token_ && source_->refused(*token_);
}

Result<http::Response> BearerClient::sendOnce(http::Request& request) {
  if (!token_ || !token_->validAt(now_())) {
    auto token = source_->token(now_());
    if (!token) return fail(std::move(token.error().text));
    token_ = std::move(*token);
    // A service that echoes the request in its answer would otherwise hand the token to
    // whatever prints that answer (an error text, a record).
    secrets_->add(token_->value);
  }
  setBearer(request, token_->value);
  return http_->send(request);
}

const std::string& BearerClient::heldToken() const {
  return token_ ? token_->value : kNoToken;
}

void setBearer(http::Request& request, const std::string& token) {
  std::erase_if(request.headers, [](const http::Header& h) {
    return text::equalFoldAscii(h.name, "Authorization");
  });
  request.headers.push_back({"Authorization", "Bearer " + token});
}

}  // namespace ov::services
