#include "services/msgraph/mail.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/crypto/base64.h"
#include "platform/fs/file.h"
#include "platform/http/encoding.h"
#include "platform/mime/message_parts.h"
#include "platform/process/interrupt.h"
#include "services/data_keys.h"
#include "services/msgraph/graph_requests.h"
#include "services/msgraph/mail_upload.h"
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

constexpr std::string_view kUploadFailed = "failed to upload attachment ";

// All attachment files of one message together, and so any one of them. Graph takes a file of up
// to 150 MB on a message (through an upload session), and Exchange a whole message of at most
// 150 MB however its mailboxes are set, so no mail Graph would take is refused here, while an
// endless source (a device, a pipe) ends the run at a bounded size instead of growing it.
constexpr std::uint64_t kMaxAttachmentBytes = 150 * 1024 * 1024;

// The draft's deletion when a stop signal cut the mail short: the run is asked to end, so the
// clean-up gets this long at most (and a second signal ends it at once).
constexpr long kCleanUpAfterStopMs = 5000;

// File bytes encoded per step: a multiple of 3, so that padding can only come at a file's end.
constexpr std::size_t kEncodeStep = 48 * 1024;

MSGraphMailResult failure(std::string message) {
  return MSGraphMailResult{false, std::move(message)};
}

MSGraphMailResult failure(std::string_view prefix, std::string_view detail) {
  return failure(std::string(prefix) + std::string(detail));
}

// One attachment as found before anything is sent: a regular file by its path and size, read
// when its request goes out; anything else (a pipe, a device) read whole at once, since its size
// is known only at its end and its bytes cannot be read a second time.
struct MeasuredAttachment {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::string> content;
};

// Every attachment entry checked and its file opened and measured, in order; the error's text is
// the message to print. This happens before anything is sent, so a bad entry sends nothing.
Result<std::vector<MeasuredAttachment>> measureAttachments(const json::Array& entries) {
  // No reserve: a long list whose first entry is bad must not cost memory for all of them.
  std::vector<MeasuredAttachment> files;
  std::uint64_t budget = kMaxAttachmentBytes;
  for (const json::Value& entry : entries) {
    if (!entry.isObject()) return fail(std::string(kAttachmentNotObject));
    const std::string path(stringKey(entry.asObject(), "filePath"));
    if (path.empty()) return fail(std::string(kAttachmentNoPath));
    MeasuredAttachment file{std::string(mime::attachmentFileName(path)), path, 0, std::nullopt};
    auto size = fs::regularFileSize(path);
    if (!size) return wrap(std::string(kAttachmentUnreadable), size.error());
    if (*size) {
      if (**size > budget) {
        return fail(std::string(kAttachmentUnreadable) + "read " + path +
                    ": larger than the limit of " +
                    fs::describeSize(static_cast<std::size_t>(budget)));
      }
      file.size = **size;
    } else {
      auto content = fs::readFile(path, static_cast<std::size_t>(budget));
      if (!content) return wrap(std::string(kAttachmentUnreadable), content.error());
      file.size = content->size();
      file.content = std::move(*content);
    }
    budget -= file.size;
    files.push_back(std::move(file));
  }
  return files;
}

// `range` of an attachment's bytes as successive reads give them.
Result<http::BodyReader> openRange(const MeasuredAttachment& file, const ByteRange& range) {
  if (file.content) {
    auto at = std::make_shared<std::uint64_t>(range.first);
    const std::uint64_t end = range.last + 1;
    const std::string* content = &*file.content;
    return http::BodyReader(
        [content, at, end](char* buffer, std::size_t capacity) -> Result<std::size_t> {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, end - *at));
          std::memcpy(buffer, content->data() + *at, n);
          *at += n;
          return n;
        });
  }
  auto opened = fs::FileRange::open(file.path, range.first, range.size());
  if (!opened) return tl::unexpected(opened.error());
  auto reader = std::make_shared<fs::FileRange>(std::move(*opened));
  return http::BodyReader([reader](char* buffer, std::size_t capacity) -> Result<std::size_t> {
    return reader->read(buffer, capacity);
  });
}

// The attachment's bytes, whole: only ever for a file small enough to go inline.
Result<std::string> attachmentBytes(const MeasuredAttachment& file) {
  if (file.content) return *file.content;
  std::string bytes(static_cast<std::size_t>(file.size), '\0');
  if (file.size == 0) return bytes;
  auto reader = openRange(file, ByteRange{0, file.size - 1});
  if (!reader) return tl::unexpected(reader.error());
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto n = (*reader)(bytes.data() + at, bytes.size() - at);
    if (!n) return tl::unexpected(n.error());
    at += *n;
  }
  return bytes;
}

json::Object attachmentObject(const GraphFileAttachment& file) {
  return json::Object{
      {"@odata.type", json::Value(kFileAttachmentType)}, {"contentBytes", ""}, {"name", file.name}};
}

