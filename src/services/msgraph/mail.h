// The request bodies of Graph mail that carry files, made while they are sent. A file goes out as
// the standard base64 of its bytes inside the JSON text; encoding it in steps as libcurl asks for
// bytes means an attachment is held once (its file bytes) rather than as file, base64 text and
// JSON body at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::services {

// One file attachment of a Graph message.
struct GraphFileAttachment {
  std::string name;     // the "name" member, as the writer escapes it
  std::string content;  // the file's bytes, sent as "contentBytes"
};

// A body in the order it is sent: texts[0], base64(attachments[0].content), texts[1], ...,
// base64(attachments[n-1].content), texts[n]. The texts are the writer's own text of the payload
// with every "contentBytes" empty, cut where each file's base64 goes; base64 needs no escaping,
// so the pieces together are exactly the writer's text of the whole payload.
struct SendMailBody {
  std::vector<std::string> texts;  // one more than there are attachments
  std::vector<GraphFileAttachment> attachments;

  // The exact length in bytes, known before any file is encoded.
  std::uint64_t size() const;
};

// {"message":{"attachments":[...],"body":{"content":<body>,"contentType":"Text"},
// "subject":<subject>,"toRecipients":[{"emailAddress":<recipient>},...]},"saveToSentItems":true},
// "attachments" only when there is at least one, each
// {"@odata.type":"#microsoft.graph.fileAttachment","contentBytes":<base64>,"name":<name>}.
// Fails only when the writer does (a number JSON cannot hold), with the writer's text.
Result<SendMailBody> composeSendMailBody(json::Array recipients, std::string_view subject,
                                         std::string_view body,
                                         std::vector<GraphFileAttachment> attachments);

// The message object alone, the body of a draft: {"attachments":[...],"body":...,"subject":...,
// "toRecipients":[...]}, each part as composeSendMailBody writes it.
Result<SendMailBody> composeDraftBody(json::Array recipients, std::string_view subject,
                                      std::string_view body,
                                      std::vector<GraphFileAttachment> attachments);

// One file added to a draft on its own:
// {"@odata.type":"#microsoft.graph.fileAttachment","contentBytes":<base64>,"name":<name>}.
Result<SendMailBody> composeAttachmentBody(GraphFileAttachment attachment);

// A body as successive reads give it.
class SendMailBodyReader {
 public:
  explicit SendMailBodyReader(std::shared_ptr<const SendMailBody> body);

  // Copies up to `capacity` next bytes into `buffer`; 0 only once the body is complete.
  std::size_t read(char* buffer, std::size_t capacity);

 private:
  std::shared_ptr<const SendMailBody> body_;
  std::size_t piece_ = 0;   // even: texts[piece_ / 2]; odd: the file attachments[piece_ / 2]
  std::size_t offset_ = 0;  // into that text or file
  std::string encoded_;     // base64 of the last step of file bytes, not yet read
  std::size_t encodedAt_ = 0;
};

// The body source of a request with such a body: each opening starts a fresh reader over the same
// body.
http::BodySource sendMailBodySource(std::shared_ptr<const SendMailBody> body);

}  // namespace ov::services
