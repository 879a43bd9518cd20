#include "services/gmail/gmail.h"

#include <memory>
#include <string_view>
#include <utility>

#include "platform/fs/file.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/mime/message_parts.h"
#include "services/data_keys.h"
#include "services/gmail/message.h"
#include "services/google/error_text.h"
#include "services/google/service_account.h"

namespace ov::services {
namespace {

constexpr std::string_view kInvalidData = "Invalid data format";
constexpr std::string_view kFromNotString = "from field is not a string";
constexpr std::string_view kToNotString = "to field is not a string";
constexpr std::string_view kSubjectNotString = "subject field is not a string";
constexpr std::string_view kBodyNotString = "body field is not a string";
constexpr std::string_view kKeyFileUnreadable = "Failed to read jsonPrivateKeyPath";
constexpr std::string_view kInlineKeyUnencodable = "Failed to marshal jsonPrivateKey";
constexpr std::string_view kKeyRequired = "jsonPrivateKeyPath or jsonPrivateKey is required";
constexpr std::string_view kImpersonationNotString = "impersonationEmail field is not a string";
constexpr std::string_view kKeyFileInvalid = "Unable to parse client secret file";
constexpr std::string_view kBodyPartFailed = "Failed to create body part";
constexpr std::string_view kAttachmentNotMap = "Attachment is not a map";
constexpr std::string_view kAttachmentNoPath = "Attachment missing 'filePath'";
constexpr std::string_view kAttachmentNoType = "Attachment missing 'mimeType'";
constexpr std::string_view kAttachmentUnreadable = "Failed to read attachment file";
constexpr std::string_view kSendFailed = "Unable to send email: ";
constexpr std::string_view kSent = "Email sent successfully";

// All attachment files of one message together. Gmail takes at most 35 MB per message, base64
// included (about 25 MB of files); past this no message can be sent, and an endless source
// (a device, a pipe) must not make the run grow without bound.
constexpr std::size_t kMaxAttachmentBytes = 64 * 1024 * 1024;

constexpr std::string_view kSendPath = "gmail/v1/users/me/messages/send?alt=json&prettyPrint=false";

SendResult failure(std::string_view message) {
  return SendResult{false, std::string(message)};
}

// The detail may quote a whole answer body: it is prefixed where it is, not copied.
SendResult failure(std::string_view prefix, std::string detail) {
  return SendResult{false, prefixed(prefix, std::move(detail))};
}

std::optional<std::string> optionalString(const json::Object& data, std::string_view key) {
  const std::string* v = stringKeyIfString(data, key);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// The key file's text from the path, replaced by the inline object when one is given; the
// error's text is the message to print.
Result<std::string> keyMaterial(const json::Object& data) {
  std::string material;
  if (const std::string* path = stringKeyIfString(data, "jsonPrivateKeyPath")) {
    auto bytes = fs::readFile(*path, kMaxKeyFileBytes);
    if (!bytes) return fail(std::string(kKeyFileUnreadable));
    material = std::move(*bytes);
  }
  if (const json::Value* inlineKey = dataKey(data, "jsonPrivateKey");
      inlineKey && inlineKey->isObject()) {
    auto text = json::toString(*inlineKey);
    if (!text) return fail(std::string(kInlineKeyUnencodable));
    material = std::move(*text);
  }
  if (material.empty()) return fail(std::string(kKeyRequired));
  return material;
}

// Every attachment entry checked and its file read, in order; the error's text is the message
// to print. Files are read here, before anything is sent, so a bad entry sends nothing.
Result<std::vector<MailAttachment>> readAttachments(const json::Array& entries) {
  // No reserve: a long list whose first entry is bad must not cost memory for all of them.
  std::vector<MailAttachment> attachments;
  std::size_t budget = kMaxAttachmentBytes;
  for (const json::Value& entry : entries) {
    if (!entry.isObject()) return fail(std::string(kAttachmentNotMap));
    const json::Object& fields = entry.asObject();
    const std::string* path = stringKeyIfString(fields, "filePath");
    if (!path) return fail(std::string(kAttachmentNoPath));
    const std::string* mimeType = stringKeyIfString(fields, "mimeType");
    if (!mimeType) return fail(std::string(kAttachmentNoType));
    auto content = fs::readFile(*path, budget);
    if (!content) return fail(std::string(kAttachmentUnreadable));
    budget -= content->size();
    attachments.push_back(
        {std::string(mime::attachmentFileName(*path)), *mimeType, std::move(*content)});
  }
  return attachments;
}

// A 2xx answer counts only with a JSON object as its body (the sent message), or none at 204.
// The body of an error answer is taken into the error's text.
Result<void> checkAnswer(http::Response& answer) {
  if (!http::isSuccess(answer.status)) {
    return fail(googleApiErrorText(answer.status, std::move(answer.body)), answer.status);
  }
  if (answer.status == 204) return {};
  auto message = json::parse(answer.body);
  if (!message) return fail("cannot decode the sent message: " + message.error().text);
  if (!message->isObject()) {
    return fail(std::string("the sent message is a json ") + json::typeName(message->type()) +
                ", not an object");
  }
  return {};
}

}  // namespace

SendResult GmailService::Send(const json::Value& input) {
  if (!input.isObject()) return failure(kInvalidData);
  const json::Object& data = input.asObject();

  auto message = std::make_shared<MailMessage>();
  const std::string* from = stringKeyIfString(data, "from");
  if (!from) return failure(kFromNotString);
  message->from = *from;
  const std::string* to = stringKeyIfString(data, "to");
  if (!to) return failure(kToNotString);
  message->to = *to;
  message->cc = optionalString(data, "cc");
  message->bcc = optionalString(data, "bcc");
  const std::string* subject = stringKeyIfString(data, "subject");
  if (!subject) return failure(kSubjectNotString);
  message->subject = *subject;
  const std::string* body = stringKeyIfString(data, "body");
  if (!body) return failure(kBodyNotString);
  message->body = *body;

  auto material = keyMaterial(data);
  if (!material) return failure(material.error().text);
  const std::string* impersonation = stringKeyIfString(data, "impersonationEmail");
  if (!impersonation) return failure(kImpersonationNotString);
  const json::Value* attachments = dataKey(data, "attachments");
  message->multipart = attachments && attachments->isArray();

  auto credentials = parseServiceAccountKey(*material, {kGmailSendScope}, ctx.endpoints);
  if (!credentials) return failure(kKeyFileInvalid);
  credentials->subject = *impersonation;
  // Building the client has no failure of its own: nothing is loaded or sent before the first
  // request.
  auto client = newServiceAccountClient(ctx, std::move(*credentials));

  if (message->multipart) {
    // The boundary is what the text part is written with; without one there is no part.
    auto boundary = mime::newBoundary();
    if (!boundary) return failure(kBodyPartFailed);
    message->boundary = std::move(*boundary);
    auto files = readAttachments(attachments->asArray());
    if (!files) return failure(files.error().text);
    message->attachments = std::move(*files);
  }

  http::Request request;
  request.method = "POST";
  request.url = ctx.endpoints.gmailBase + std::string(kSendPath);
  request.headers = {{"Content-Type", "application/json"}};
  request.bodySource = sendBodySource(std::move(message));
  auto answer = client->send(std::move(request));
  if (!answer) return failure(kSendFailed, std::move(answer.error().text));
  if (auto ok = checkAnswer(*answer); !ok) return failure(kSendFailed, std::move(ok.error().text));
  return SendResult{true, std::string(kSent)};
}

}  // namespace ov::services
