#include "services/auth/token_answer.h"

#include "platform/http/encoding.h"
#include "platform/text/ascii.h"

namespace ov::services {

bool isHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() && text::startsWithFoldAscii(url, kScheme);
}

http::Request tokenRequest(std::string url,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = http::formEncode(fields);
  request.followRedirects = false;
  return request;
}

Result<void> expectMember(const json::Value& answer, std::string_view name, json::Type type) {
  const json::Value* member = answer.find(name);
  if (member == nullptr || member->isNull() || member->type() == type) return {};
  return fail("token response member \"" + std::string(name) + "\" is " +
              json::typeName(member->type()) + ", expected " + json::typeName(type));
}

std::string stringMember(const json::Value& answer, std::string_view name) {
  const json::Value* member = answer.find(name);
  return member != nullptr && member->isString() ? member->asString() : std::string();
}

void maskSecret(std::string& text, std::string_view secret, std::string_view mask) {
  if (secret.size() < kShortestMaskedSecret) return;
  for (std::size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos;
       pos += mask.size()) {
    text.replace(pos, secret.size(), mask);
  }
}

}  // namespace ov::services
