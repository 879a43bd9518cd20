/*
 * Lays a mail message out as a list of segments and streams it as the JSON body of a send request.
 * `messageSegments` fixes the layout, the length functions work out the exact size from it
 * beforehand, and `SendBodyReader` walks the same list, moving bytes from a segment to
 * `messageBytes_`, then encoded to `out_`, then to the caller's buffer. The announced size and the
 * streamed bytes must agree, so layout changes belong in `messageSegments`, where both pick them
 * up. Segments hold views into the message, which must outlive them unchanged.
 */
#include "services/gmail/message.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/crypto/base64.h"
#include "platform/mime/encoded_word.h"

namespace ov::services {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kHtmlMarker = "<html";
constexpr std::string_view kHtmlType = "text/html; charset=\"UTF-8\"";
constexpr std::string_view kPlainType = "text/plain; charset=\"UTF-8\"";
// Base64url text holds no character that JSON would escape, so a fixed prefix and suffix around it
// are enough to make valid JSON.
constexpr std::string_view kBodyPrefix = "{\"raw\":\"";
constexpr std::string_view kBodySuffix = "\"}";
// Message bytes encoded per step. A multiple of 3, so that padding can only come at the very end.
constexpr std::size_t kEncodeStep = 48 * 1024;
// File bytes turned into base64 lines per step: whole lines of 57 bytes each.
constexpr std::size_t kLinesStep = mime::Base64LineEncoder::kLineBytes * 512;

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append(kCrLf);
}

std::string headerBlock(const MailMessage& m) {
  std::string out;
  appendHeader(out, "From", mime::headerValue(m.from));
  appendHeader(out, "To", mime::headerValue(m.to));
  if (m.cc) appendHeader(out, "Cc", mime::headerValue(*m.cc));
  if (m.bcc) appendHeader(out, "Bcc", mime::headerValue(*m.bcc));
  appendHeader(out, "Subject", mime::encodeHeaderValue(m.subject));
  appendHeader(out, "MIME-Version", "1.0");
  if (m.multipart) {
    appendHeader(out, "Content-Type", "multipart/mixed; boundary=" + m.boundary);
  } else {
    appendHeader(out, "Content-Type", textContentType(m.body));
  }
  // The empty line ends the headers; the body or the first delimiter follows directly.
  out.append(kCrLf);
  return out;
}

}  // namespace

std::string_view textContentType(std::string_view body) {
  return body.find(kHtmlMarker) != std::string_view::npos ? kHtmlType : kPlainType;
}

std::vector<MessageSegment> messageSegments(const MailMessage& message) {
  std::vector<MessageSegment> segments;
  std::string lead = headerBlock(message);
  if (!message.multipart) {
    segments.push_back({std::move(lead), message.body, false});
    return segments;
  }
  // With the boundary "b1", each part is introduced by "--b1" and the message ends with "--b1--".
  const std::string delimiter = "--" + message.boundary;
  lead.append(delimiter).append(kCrLf);
  appendHeader(lead, "Content-Type", textContentType(message.body));
  lead.append(kCrLf);
  segments.push_back({std::move(lead), message.body, false});
  for (const MailAttachment& attachment : message.attachments) {
    // The delimiter starts a line of its own after the previous part's content; the part's
    // headers stand in ascending byte order of their names.
    std::string part(kCrLf);
    part.append(delimiter).append(kCrLf);
    appendHeader(part, "Content-Disposition",
                 "attachment; filename=\"" + mime::quotedFileName(attachment.fileName) + "\"");
    // Raw file bytes would not survive a mail system (NUL bytes, bare CR or LF, lines of any
    // length); base64 lines carry any bytes unchanged.
    appendHeader(part, "Content-Transfer-Encoding", "base64");
    appendHeader(part, "Content-Type", mime::headerValue(attachment.mimeType));
    part.append(kCrLf);
    segments.push_back({std::move(part), attachment.content, true});
  }
  std::string closing(kCrLf);
  closing.append(delimiter).append("--").append(kCrLf);
  segments.push_back({std::move(closing), {}, false});
  return segments;
}

std::uint64_t messageLength(const std::vector<MessageSegment>& segments) {
  std::uint64_t length = 0;
  for (const MessageSegment& s : segments) {
    length += s.lead.size();
    // The encoded length is calculated from the file size alone and has to match what the line
    // encoder later writes, line breaks included.
    length += s.base64Lines ? mime::base64LinesLength(s.payload.size()) : s.payload.size();
  }
  return length;
}

