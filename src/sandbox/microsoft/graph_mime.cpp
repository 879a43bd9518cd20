#include "sandbox/microsoft/graph_mime.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <utility>

#include "platform/mime/address.h"
#include "platform/mime/encoded_word.h"
#include "platform/mime/message_parts.h"
#include "platform/text/ascii.h"
#include "sandbox/core/service.h"

namespace ov::sandbox::microsoft {
namespace {

constexpr std::string_view kNoRecipients = "At least one recipient is not valid.";
constexpr std::string_view kBadRecipient = "At least one recipient is not valid., Recipient '";
constexpr std::string_view kAttachmentNotObject = "Invalid attachment: not an object.";
constexpr std::string_view kNotFileAttachment =
    "Only file attachments (#microsoft.graph.fileAttachment) are supported.";
constexpr std::string_view kNoAttachmentName = "The attachment must have a name.";
constexpr std::string_view kBadContentBytes =
    "Cannot convert the literal to the expected type 'Edm.Binary'.";
constexpr std::string_view kDefaultType = "application/octet-stream";

constexpr std::string_view kRecipientMembers[] = {"toRecipients", "ccRecipients", "bccRecipients",
                                                  "replyTo"};

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};

// Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
Civil civil(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  Civil c{};
  c.weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<std::int64_t>(yoe) + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest / 60 % 60);
  c.second = static_cast<unsigned>(rest % 60);
  return c;
}

int base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool printableAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// A display name as a header writes it: a quoted string when it is printable ASCII, encoded
// words otherwise.
std::string displayName(std::string_view name) {
  if (!printableAscii(name)) return mime::encodeHeaderValue(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The plain address of a recipient entry, or none when it holds no single plain address.
std::optional<mime::Address> recipient(const json::Value& entry) {
  if (!entry.isObject()) return std::nullopt;
  const json::Value* email = entry.find("emailAddress");
  if (email == nullptr || !email->isObject()) return std::nullopt;
  const json::Value* address = email->find("address");
  if (address == nullptr || !address->isString()) return std::nullopt;
  auto parsed = mime::parseAddress(address->asString());
  if (!parsed || !parsed->name.empty()) return std::nullopt;
  mime::Address out{std::string(), parsed->address};
  if (const json::Value* name = email->find("name"); name && name->isString()) {
    out.name = mime::headerValue(name->asString());
  }
  return out;
}

std::string formatAddress(const mime::Address& a) {
  if (a.name.empty()) return a.address;
  return displayName(a.name) + " <" + a.address + ">";
}

// The addresses of one recipient member as a header value (folded between addresses) and as
// plain text for a listing; empty when the member is absent.
std::pair<std::string, std::string> addressList(const json::Object& message,
                                                std::string_view member) {
  std::pair<std::string, std::string> out;
  const auto it = message.find(member);
  if (it == message.end() || !it->second.isArray()) return out;
  for (const auto& entry : it->second.asArray()) {
    auto a = recipient(entry);
    if (!a) continue;
    if (!out.first.empty()) {
      out.first += ",\r\n ";
      out.second += ", ";
    }
    out.first += formatAddress(*a);
    out.second += a->address;
  }
  return out;
}

bool tokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&^_.+-").find(static_cast<char>(c)) != std::string_view::npos;
}

// "type/subtype" of restricted-name characters; nothing else ends up in a Content-Type line.
bool mediaType(std::string_view type) {
  const auto slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (i != slash && !tokenChar(static_cast<unsigned char>(type[i]))) return false;
  }
  return true;
}

// Graph fills in a file's type from its name when the client gives none.
std::string guessType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".pdf", "application/pdf"},
      {".txt", "text/plain"},
      {".csv", "text/csv"},
      {".htm", "text/html"},
      {".html", "text/html"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".json", "application/json"},
      {".zip", "application/zip"},
      {".xml", "application/xml"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  const std::string lower = text::toLowerAscii(name);
  for (const auto& [ext, type] : kTypes) {
    if (lower.size() > ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0)
      return std::string(type);
  }
  return std::string(kDefaultType);
}

// A file-name parameter: quoted when printable ASCII, else RFC 2231's UTF-8 form.
std::string nameParameter(std::string_view parameter, std::string_view name) {
  const std::string clean = mime::headerValue(name);
  if (printableAscii(clean)) {
    return std::string(parameter) + "=\"" + mime::quotedFileName(clean) + "\"";
  }
  return std::string(parameter) + "*=utf-8''" + percentEncode(clean, ".-_");
}

