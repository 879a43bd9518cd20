/*
 * Builds the text pieces of a MIME message: a random boundary, cleaned header values and file
 * names, and base64 in lines. The one-shot base64 function sizes its output beforehand and then
 * runs the line encoder, so both ways of encoding share one path. Between calls the encoder holds
 * back any bytes short of a full line, which is why finish must follow the last append.
 */
#include "platform/mime/message_parts.h"

#include <algorithm>

#include "platform/crypto/base64.h"
#include "platform/crypto/random.h"

namespace ov::mime {
namespace {

constexpr std::size_t kBoundaryBytes = 30;
constexpr std::size_t kLineChars = 76;
constexpr std::string_view kLineBreak = "\r\n";
// Lines encoded per call of the base64 encoder: few enough to keep its scratch text small.
constexpr std::size_t kLinesPerBatch = 1024;

bool isLineBreak(char c) {
  return c == '\r' || c == '\n';
}
bool isSeparator(char c) {
  return c == '/' || c == '\\';
}
bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Encodes whole lines: `data` holds a multiple of the bytes behind one line.
void appendLines(std::string_view data, std::string& out) {
  out.reserve(out.size() +
              data.size() / Base64LineEncoder::kLineBytes * (kLineChars + kLineBreak.size()));
  // 57 is a multiple of 3, so a batch encodes without padding and cuts evenly into lines: 1024
  // lines are 58368 bytes in and 77824 characters out.
  constexpr std::size_t kBatch = kLinesPerBatch * Base64LineEncoder::kLineBytes;
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, kBatch);
    data.remove_prefix(piece.size());
    const std::string encoded = crypto::base64Encode(piece);
    for (std::size_t i = 0; i < encoded.size(); i += kLineChars) {
      out.append(encoded, i, kLineChars);
      out.append(kLineBreak);
    }
  }
}

}  // namespace

Result<std::string> newBoundary() {
  auto bytes = crypto::secureRandomBytes(kBoundaryBytes);
  if (!bytes) return wrap("failed to make a message boundary: ", bytes.error());
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes->size() * 2);
  for (const char c : *bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string headerValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (!isLineBreak(c)) out.push_back(c);
  }
  return out;
}

// The surrounding quotation marks are not added here.
std::string quotedFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  for (const char c : name) {
    if (isLineBreak(c)) continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string_view attachmentFileName(std::string_view path) {
  if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':') path.remove_prefix(2);
  while (!path.empty() && isSeparator(path.back())) path.remove_suffix(1);
  // The distance from the match to rend counts the characters up to and including the last
  // separator: 2 for "a/b.txt", leaving "b.txt". Without a separator it is 0 and the whole path
  // stays.
  const auto cut = std::find_if(path.rbegin(), path.rend(), isSeparator);
  return path.substr(static_cast<std::size_t>(path.rend() - cut));
}

std::string base64Lines(std::string_view data) {
  std::string out;
  out.reserve(base64LinesLength(data.size()));
  Base64LineEncoder encoder;
  encoder.append(data, out);
  encoder.finish(out);
  return out;
}

std::size_t base64LinesLength(std::size_t size) {
  // For 58 bytes: 20 groups give 80 characters, which take 2 lines, so 84 with the line breaks.
  const std::size_t chars = (size / 3 + (size % 3 != 0 ? 1 : 0)) * 4;
  const std::size_t lines = chars / kLineChars + (chars % kLineChars != 0 ? 1 : 0);
  return chars + lines * kLineBreak.size();
}

void Base64LineEncoder::append(std::string_view data, std::string& out) {
  // Held bytes come earlier in the stream, so their line must be completed first. With 50 held and
  // 10 new, 7 fill the line and 3 end up held.
  if (heldSize_ > 0) {
    const std::size_t take = std::min(kLineBytes - heldSize_, data.size());
    std::copy_n(data.data(), take, held_.data() + heldSize_);
    heldSize_ += take;
    data.remove_prefix(take);
    // The new data is used up here; going on would reset the count and lose the held bytes.
    if (heldSize_ < kLineBytes) return;
    appendLines(std::string_view(held_.data(), kLineBytes), out);
    heldSize_ = 0;
  }
  const std::size_t whole = data.size() / kLineBytes * kLineBytes;
  appendLines(data.substr(0, whole), out);
  heldSize_ = data.size() - whole;
  std::copy_n(data.data() + whole, heldSize_, held_.data());
}

// Padding can arise only here, because append encodes nothing but full lines.
void Base64LineEncoder::finish(std::string& out) {
  if (heldSize_ == 0) return;
  out.append(crypto::base64Encode(std::string_view(held_.data(), heldSize_)));
  out.append(kLineBreak);
  heldSize_ = 0;
}

}  // namespace ov::mime
