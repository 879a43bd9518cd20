// The MIME message a Gmail send carries, and the request body that carries it: the message in
// base64url (with padding) inside {"raw":"..."}. The body is made piece by piece while it is
// sent, so a large attachment is held once (its file bytes) rather than as file, message,
// encoded message and JSON text at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/mime/message_parts.h"

namespace ov::services {

struct MailAttachment {
  std::string fileName;  // as shown to the recipient; made header-safe when written
  std::string mimeType;  // written as the part's Content-Type, CR and LF left out
  std::string content;   // the file's bytes, sent as base64 lines
};

// Everything a message is made of, as the data gave it; the composer makes each value safe for
// its place (CR and LF left out of header values, the subject in encoded words).
struct MailMessage {
  std::string from;
  std::string to;
  std::optional<std::string> cc;   // a Cc line whenever set, also when empty
  std::optional<std::string> bcc;  // likewise Bcc
  std::string subject;
  std::string body;  // the text part, unchanged
  // multipart/mixed with the text part first and one part per attachment, also with none.
  bool multipart = false;
  std::string boundary;  // required when multipart
  std::vector<MailAttachment> attachments;
};

// "text/html; charset=\"UTF-8\"" when the body holds "<html" (lower case, anywhere), else
// "text/plain; charset=\"UTF-8\"".
std::string_view textContentType(std::string_view body);

// One stretch of the message: `lead` as it stands, then `payload`, either as it stands or turned
// into base64 lines of 76 characters. `payload` points into the MailMessage it was made from.
struct MessageSegment {
  std::string lead;
  std::string_view payload;
  bool base64Lines = false;
};

// The message in order: header block (and text part), one segment per attachment, the closing
// delimiter. Concatenated, they are the message.
std::vector<MessageSegment> messageSegments(const MailMessage& message);

// The message's exact length in bytes.
std::uint64_t messageLength(const std::vector<MessageSegment>& segments);

// The whole message in one string, for checking what the streamed body carries.
std::string composeMessage(const MailMessage& message);

// The exact length of {"raw":"<base64url of a message of `messageBytes` bytes, padded>"}.
std::uint64_t sendBodyLength(std::uint64_t messageBytes);

// The request body of users.messages.send, made as it is read. The output of successive reads
// is the JSON text the writer would make of {"raw": base64url(composeMessage(message))}.
class SendBodyReader {
 public:
  explicit SendBodyReader(std::shared_ptr<const MailMessage> message);

  std::uint64_t size() const { return size_; }

  // Copies up to `capacity` next bytes into `buffer`; 0 only once the body is complete.
  std::size_t read(char* buffer, std::size_t capacity);

 private:
  void refill();
  void produceMessageBytes();

  std::shared_ptr<const MailMessage> message_;
  std::vector<MessageSegment> segments_;
  std::uint64_t size_ = 0;
  std::size_t segment_ = 0;  // the segment being produced
  std::size_t offset_ = 0;   // into its lead, then into its payload
  bool inPayload_ = false;   // past the lead
  mime::Base64LineEncoder lines_;
  std::string messageBytes_;  // produced, not yet encoded (a few KiB at most)
  std::string out_;           // encoded, not yet read
  std::size_t outAt_ = 0;
  bool finished_ = false;  // the closing "} is in out_
};

// The body source of the send request: each opening starts a fresh reader over the same message.
http::BodySource sendBodySource(std::shared_ptr<const MailMessage> message);

}  // namespace ov::services