// Input bytes encoded at a time: whole lines, about 256 KiB of output.
constexpr std::size_t kEncodeChunk = mime::Base64LineEncoder::kLineBytes * 3450;

std::string filePartHead(const MailFile& file) {
  const std::string type =
      mediaType(file.contentType) ? text::toLowerAscii(file.contentType) : guessType(file.name);
  std::string out = "Content-Type: " + type + "; " + nameParameter("name", file.name) + "\r\n";
  out += std::string("Content-Disposition: ") + (file.isInline ? "inline" : "attachment") + "; " +
         nameParameter("filename", file.name) + "\r\n";
  if (!file.contentId.empty()) {
    out += "Content-ID: <" + mime::headerValue(file.contentId) + ">\r\n";
  }
  out += "Content-Transfer-Encoding: base64\r\n\r\n";
  return out;
}

// `data` as base64 lines, handed to `out` a chunk at a time.
Result<void> writeBase64(std::string_view data, const MimeSink& out) {
  mime::Base64LineEncoder encoder;
  std::string lines;
  for (std::size_t at = 0; at < data.size(); at += kEncodeChunk) {
    lines.clear();
    encoder.append(data.substr(at, kEncodeChunk), lines);
    if (auto written = out(lines); !written) return written;
  }
  lines.clear();
  encoder.finish(lines);
  return out(lines);
}

// The file at `source` the same way, read a chunk at a time.
Result<void> writeBase64File(const std::filesystem::path& source, const MimeSink& out) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return fail("read " + source.string() + ": cannot open");
  mime::Base64LineEncoder encoder;
  std::string chunk(kEncodeChunk, '\0');
  std::string lines;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    lines.clear();
    encoder.append(std::string_view(chunk.data(), got), lines);
    if (auto written = out(lines); !written) return written;
  }
  if (in.bad()) return fail("read " + source.string() + ": read error");
  lines.clear();
  encoder.finish(lines);
  return out(lines);
}

Result<void> writeFilePart(const MailFile& file, const MimeSink& out) {
  if (auto written = out(filePartHead(file)); !written) return written;
  if (!file.source.empty()) return writeBase64File(file.source, out);
  return writeBase64(file.bytes, out);
}

