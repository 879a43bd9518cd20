// Graph's mail: sendMail, and drafts with attachments that are sent or deleted.
#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/random.h"
#include "platform/text/ascii.h"
#include "sandbox/microsoft/microsoft_internal.h"

namespace ov::sandbox::microsoft::detail {

namespace {

// The attachments a message carries checked before it is kept or sent.
std::optional<std::string> attachmentError(const json::Object& message) {
  const auto it = message.find("attachments");
  if (it == message.end() || it->second.isNull()) return std::nullopt;
  if (!it->second.isArray()) return std::string("Property 'attachments' must be an array.");
  for (const auto& entry : it->second.asArray()) {
    if (auto file = readFileAttachment(entry); !file) return file.error().text;
  }
  return std::nullopt;
}

}  // namespace

Response MicrosoftService::mail(const std::string& method, const std::string& user,
                                const Segments& rest, const std::string& body) {
  if (rest[0] == "sendMail") {
    if (rest.size() != 1) return graphError(404, "ResourceNotFound", "Resource not found.");
    if (method != "POST") return graphError(405, "BadRequest", kBadMethod);
    return sendMail(user, body);
  }
  if (rest.size() == 1) {
    if (method != "POST") return graphError(405, "BadRequest", kBadMethod);
    return createDraft(user, body);
  }
  const std::string& id = rest[1];
  const auto draft = drafts_.find(id);
  // A draft belongs to the mailbox it was made in.
  const bool mine = draft != drafts_.end() && lowerAscii(draft->second.user) == lowerAscii(user);
  if (rest.size() == 2) {
    if (method != "GET" && method != "DELETE") return graphError(405, "BadRequest", kBadMethod);
    if (!mine) return graphError(404, "ErrorItemNotFound", kNotFound);
    if (method == "GET") return graphJson(200, json::Value(draftResource(user, id, draft->second)));
    return deleteDraft(id);
  }
  const bool send = rest.size() == 3 && rest[2] == "send";
  const bool attach = rest.size() == 3 && rest[2] == "attachments";
  const bool session =
      rest.size() == 4 && rest[2] == "attachments" && rest[3] == "createUploadSession";
  if (!send && !attach && !session) {
    return graphError(404, "ResourceNotFound",
                      "Resource not found for the segment '" + rest.back() + "'.");
  }
  if (method != "POST") return graphError(405, "BadRequest", kBadMethod);
  if (!mine) return graphError(404, "ErrorItemNotFound", kNotFound);
  if (send) return sendDraft(user, id);
  if (attach) return addAttachment(user, id, body);
  return createUploadSession(user, id, body);
}

Response MicrosoftService::sendMail(const std::string& user, const std::string& body) {
  Response refusal;
  auto request = objectBody(body, refusal);
  if (!request) return refusal;
  const auto message = request->find("message");
  if (message == request->end() || !message->second.isObject()) {
    return graphError(400, "ErrorInvalidParameter",
                      "The value of the parameter 'Message' is empty or not valid.");
  }
  const json::Object& m = message->second.asObject();
  if (auto error = attachmentError(m)) return graphError(400, "RequestBodyRead", *error);
  if (auto ok = checkRecipients(m); !ok) {
    return graphError(400, "ErrorInvalidRecipients", ok.error().text);
  }
  if (auto delivered = deliver(m, user, {}); !delivered) {
    return graphError(500, "InternalServerError", kStoreFailed);
  }
  Response r;
  r.status = 202;
  r.headers.emplace_back("request-id", uuid());
  return r;
}

Result<void> MicrosoftService::deliver(const json::Object& message, const std::string& user,
                                       const std::vector<MailFile>& extra) {
  auto random = crypto::secureRandomBytes(16);
  if (!random) return tl::unexpected(random.error());
  std::array<char, 32> name{};
  std::snprintf(name.data(), name.size(), "graph-%06lu.eml", nextMail_);
  const std::string file = name.data();
  // Written through to the state folder as it is made: a mail of 150 MB never lies in memory.
  auto out = state_->createFile("mail/" + file);
  if (!out) return tl::unexpected(out.error());
  MailSummary summary;
  auto written = writeMime(message, user, extra, now(), toHex(*random) + "@graph.microsoft.com",
                           summary, [&out](std::string_view bytes) { return out->append(bytes); });
  if (!written) return written;
  if (auto committed = out->commit(); !committed) return committed;
  ++nextMail_;
  const json::Object line{
      {"file", file}, {"from", summary.from}, {"to", summary.to}, {"subject", summary.subject}};
  (void)state_->appendLine("microsoft/mails.jsonl", jsonText(json::Value(line)));
  sent_.push_back({file, summary.from, summary.to, summary.subject});
  return {};
}

json::Object MicrosoftService::draftResource(const std::string& user, const std::string& id,
                                             const Draft& draft) const {
  json::Object resource;
  for (const auto& [name, value] : draft.message) {
    if (name != "attachments") resource.emplace(name, value);
  }
  const auto inlined = draft.message.find("attachments");
  const bool hasAttachments = !draft.files.empty() || !draft.uploaded.empty() ||
                              (inlined != draft.message.end() && inlined->second.isArray() &&
                               !inlined->second.asArray().empty());
  resource["id"] = id;
  resource["@odata.context"] =
      std::string(kGraphRoot) + "/$metadata#users(" + odataKey(user) + ")/messages/$entity";
  resource["@odata.etag"] = "W/\"" + draft.changeKey + "\"";
  resource["changeKey"] = draft.changeKey;
  resource["createdDateTime"] = isoTime(draft.created);
  resource["lastModifiedDateTime"] = isoTime(now());
  resource["isDraft"] = true;
  resource["hasAttachments"] = hasAttachments;
  return resource;
}

Response MicrosoftService::createDraft(const std::string& user, const std::string& body) {
  Response refusal;
  auto message = objectBody(body, refusal);
  if (!message) return refusal;
  if (auto error = attachmentError(*message)) return graphError(400, "RequestBodyRead", *error);
  auto id = newId(35, "AAMkAGI");
  auto changeKey = newChangeKey();
  if (!id || !changeKey) return graphError(500, "InternalServerError", kRandomFailed);
  for (const auto name : kServerMembers) message->erase(name);
  Draft draft;
  draft.user = user;
  draft.message = std::move(*message);
  draft.changeKey = *changeKey;
  draft.created = now();
  auto& kept = drafts_[*id] = std::move(draft);
  return graphJson(201, json::Value(draftResource(user, *id, kept)));
}

Response MicrosoftService::addAttachment(const std::string& user, const std::string& id,
                                         const std::string& body) {
  Response refusal;
  auto posted = objectBody(body, refusal);
  if (!posted) return refusal;
  auto file = readFileAttachment(json::Value(*posted));
  if (!file) return graphError(400, "RequestBodyRead", file.error().text);
  auto attachmentId = newId(24, "AAMkAGIAttach");
  if (!attachmentId) return graphError(500, "InternalServerError", kRandomFailed);
  json::Object answer{
      {"@odata.context", std::string(kGraphRoot) + "/$metadata#users(" + odataKey(user) +
                             ")/messages(" + odataKey(id) + ")/attachments/$entity"},
      {"@odata.type", std::string(kFileAttachmentType)},
      {"id", *attachmentId},
      {"name", file->name},
      {"contentType", file->contentType.empty() ? "application/octet-stream" : file->contentType},
      {"size", static_cast<double>(file->bytes.size())},
      {"isInline", file->isInline},
      {"lastModifiedDateTime", isoTime(now())},
  };
  drafts_[id].files.push_back(std::move(*file));
  return graphJson(201, json::Value(std::move(answer)));
}

Response MicrosoftService::sendDraft(const std::string& user, const std::string& id) {
  Draft& draft = drafts_[id];
  if (auto ok = checkRecipients(draft.message); !ok) {
    return graphError(400, "ErrorInvalidRecipients", ok.error().text);
  }
  std::vector<MailFile> files = draft.files;
  for (const auto& u : draft.uploaded) {
    MailFile file = u.file;
    file.source = state_->path(u.path);
    files.push_back(std::move(file));
  }
  if (auto delivered = deliver(draft.message, user, files); !delivered) {
    return graphError(500, "InternalServerError", kStoreFailed);
  }
  dropUploads(id);
  drafts_.erase(id);
  Response r;
  r.status = 202;
  r.headers.emplace_back("request-id", uuid());
  return r;
}

Response MicrosoftService::deleteDraft(const std::string& id) {
  dropUploads(id);
  drafts_.erase(id);
  Response r;
  r.status = 204;
  r.headers.emplace_back("request-id", uuid());
  return r;
}

}  // namespace ov::sandbox::microsoft::detail
