// A mail Graph was asked to send, as the MIME message a mail client opens: the Graph message
// JSON (recipients, subject, body, file attachments) and the files uploaded beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "platform/result.h"

namespace ov::sandbox::microsoft {

// One attached file, its bytes decoded: held, or in a file when `source` is set (an upload
// session's parts, read in pieces as the mail is written).
struct MailFile {
  std::string name;
  std::string contentType;  // as given; checked and defaulted when the part is written
  std::string bytes;
  std::filesystem::path source;
  bool isInline = false;
  std::string contentId;
};

// What the status page and the mail index show of a sent mail.
struct MailSummary {
  std::string from;
  std::string to;
  std::string subject;
};

// Standard base64 (RFC 4648 section 4) as Graph's binary members carry it: padding may be left
// out, nothing else may stand in it. None for any other text.
std::optional<std::string> decodeBase64(std::string_view text);

// The "@odata.type" Graph gives a file attachment.
inline constexpr std::string_view kFileAttachmentType = "#microsoft.graph.fileAttachment";

// One attachment object as a client posts it: a file attachment with a non-empty "name" and
// base64 "contentBytes". The error text is Graph's message for the refusal.
Result<MailFile> readFileAttachment(const json::Value& attachment);

// The recipients of a message checked as Graph checks them before sending: "toRecipients",
// "ccRecipients", "bccRecipients" and "replyTo" arrays of {"emailAddress":{"address", "name"}}
// with a plain address each, and at least one recipient. The error text is Graph's message.
Result<void> checkRecipients(const json::Object& message);

// Takes the mail's bytes in order, piece by piece; an error stops the writing.
using MimeSink = std::function<Result<void>(std::string_view)>;

// The whole message: From (the message's "from" or else `mailbox`), To, Cc, Bcc, Reply-To,
// Subject (RFC 2047 when not ASCII), Date, Message-ID and MIME-Version; the body as text/html or
// text/plain by its "contentType"; the message's own file attachments and then `uploaded`, each
// a base64 part with its name and type. `summary` gets what a listing shows. The mail goes to
// `out` in pieces of a bounded size, so that a mail of any size costs little memory.
Result<void> writeMime(const json::Object& message, std::string_view mailbox,
                       const std::vector<MailFile>& uploaded, std::int64_t now,
                       std::string_view messageId, MailSummary& summary, const MimeSink& out);

// Times as the services write them, from seconds since the epoch.
std::string isoTime(std::int64_t seconds);         // 2026-12-15T15:40:38.0000000Z (Graph)
std::string loginTimestamp(std::int64_t seconds);  // 2026-12-15 15:40:38Z (identity platform)
std::string mailDate(std::int64_t seconds);        // Tue, 15 Dec 2026 15:40:38 +0000 (RFC 5322)

}  // namespace ov::sandbox::microsoft
