// Upload sessions for a draft's large attachments: the session made, its parts appended to a
// file of the state folder, the attachment added once the last part is in.
#include <openssl/crypto.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "platform/crypto/base64.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/text/ascii.h"
#include "sandbox/microsoft/microsoft_internal.h"

namespace ov::sandbox::microsoft::detail {

namespace {

// "bytes <first>-<last>/<total>" with decimal numbers only.
struct ContentRange {
  std::uint64_t first = 0, last = 0, total = 0;
};

std::optional<ContentRange> parseContentRange(std::string_view s) {
  constexpr std::string_view kUnit = "bytes ";
  if (!text::startsWithFoldAscii(s, kUnit)) return std::nullopt;
  s.remove_prefix(kUnit.size());
  const auto dash = s.find('-');
  const auto slash = s.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = decimal(s.substr(0, dash));
  auto last = decimal(s.substr(dash + 1, slash - dash - 1));
  auto total = decimal(s.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

}  // namespace

Response MicrosoftService::createUploadSession(const std::string& user, const std::string& id,
                                               const std::string& body) {
  Response refusal;
  auto posted = objectBody(body, refusal);
  if (!posted) return refusal;
  const auto item = posted->find("AttachmentItem");
  const auto invalid = [&](std::string_view message) {
    return graphError(400, "ErrorInvalidRequest", message);
  };
  if (item == posted->end() || !item->second.isObject()) {
    return invalid("The AttachmentItem parameter is required.");
  }
  const json::Value& a = item->second;
  const json::Value* type = a.find("attachmentType");
  if (type == nullptr || !type->isString() || !text::equalFoldAscii(type->asString(), "file")) {
    return invalid("AttachmentItem.attachmentType must be 'file'.");
  }
  const json::Value* name = a.find("name");
  if (name == nullptr || !name->isString() || name->asString().empty()) {
    return invalid("AttachmentItem.name is required.");
  }
  const json::Value* size = a.find("size");
  if (size == nullptr || !size->isNumber() || size->asNumber() < 1 ||
      size->asNumber() != std::floor(size->asNumber())) {
    return invalid("AttachmentItem.size must be a positive whole number of bytes.");
  }
  // Compared as read, before any conversion: a huge number must not wrap into a small one.
  if (size->asNumber() > static_cast<double>(kMaxUploadBytes)) {
    return graphError(400, "ErrorAttachmentSizeLimitExceeded",
                      "The attachment is larger than the limit of 150 MB.");
  }
  const auto bytes = static_cast<std::uint64_t>(size->asNumber());
  // Sessions a client gave up on give their parts back here rather than at the next restart.
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (it->second.expires <= now()) {
      std::error_code ec;
      std::filesystem::remove(state_->path(it->second.path), ec);
      it = uploads_.erase(it);
    } else {
      ++it;
    }
  }
  // The session's name goes in the path, its key in the query as Outlook's "authtoken": a
  // request log that keeps paths then keeps no key.
  auto name16 = crypto::secureRandomBytes(16);
  auto key = crypto::secureRandomBytes(32);
  if (!name16 || !key) return graphError(500, "InternalServerError", kRandomFailed);
  const std::string sessionId = toHex(*name16);
  const std::string authtoken = crypto::base64UrlEncodeUnpadded(*key);
  Upload up;
  auto keyHash = crypto::sha256OfParts({authtoken});
  if (!keyHash) return graphError(500, "InternalServerError", kRandomFailed);
  up.keyHash = *keyHash;
  up.userKey = lowerAscii(user);
  up.messageId = id;
  up.file.name = name->asString();
  if (const json::Value* ct = a.find("contentType"); ct && ct->isString()) {
    up.file.contentType = ct->asString();
  }
  if (const json::Value* isInline = a.find("isInline"); isInline && isInline->isBool()) {
    up.file.isInline = isInline->asBool();
  }
  if (const json::Value* cid = a.find("contentId"); cid && cid->isString()) {
    up.file.contentId = cid->asString();
  }
  up.size = bytes;
  up.expires = now() + kUploadLifetime;
  up.path = "microsoft/uploads/" + sessionId + ".part";
  if (!state_->writeFile(up.path, "")) return graphError(500, "InternalServerError", kStoreFailed);
  const std::string expires = isoTime(up.expires);
  uploads_[sessionId] = std::move(up);
  return graphJson(
      201,
      json::Object{
          {"@odata.context", std::string(kGraphRoot) + "/$metadata#microsoft.graph.uploadSession"},
          {"uploadUrl", "https://" + std::string(kGraphHost) + std::string(kUploadPath) +
                            sessionId + "?authtoken=" + authtoken},
          {"expirationDateTime", expires},
          {"nextExpectedRanges", json::Array{"0-"}}});
}

Response MicrosoftService::upload(const Request& request, const std::string& sessionId) {
  auto it = uploads_.find(sessionId);
  if (it != uploads_.end() && it->second.expires <= now()) {
    std::error_code ec;
    std::filesystem::remove(state_->path(it->second.path), ec);
    uploads_.erase(it);
    it = uploads_.end();
  }
  if (it == uploads_.end()) return graphError(404, "ErrorItemNotFound", kNotFound);
  if (hasHeader(request.headers, "Authorization")) {
    return graphError(401, "InvalidAuthenticationToken", kUploadAuthorization);
  }
  Upload& up = it->second;
  std::string given;
  if (auto pairs = formPairs(request.query, false)) {
    for (const auto& [name, value] : *pairs) {
      if (name == "authtoken") given = value;
    }
  }
  auto givenHash = crypto::sha256OfParts({given});
  if (given.empty() || !givenHash ||
      CRYPTO_memcmp(givenHash->data(), up.keyHash.data(), up.keyHash.size()) != 0) {
    return graphError(401, "InvalidAuthenticationToken", kUploadKey);
  }
  if (request.method == "DELETE") {
    std::error_code ec;
    std::filesystem::remove(state_->path(up.path), ec);
    uploads_.erase(it);
    Response r;
    r.status = 204;
    return r;
  }
  if (request.method != "PUT") return graphError(405, "BadRequest", kBadMethod);
  const auto range = parseContentRange(request.header("Content-Range"));
  if (!range || range->last < range->first) {
    return graphError(400, "InvalidContentRange", kBadContentRange);
  }
  if (range->total != up.size || range->last >= up.size) {
    return graphError(400, "InvalidContentRange", kRangeTotal);
  }
  if (range->first != up.received) {
    Response r = graphError(416, "InvalidRange",
                            "The uploaded fragment does not start where the next expected range "
                            "does: " +
                                std::to_string(up.received) + "-");
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(up.size));
    return r;
  }
  if (request.body.size() != range->last - range->first + 1) {
    return graphError(400, "InvalidContentRange", kRangeLength);
  }
  {
    std::ofstream out(state_->path(up.path), std::ios::binary | std::ios::app);
    out.write(request.body.data(), static_cast<std::streamsize>(request.body.size()));
    out.close();
    if (!out) return graphError(500, "InternalServerError", kStoreFailed);
  }
  up.received = range->last + 1;
  if (up.received < up.size) {
    return graphJson(
        200, json::Object{{"expirationDateTime", isoTime(up.expires)},
                          {"nextExpectedRanges", json::Array{std::to_string(up.received) + "-"}}});
  }
  auto draft = drafts_.find(up.messageId);
  if (draft == drafts_.end()) return graphError(404, "ErrorItemNotFound", kNotFound);
  draft->second.uploaded.push_back({up.file, up.path});
  const std::string location = std::string(kGraphRoot) + "/users(" + odataKey(draft->second.user) +
                               ")/messages(" + odataKey(up.messageId) + ")/attachments(" +
                               odataKey(sessionId) + ")";
  uploads_.erase(it);
  Response r;
  r.status = 201;
  r.headers.emplace_back("Location", location);
  return r;
}

void MicrosoftService::dropUploads(const std::string& messageId) {
  std::error_code ec;
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (it->second.messageId == messageId) {
      std::filesystem::remove(state_->path(it->second.path), ec);
      it = uploads_.erase(it);
    } else {
      ++it;
    }
  }
  if (const auto draft = drafts_.find(messageId); draft != drafts_.end()) {
    for (const auto& u : draft->second.uploaded) std::filesystem::remove(state_->path(u.path), ec);
  }
}

}  // namespace ov::sandbox::microsoft::detail