// "subject", "body" as text, "toRecipients" and, when there are files, "attachments" with each
// file's "contentBytes" left empty.
json::Object messageObject(json::Array recipients, std::string_view subject, std::string_view body,
                           const std::vector<GraphFileAttachment>& attachments) {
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
    for (const auto& file : attachments) files.emplace_back(attachmentObject(file));
    message["attachments"] = std::move(files);
  }
  return message;
}

// The writer's text of `object`, cut where each file's base64 goes.
Result<SendMailBody> splitAtContents(json::Object object,
                                     std::vector<GraphFileAttachment> attachments) {
  auto text = writeGraphBody(std::move(object));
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
  json::Object message = messageObject(std::move(recipients), subject, body, attachments);
  return splitAtContents(json::Object{{"message", std::move(message)}, {"saveToSentItems", true}},
                         std::move(attachments));
}

Result<SendMailBody> composeDraftBody(json::Array recipients, std::string_view subject,
                                      std::string_view body,
                                      std::vector<GraphFileAttachment> attachments) {
  json::Object message = messageObject(std::move(recipients), subject, body, attachments);
  return splitAtContents(std::move(message), std::move(attachments));
}

Result<SendMailBody> composeAttachmentBody(GraphFileAttachment attachment) {
  json::Object object = attachmentObject(attachment);
  std::vector<GraphFileAttachment> one;
  one.push_back(std::move(attachment));
  return splitAtContents(std::move(object), std::move(one));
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

namespace {

// A mail too large for one sendMail request, built as a draft and then sent. Once the draft
// exists every failure deletes it again, so that no half-built message stays in the sender's
// mailbox.
class DraftMail {
 public:
  DraftMail(GraphClient& graph, http::Client& uploads, std::string mailbox)
      : graph_(graph), uploads_(uploads), mailbox_(std::move(mailbox)) {}

  MSGraphMailResult send(json::Array recipients, std::string_view subject, std::string_view body,
                         const std::vector<MeasuredAttachment>& files,
                         const std::vector<AttachmentRoute>& routes) {
    std::vector<GraphFileAttachment> inlined;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (routes[i] != AttachmentRoute::Inline) continue;
      auto bytes = attachmentBytes(files[i]);
      if (!bytes) return failure(kAttachmentUnreadable, bytes.error().text);
      inlined.push_back({files[i].name, std::move(*bytes)});
    }
    auto payload = composeDraftBody(std::move(recipients), subject, body, std::move(inlined));
    if (!payload) return failure(kMarshalFailed, payload.error().text);

    auto request = graph_.request("POST", mailbox_ + "/messages");
    if (!request) return failure(kRequestFailed, request.error().text);
    request->headers.push_back({"Content-Type", "application/json"});
    request->bodySource =
        sendMailBodySource(std::make_shared<const SendMailBody>(std::move(*payload)));
    auto answer = graph_.send(std::move(*request));
    if (!answer) return failure(kSendFailed, answer.error().text);
    if (!http::isSuccess(answer->status)) {
      return failure(kRefused, std::to_string(answer->status));
    }
    // Without an id there is no draft to add to, send or delete.
    auto id = readDraftId(answer->body);
    if (!id) return failure(kSendFailed, id.error().text);
    message_ = mailbox_ + "/messages/" + http::urlEncode(*id);

    for (std::size_t i = 0; i < files.size(); ++i) {
      Result<void> added;
      if (routes[i] == AttachmentRoute::Separate) added = addSeparately(files[i]);
      if (routes[i] == AttachmentRoute::Session) added = upload(files[i]);
      if (!added) {
        return abandon(std::string(kUploadFailed) + files[i].name + ": " + added.error().text);
      }
    }

    auto sent = graph_.request("POST", message_ + "/send");
    if (!sent) return abandon(std::string(kRequestFailed) + sent.error().text);
    auto sentAnswer = graph_.send(std::move(*sent));
    if (!sentAnswer) return abandon(std::string(kSendFailed) + sentAnswer.error().text);
    if (!http::isSuccess(sentAnswer->status)) {
      return abandon(std::string(kRefused) + std::to_string(sentAnswer->status));
    }
    return MSGraphMailResult{true, std::string(kSent)};
  }

 private:
  // Deletes the draft; whether that works does not change what is reported. A stop signal
  // (which is what may have cut the mail short) does not keep a half-built message in the
  // sender's mailbox: the deletion still goes out, bounded, and only a further signal skips it.
  MSGraphMailResult abandon(std::string message) {
    const int signals = process::interruptCount();
    if (signals > 1) return failure(std::move(message));
    if (auto request = graph_.request("DELETE", message_)) {
      if (signals == 1) {
        request->signalsOutlived = 1;
        request->timeLimitMs = kCleanUpAfterStopMs;
      }
      graph_.send(std::move(*request));
    }
    return failure(std::move(message));
  }

  // Sends a request to Graph; an error for no answer or a status outside 2xx.
  Result<http::Response> post(Result<http::Request> request) {
    if (!request) return tl::unexpected(request.error());
    auto answer = graph_.send(std::move(*request));
    if (!answer) return answer;
    if (!http::isSuccess(answer->status)) {
      return fail(std::string(kRefused) + std::to_string(answer->status), answer->status);
    }
    return answer;
  }

  // A small file that the draft had no room for, added in a request of its own.
  Result<void> addSeparately(const MeasuredAttachment& file) {
    auto bytes = attachmentBytes(file);
    if (!bytes) return tl::unexpected(bytes.error());
    auto payload = composeAttachmentBody({file.name, std::move(*bytes)});
    if (!payload) return tl::unexpected(payload.error());
    auto request = graph_.request("POST", message_ + "/attachments");
    if (request) {
      request->headers.push_back({"Content-Type", "application/json"});
      request->bodySource =
          sendMailBodySource(std::make_shared<const SendMailBody>(std::move(*payload)));
    }
    auto answer = post(std::move(request));
    if (!answer) return tl::unexpected(answer.error());
    return {};
  }

  // A large file through an upload session: the session from Graph, then the file in ranges to
  // the address the session names.
  Result<void> upload(const MeasuredAttachment& file) {
    auto item = writeGraphBody(
        json::Object{{"AttachmentItem", json::Object{{"attachmentType", "file"},
                                                     {"name", file.name},
                                                     {"size", static_cast<double>(file.size)}}}});
    if (!item) return tl::unexpected(item.error());
    auto session =
        post(graph_.jsonRequest("POST", message_ + "/attachments/createUploadSession", *item));
    if (!session) return tl::unexpected(session.error());
    auto url = readUploadUrl(session->body);
    if (!url) return tl::unexpected(url.error());

    for (const ByteRange& range : uploadRanges(file.size)) {
      auto put = putRange(*url, file, range);
      if (!put) return put;
    }
    return {};
  }

  // One range to the upload host. The address authorises the upload by itself and may name
  // another host than Graph, so the request goes out on a client of its own without the token;
  // and, the address being Graph's promise of where the file goes, no redirect is followed.
  Result<void> putRange(const std::string& url, const MeasuredAttachment& file,
                        const ByteRange& range) {
    http::Request request;
    request.method = "PUT";
    request.url = url;
    request.headers = {{"Content-Type", "application/octet-stream"},
                       {"Content-Range", contentRange(range, file.size)}};
    request.followRedirects = false;
    http::BodySource body;
    body.size = range.size();
    body.open = [&file, range]() { return openRange(file, range); };
    request.bodySource = std::move(body);
    auto answer = uploads_.send(request);
    if (!answer) {
      std::string text = answer.error().text;
      // The address carries the session's authorisation: it never reaches a message.
      maskCredential(text, url);
      if (const auto query = url.find('?'); query != std::string::npos) {
        maskCredential(text, std::string_view(url).substr(query + 1));
      }
      return fail(std::move(text));
    }
    if (!http::isSuccess(answer->status)) {
      return fail(std::string(kRefused) + std::to_string(answer->status), answer->status);
    }
    return checkRangeAnswer(answer->status, answer->body, range, file.size);
  }

  GraphClient& graph_;
  http::Client& uploads_;
  std::string mailbox_;  // "/users/<from>"
  std::string message_;  // "/users/<from>/messages/<draft id>", once the draft exists
};

}  // namespace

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

  std::vector<MeasuredAttachment> files;
  if (const json::Value* entries = dataKey(data, "attachments"); entries && entries->isArray()) {
    auto measured = measureAttachments(entries->asArray());
    if (!measured) return failure(measured.error().text);
    files = std::move(*measured);
  }
  std::vector<std::uint64_t> sizes;
  sizes.reserve(files.size());
  for (const auto& file : files) sizes.push_back(file.size);
  const AttachmentPlan plan = planAttachments(sizes);

  GraphClient graph = graphClient(std::move(token));
  const std::string mailbox = "/users/" + http::urlEncode(from);
  if (!plan.oneRequest) {
    http::Client uploads(ctx.trust(), ctx.httpOptions());
    return DraftMail(graph, uploads, mailbox)
        .send(std::move(*recipients), subject->asString(), body->asString(), files, plan.routes);
  }

  std::vector<GraphFileAttachment> attachments;
  attachments.reserve(files.size());
  for (const auto& file : files) {
    auto bytes = attachmentBytes(file);
    if (!bytes) return failure(kAttachmentUnreadable, bytes.error().text);
    attachments.push_back({file.name, std::move(*bytes)});
  }
  auto payload = composeSendMailBody(std::move(*recipients), subject->asString(), body->asString(),
                                     std::move(attachments));
  if (!payload) return failure(kMarshalFailed, payload.error().text);

  auto request = graph.request("POST", mailbox + "/sendMail");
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