std::string composeMessage(const MailMessage& message) {
  const auto segments = messageSegments(message);
  std::string out;
  out.reserve(static_cast<std::size_t>(messageLength(segments)));
  for (const MessageSegment& s : segments) {
    out.append(s.lead);
    if (s.base64Lines) {
      out.append(mime::base64Lines(s.payload));
    } else {
      out.append(s.payload);
    }
  }
  return out;
}

std::uint64_t sendBodyLength(std::uint64_t messageBytes) {
  // Every started group of three bytes becomes four characters. For 10 bytes that is (10 + 2) / 3
  // = 4 groups or 16 characters, and with 8 for the prefix and 2 for the suffix the body is 26
  // bytes long.
  return kBodyPrefix.size() + (messageBytes + 2) / 3 * 4 + kBodySuffix.size();
}

// Members are initialized in the order the class declares them: `segments_` reads `message_`, and
// `size_` reads `segments_`, so that order must stay. `out_` starts with the prefix, which the
// first read therefore delivers before anything is encoded.
SendBodyReader::SendBodyReader(std::shared_ptr<const MailMessage> message)
    : message_(std::move(message)),
      segments_(messageSegments(*message_)),
      size_(sendBodyLength(messageLength(segments_))),
      out_(kBodyPrefix) {}

std::size_t SendBodyReader::read(char* buffer, std::size_t capacity) {
  std::size_t given = 0;
  while (given < capacity) {
    if (outAt_ == out_.size()) {
      // Checked before refilling, since another refill would append the closing suffix a second
      // time.
      if (finished_) break;
      refill();
      continue;
    }
    const std::size_t n = std::min(capacity - given, out_.size() - outAt_);
    std::memcpy(buffer + given, out_.data() + outAt_, n);
    outAt_ += n;
    given += n;
  }
  return given;
}

// Encodes the next step of message bytes. Up to two bytes that do not fill a group of three wait
// for the next step, so the pieces join into one base64url text.
void SendBodyReader::refill() {
  // Gathers at least one full step unless the message ends first, so a refill that is not the last
  // always yields output.
  while (messageBytes_.size() < kEncodeStep && segment_ < segments_.size()) {
    produceMessageBytes();
  }
  const bool last = segment_ == segments_.size();
  // With 50000 bytes waiting, 49998 are encoded and 2 stay behind. The last step takes everything,
  // and only there may padding appear.
  const std::size_t take = last ? messageBytes_.size() : messageBytes_.size() / 3 * 3;
  out_ = crypto::base64UrlEncode(std::string_view(messageBytes_).substr(0, take));
  outAt_ = 0;
  messageBytes_.erase(0, take);
  if (last) {
    out_.append(kBodySuffix);
    finished_ = true;
  }
}

void SendBodyReader::produceMessageBytes() {
  const MessageSegment& s = segments_[segment_];
  if (!inPayload_) {
    const std::size_t n = std::min(s.lead.size() - offset_, kEncodeStep);
    messageBytes_.append(s.lead, offset_, n);
    offset_ += n;
    if (offset_ == s.lead.size()) {
      inPayload_ = true;
      offset_ = 0;
    }
    return;
  }
  // An empty payload, as in the closing segment, still takes one call: the piece is empty, and the
  // end check below moves on to the next segment.
  const std::string_view piece =
      s.payload.substr(offset_, s.base64Lines ? kLinesStep : kEncodeStep);
  offset_ += piece.size();
  if (s.base64Lines) {
    lines_.append(piece, messageBytes_);
    // Finished once per attachment, before the segment changes, because the same encoder serves
    // the next one.
    if (offset_ == s.payload.size()) lines_.finish(messageBytes_);
  } else {
    messageBytes_.append(piece);
  }
  if (offset_ == s.payload.size()) {
    ++segment_;
    offset_ = 0;
    inPayload_ = false;
  }
}

http::BodySource sendBodySource(std::shared_ptr<const MailMessage> message) {
  http::BodySource source;
  source.size = sendBodyLength(messageLength(messageSegments(*message)));
  source.open = [message]() -> Result<http::BodyReader> {
    // The returned function shares ownership of the reader, which in turn keeps the message alive
    // while the body is being read. A second opening starts again from the first byte.
    auto reader = std::make_shared<SendBodyReader>(message);
    return http::BodyReader([reader](char* buffer, std::size_t capacity) -> Result<std::size_t> {
      return reader->read(buffer, capacity);
    });
  };
  return source;
}

}  // namespace ov::services