std::string stringMember(const json::Value& object, std::string_view name) {
  const json::Value* v = object.isObject() ? object.find(name) : nullptr;
  return v && v->isString() ? v->asString() : std::string();
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  std::size_t pad = 0;
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++pad;
  }
  // Padding, when present, fills the last group of four; a lone sixth of a byte never stands.
  if (pad > 2 || (pad > 0 && (text.size() + pad) % 4 != 0) || text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    const int d = base64Digit(c);
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

Result<MailFile> readFileAttachment(const json::Value& attachment) {
  if (!attachment.isObject()) return fail(std::string(kAttachmentNotObject));
  const json::Value* type = attachment.find("@odata.type");
  if (type == nullptr || !type->isString() ||
      !text::equalFoldAscii(type->asString(), kFileAttachmentType)) {
    return fail(std::string(kNotFileAttachment));
  }
  MailFile file;
  file.name = stringMember(attachment, "name");
  if (file.name.empty()) return fail(std::string(kNoAttachmentName));
  const json::Value* content = attachment.find("contentBytes");
  if (content == nullptr || !content->isString()) return fail(std::string(kBadContentBytes));
  auto bytes = decodeBase64(content->asString());
  if (!bytes) return fail(std::string(kBadContentBytes));
  file.bytes = std::move(*bytes);
  file.contentType = stringMember(attachment, "contentType");
  if (const json::Value* isInline = attachment.find("isInline"); isInline && isInline->isBool()) {
    file.isInline = isInline->asBool();
  }
  file.contentId = stringMember(attachment, "contentId");
  return file;
}

Result<void> checkRecipients(const json::Object& message) {
  bool any = false;
  for (const auto member : kRecipientMembers) {
    const auto it = message.find(member);
    if (it == message.end() || it->second.isNull()) continue;
    if (!it->second.isArray()) return fail(std::string(kNoRecipients));
    for (const auto& entry : it->second.asArray()) {
      if (!recipient(entry)) {
        const json::Value* email = entry.isObject() ? entry.find("emailAddress") : nullptr;
        std::string shown = email ? stringMember(*email, "address") : std::string();
        if (!printableAscii(shown) || shown.size() > 320) shown = "(unprintable)";
        return fail(std::string(kBadRecipient) + shown + "' is not resolved. All recipients " +
                    "must be resolved before a message can be submitted.");
      }
      any = any || member != "replyTo";
    }
  }
  if (!any) return fail(std::string(kNoRecipients));
  return {};
}

Result<void> writeMime(const json::Object& message, std::string_view mailbox,
                       const std::vector<MailFile>& uploaded, std::int64_t now,
                       std::string_view messageId, MailSummary& summary, const MimeSink& sink) {
  // The message's own attachments are decoded one at a time as they are written.
  static const json::Array kNoAttachments;
  const auto attachmentsIt = message.find("attachments");
  const json::Array& attachments = attachmentsIt != message.end() && attachmentsIt->second.isArray()
                                       ? attachmentsIt->second.asArray()
                                       : kNoAttachments;

  std::string out;
  std::string from = std::string(mailbox);
  if (const auto it = message.find("from"); it != message.end()) {
    if (auto a = recipient(it->second)) {
      from = a->address;
      out += "From: " + formatAddress(*a) + "\r\n";
    }
  }
  if (out.empty()) out += "From: " + mime::headerValue(mailbox) + "\r\n";
  summary.from = from;

  static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"toRecipients", "To"},
      {"ccRecipients", "Cc"},
      {"bccRecipients", "Bcc"},
      {"replyTo", "Reply-To"}};
  for (const auto& [member, header] : kHeaders) {
    auto [value, plain] = addressList(message, member);
    if (value.empty()) continue;
    out += std::string(header) + ": " + value + "\r\n";
    if (member == "toRecipients") summary.to = plain;
  }
  const auto subjectIt = message.find("subject");
  summary.subject = subjectIt != message.end() && subjectIt->second.isString()
                        ? subjectIt->second.asString()
                        : std::string();
  out += "Subject: " + mime::encodeHeaderValue(mime::headerValue(summary.subject)) + "\r\n";
  out += "Date: " + mailDate(now) + "\r\n";
  out += "Message-ID: <" + std::string(messageId) + ">\r\n";
  out += "MIME-Version: 1.0\r\n";

  const auto bodyIt = message.find("body");
  static const json::Value kNoBody;
  const json::Value& body = bodyIt != message.end() ? bodyIt->second : kNoBody;
  const bool html = text::equalFoldAscii(stringMember(body, "contentType"), "html");
  const std::string bodyHead = std::string("Content-Type: ") + (html ? "text/html" : "text/plain") +
                               "; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  const json::Value* content = body.isObject() ? body.find("content") : nullptr;
  const std::string_view bodyText =
      content && content->isString() ? std::string_view(content->asString()) : std::string_view();

  if (attachments.empty() && uploaded.empty()) {
    out += bodyHead;
    if (auto written = sink(out); !written) return written;
    return writeBase64(bodyText, sink);
  }
  auto boundary = mime::newBoundary();
  if (!boundary) return tl::unexpected(boundary.error());
  out += "Content-Type: multipart/mixed; boundary=\"" + *boundary + "\"\r\n\r\n";
  out += "--" + *boundary + "\r\n" + bodyHead;
  if (auto written = sink(out); !written) return written;
  if (auto written = writeBase64(bodyText, sink); !written) return written;
  const std::string delimiter = "\r\n--" + *boundary + "\r\n";
  for (const auto& entry : attachments) {
    auto file = readFileAttachment(entry);
    if (!file) return tl::unexpected(file.error());
    if (auto written = sink(delimiter); !written) return written;
    if (auto written = writeFilePart(*file, sink); !written) return written;
  }
  for (const auto& file : uploaded) {
    if (auto written = sink(delimiter); !written) return written;
    if (auto written = writeFilePart(file, sink); !written) return written;
  }
  return sink("\r\n--" + *boundary + "--\r\n");
}

std::string isoTime(std::int64_t seconds) {
  const Civil c = civil(seconds);
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04lld-%02u-%02uT%02u:%02u:%02u.0000000Z",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return buffer.data();
}

std::string loginTimestamp(std::int64_t seconds) {
  const Civil c = civil(seconds);
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04lld-%02u-%02u %02u:%02u:%02uZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return buffer.data();
}

std::string mailDate(std::int64_t seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = civil(seconds);
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%s, %02u %s %04lld %02u:%02u:%02u +0000",
                kDays[c.weekday], c.day, kMonths[c.month - 1], static_cast<long long>(c.year),
                c.hour, c.minute, c.second);
  return buffer.data();
}

}  // namespace ov::sandbox::microsoft
