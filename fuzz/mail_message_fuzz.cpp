// The Gmail message composer with arbitrary values: every header stays one line in its place,
// the boundary occurs only as the delimiters, each attachment part carries its file name, type
// and bytes so that they read back, and the body streamed in pieces of any size is exactly the
// body built whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/json/writer.h"
#include "platform/mime/message_parts.h"
#include "services/gmail/message.h"

namespace {

using ov::services::MailAttachment;
using ov::services::MailMessage;

void check(bool ok) {
  if (!ok) std::abort();
}

std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Splits at CR LF; every line must end with one and hold no other CR or LF.
std::vector<std::string_view> lines(std::string_view block) {
  std::vector<std::string_view> out;
  while (!block.empty()) {
    const auto end = block.find("\r\n");
    check(end != std::string_view::npos);
    const std::string_view line = block.substr(0, end);
    check(line.find_first_of("\r\n") == std::string_view::npos);
    out.push_back(line);
    block.remove_prefix(end + 2);
  }
  return out;
}

void expectHeader(std::string_view line, std::string_view name, std::string_view value) {
  check(line.size() == name.size() + 2 + value.size());
  check(line.substr(0, name.size()) == name && line.substr(name.size(), 2) == ": ");
  check(line.substr(name.size() + 2) == value);
}

// The text inside filename="...", unescaped.
std::string quotedParameter(std::string_view value, std::string_view prefix) {
  check(value.substr(0, prefix.size()) == prefix && value.size() > prefix.size() &&
        value.back() == '"');
  std::string out;
  const std::string_view inner = value.substr(prefix.size(), value.size() - prefix.size() - 1);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    check(inner[i] != '"');  // an unescaped quote would end the string early
    if (inner[i] == '\\') {
      check(i + 1 < inner.size());
      ++i;
    }
    out.push_back(inner[i]);
  }
  return out;
}

std::string decodeBase64Lines(std::string_view text) {
  std::string joined;
  for (const std::string_view line : lines(text)) {
    check(line.size() <= 76);
    joined.append(line);
  }
  std::replace(joined.begin(), joined.end(), '+', '-');
  std::replace(joined.begin(), joined.end(), '/', '_');
  auto bytes = ov::crypto::base64UrlDecode(joined);
  check(bytes.has_value());
  return *bytes;
}

void checkHeaderBlock(const MailMessage& m, std::string_view block) {
  const auto headers = lines(block);
  std::size_t i = 0;
  check(headers.size() == 5 + (m.cc ? 1 : 0) + (m.bcc ? 1 : 0));
  expectHeader(headers[i++], "From", withoutLineBreaks(m.from));
  expectHeader(headers[i++], "To", withoutLineBreaks(m.to));
  if (m.cc) expectHeader(headers[i++], "Cc", withoutLineBreaks(*m.cc));
  if (m.bcc) expectHeader(headers[i++], "Bcc", withoutLineBreaks(*m.bcc));
  const std::string_view subject = headers[i++];
  check(subject.substr(0, 9) == "Subject: ");
  for (const char c : subject) check(c == '\t' || (c >= 0x20 && c <= 0x7E));
  expectHeader(headers[i++], "MIME-Version", "1.0");
  expectHeader(headers[i++], "Content-Type",
               m.multipart ? "multipart/mixed; boundary=" + m.boundary
                           : std::string(ov::services::textContentType(m.body)));
}

void checkParts(const MailMessage& m, std::string_view rest) {
  const std::string delimiter = "--" + m.boundary;
  // The delimiters and nothing else: one before the text part, one per attachment, the close.
  check(count(rest, delimiter) == m.attachments.size() + 2);
  const std::string textStart =
      delimiter + "\r\nContent-Type: " + std::string(ov::services::textContentType(m.body)) +
      "\r\n\r\n";
  check(rest.substr(0, textStart.size()) == textStart);
  rest.remove_prefix(textStart.size());
  const std::string next = "\r\n" + delimiter;
  auto end = rest.find(next);
  check(end != std::string_view::npos && rest.substr(0, end) == m.body);
  rest.remove_prefix(end + next.size());
  for (const MailAttachment& a : m.attachments) {
    check(rest.substr(0, 2) == "\r\n");
    rest.remove_prefix(2);
    const auto headerEnd = rest.find("\r\n\r\n");
    check(headerEnd != std::string_view::npos);
    const auto headers = lines(rest.substr(0, headerEnd + 2));
    check(headers.size() == 3);
    check(headers[0].substr(0, 21) == "Content-Disposition: ");
    check(quotedParameter(headers[0].substr(21), "attachment; filename=\"") ==
          withoutLineBreaks(a.fileName));
    expectHeader(headers[1], "Content-Transfer-Encoding", "base64");
    expectHeader(headers[2], "Content-Type", withoutLineBreaks(a.mimeType));
    rest.remove_prefix(headerEnd + 4);
    end = rest.find(next);
    check(end != std::string_view::npos);
    check(decodeBase64Lines(rest.substr(0, end)) == a.content);
    rest.remove_prefix(end + next.size());
  }
  check(rest == "--\r\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  MailMessage m;
  m.from = in.ConsumeRandomLengthString(200);
  m.to = in.ConsumeRandomLengthString(200);
  if (in.ConsumeBool()) m.cc = in.ConsumeRandomLengthString(100);
  if (in.ConsumeBool()) m.bcc = in.ConsumeRandomLengthString(100);
  m.subject = in.ConsumeRandomLengthString(300);
  m.body = in.ConsumeRandomLengthString(1000);
  m.multipart = in.ConsumeBool();
  const std::size_t capacity = in.ConsumeIntegralInRange<std::size_t>(1, 70000);
  if (m.multipart) {
    auto boundary = ov::mime::newBoundary();
    check(boundary.has_value());
    m.boundary = *boundary;
    const int attachments = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < attachments; ++i) {
      MailAttachment a;
      a.fileName = std::string(ov::mime::attachmentFileName(in.ConsumeRandomLengthString(100)));
      a.mimeType = in.ConsumeRandomLengthString(60);
      a.content = in.ConsumeRandomLengthString(4000);
      m.attachments.push_back(std::move(a));
    }
  }

  const std::string message = ov::services::composeMessage(m);
  const auto split = message.find("\r\n\r\n");
  check(split != std::string::npos);
  checkHeaderBlock(m, std::string_view(message).substr(0, split + 2));
  const std::string_view rest = std::string_view(message).substr(split + 4);
  if (m.multipart) {
    checkParts(m, rest);
  } else {
    check(rest == m.body);
  }

  auto whole = ov::json::toString(
      ov::json::Value(ov::json::Object{{"raw", ov::crypto::base64UrlEncode(message)}}));
  check(whole.has_value());
  ov::services::SendBodyReader reader(std::make_shared<const MailMessage>(m));
  check(reader.size() == whole->size());
  std::string streamed;
  std::vector<char> buffer(capacity);
  for (std::size_t n; (n = reader.read(buffer.data(), capacity)) > 0;)
    streamed.append(buffer.data(), n);
  check(streamed == *whole);
  return 0;
}
