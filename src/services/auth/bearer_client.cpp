#include "services/auth/bearer_client.h"

#include <utility>

#include "platform/text/ascii.h"

namespace ov::services {

BearerClient::BearerClient(std::shared_ptr<http::Client> http, std::unique_ptr<TokenSource> source,
                           std::function<std::int64_t()> now, std::shared_ptr<Secrets> secrets)
    : http_(std::move(http)),
      source_(std::move(source)),
      now_(std::move(now)),
      secrets_(std::move(secrets)) {}

Result<http::Response> BearerClient::send(http::Request request) {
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

void setBearer(http::Request& request, const std::string& token) {
  std::erase_if(request.headers, [](const http::Header& h) {
    return text::equalFoldAscii(h.name, "Authorization");
  });
  request.headers.push_back({"Authorization", "Bearer " + token});
}

}  // namespace ov::services
