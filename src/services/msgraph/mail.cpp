#include "services/msgraph/mail.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/crypto/base64.h"
#include "platform/fs/file.h"
#include "platform/http/encoding.h"
#include "platform/mime/message_parts.h"
#include "services/data_keys.h"
#include "services/msgraph/graph_requests.h"
#include "services/msgraph/msgraph.h"
#include "services/msgraph/recipients.h"

namespace ov::services {
namespace {

constexpr std::string_view kInvalidData = "Invalid data format";
constexpr std::string_view kFromRequired = "from is required";
constexpr std::string_view kToRequired = "to is required";
constexpr std::string_view kSubjectRequired = "subject is required";
constexpr std::string_view kBodyRequired = "body is required";
constexpr std::string_view kAttachmentNotObject = "attachment must be an object";
constexpr std::string_view kAttachmentNoPath = "attachment missing filePath";
constexpr std::string_view kAttachmentUnreadable = "failed reading attachment: ";
constexpr std::string_view kMarshalFailed = "failed to marshal payload: ";
constexpr std::string_view kRequestFailed = "failed to create request: ";
constexpr std::string_view kSendFailed = "failed to send mail: ";
constexpr std::string_view kRefused = "request failed with status ";
constexpr std::string_view kSent = "Email sent successfully";

constexpr std::string_view kFileAttachmentType = "#microsoft.graph.fileAttachment";
// Where a file's base64 goes: the writer's text of an empty "contentBytes". Inside a written
// string every quotation mark is escaped, so this can only be the member itself.
constexpr std::string_view kEmptyContent = "\"contentBytes\":\"\"";

// All attachment files of one message together. Graph takes a sendMail request with its
// attachments inline up to 4 MB (larger files need an upload session, which this action does not
// use); 64 MiB is sixteen times that, so no mail Graph would take is refused here, while an
// endless source (a device, a pipe) ends the run at a bounded size instead of growing it.
constexpr std::size_t kMaxAttachmentBytes = 64 * 1024 * 1024;

// File bytes encoded per step: a multiple of 3, so that padding can only come at a file's end.
constexpr std::size_t kEncodeStep = 48 * 1024;

MSGraphMailResult failure(std::string message) {
  return MSGraphMailResult{false, std::move(message)};
}

MSGraphMailResult failure(std::string_view prefix, std::string_view detail) {
  return failure(std::string(prefix) + std::string(detail));
}

std::uint64_t base64Length(std::uint64_t bytes) {
  return (bytes + 2) / 3 * 4;
}

// Every attachment entry checked and its file read, in order; the error's text is the message to
// print. Files are read here, before anything is sent, so a bad entry sends nothing.
Result<std::vector<GraphFileAttachment>> readAttachments(const json::Array& entries) {
  // No reserve: a long list whose first entry is bad must not cost memory for all of them.
  std::vector<GraphFileAttachment> files;
  std::size_t budget = kMaxAttachmentBytes;
  for (const json::Value& entry : entries) {
    if (!entry.isObject()) return fail(std::string(kAttachmentNotObject));
    const auto path = stringKey(entry.asObject(), "filePath");
    if (path.empty()) return fail(std::string(kAttachmentNoPath));
    auto content = fs::readFile(std::string(path), budget);
    if (!content) return wrap(std::string(kAttachmentUnreadable), content.error());
    budget -= content->size();
    files.push_back({std::string(mime::attachmentFileName(path)), std::move(*content)});
  }
  return files;
}

}  // namespace

std::uint64_t SendMailBody::size() const {
  std::uint64_t size = 0;
  for (const auto& text : texts) size += text.size();
  for (const auto& file : attachments) size += base64Length(file.content.size());
  return size;
}

Result<SendMailBody> composeSendMailBody(json::Array recipients, std::string_view subject,
                                         std::string_view body,
                                         std::vector<GraphFileAttachment> attachments) {
  json::Array toRecipients;
  toRecipients.reserve(recipients.size());
  for (auto& recipient : recipients) {
    toRecipients.emplace_back(json::Object{{"emailAddress", std::move(recipient)}});
  }
  json::Object message{
      {"body", json::Object{{"content", json::Value(body)}, {"contentType", "Text"}}},
      {"subject", json::Value(subject)},
      {"toRecipients", std::move(toRecipients)},
  };
  if (!attachments.empty()) {
    json::Array files;
    files.reserve(attachments.size());
    for (const auto& file : attachments) {
      files.emplace_back(json::Object{{"@odata.type", json::Value(kFileAttachmentType)},
                                      {"contentBytes", ""},
                                      {"name", file.name}});
    }
    message["attachments"] = std::move(files);
  }
  auto text =
      writeGraphBody(json::Object{{"message", std::move(message)}, {"saveToSentItems", true}});
  if (!text) return tl::unexpected(text.error());

  SendMailBody out;
  std::size_t from = 0;
  for (std::size_t at = text->find(kEmptyContent); at != std::string::npos;
       at = text->find(kEmptyContent, from)) {
    const std::size_t cut = at + kEmptyContent.size() - 1;  // the closing quotation mark
    out.texts.push_back(text->substr(from, cut - from));
    from = cut;
  }
  out.texts.push_back(text->substr(from));
  if (out.texts.size() != attachments.size() + 1) {
    return fail("the payload holds " + std::to_string(out.texts.size() - 1) +
                " places for file contents, not " + std::to_string(attachments.size()));
  }
  out.attachments = std::move(attachments);
  return out;
}

SendMailBodyReader::SendMailBodyReader(std::shared_ptr<const SendMailBody> body)
    : body_(std::move(body)) {}

std::size_t SendMailBodyReader::read(char* buffer, std::size_t capacity) {
  const std::size_t pieces = body_->texts.size() + body_->attachments.size();
  std::size_t given = 0;
  while (given < capacity) {
    if (encodedAt_ < encoded_.size()) {
      const std::size_t n = std::min(capacity - given, encoded_.size() - encodedAt_);
      std::memcpy(buffer + given, encoded_.data() + encodedAt_, n);
      encodedAt_ += n;
      given += n;
      continue;
    }
    if (piece_ == pieces) break;
    const std::string& source =
        piece_ % 2 == 0 ? body_->texts[piece_ / 2] : body_->attachments[piece_ / 2].content;
    if (offset_ == source.size()) {
      ++piece_;
      offset_ = 0;
      continue;
    }
    const std::string_view rest = std::string_view(source).substr(offset_);
    if (piece_ % 2 == 0) {
      const std::size_t n = std::min(capacity - given, rest.size());
      std::memcpy(buffer + given, rest.data(), n);
      offset_ += n;
      given += n;
    } else {
      const std::string_view step = rest.substr(0, kEncodeStep);
      encoded_ = crypto::base64Encode(step);
      encodedAt_ = 0;
      offset_ += step.size();
    }
  }
  return given;
}

http::BodySource sendMailBodySource(std::shared_ptr<const SendMailBody> body) {
  http::BodySource source;
  source.size = body->size();
  source.open = [body]() -> Result<http::BodyReader> {
    auto reader = std::make_shared<SendMailBodyReader>(body);
    return http::BodyReader([reader](char* buffer, std::size_t capacity) -> Result<std::size_t> {
      return reader->read(buffer, capacity);
    });
  };
  return source;
}

MSGraphMailResult MSGraphService::SendMail(const json::Value& input) {
  if (!input.isObject()) return failure(std::string(kInvalidData));
  const json::Object& data = input.asObject();

  // A given token is taken as it stands, blanks and all; only an absent or empty one sends the
  // run to the grant. (The event actions trim it first.)
  std::string token(stringKey(data, "accessToken"));
  if (token.empty()) {
    auto fetched = authenticate(data);
    if (!fetched) return failure(std::move(fetched.error().text));
    token = std::move(*fetched);
  }

  const auto from = stringKey(data, "from");
  if (from.empty()) return failure(std::string(kFromRequired));
  const auto to = stringKey(data, "to");
  if (to.empty()) return failure(std::string(kToRequired));
  // Subject and body may be empty, but must be given as strings.
  const json::Value* subject = dataKey(data, "subject");
  if (subject == nullptr || !subject->isString()) return failure(std::string(kSubjectRequired));
  const json::Value* body = dataKey(data, "body");
  if (body == nullptr || !body->isString()) return failure(std::string(kBodyRequired));

  auto recipients = parseMSGraphRecipients(to);
  if (!recipients) return failure(recipients.error().text);

  std::vector<GraphFileAttachment> attachments;
  if (const json::Value* entries = dataKey(data, "attachments"); entries && entries->isArray()) {
    auto files = readAttachments(entries->asArray());
    if (!files) return failure(files.error().text);
    attachments = std::move(*files);
  }

  auto payload = composeSendMailBody(std::move(*recipients), subject->asString(), body->asString(),
                                     std::move(attachments));
  if (!payload) return failure(kMarshalFailed, payload.error().text);

  GraphClient graph = graphClient(std::move(token));
  auto request = graph.request("POST", "/users/" + http::urlEncode(from) + "/sendMail");
  if (!request) return failure(kRequestFailed, request.error().text);
  request->headers.push_back({"Content-Type", "application/json"});
  request->bodySource =
      sendMailBodySource(std::make_shared<const SendMailBody>(std::move(*payload)));

  // Graph answers 202 with no body; whatever a 2xx carries is not looked at, nor is the error
  // body of a refusal.
  auto answer = graph.send(std::move(*request));
  if (!answer) return failure(kSendFailed, answer.error().text);
  if (!http::isSuccess(answer->status)) return failure(kRefused, std::to_string(answer->status));
  return MSGraphMailResult{true, std::string(kSent)};
}

}  // namespace ov::services
