// Small pieces for composing a MIME message by hand: the boundary, header-safe values, the file
// name of an attachment and the base64 transfer encoding in lines.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace ov::mime {

// A fresh multipart boundary: 60 lower-case hex digits from 30 bytes of the secure random
// source, so no content can be crafted to contain it.
Result<std::string> newBoundary();

// The value with every CR and LF left out, so that a header stays on its one line.
std::string headerValue(std::string_view value);

// A file name for a quoted-string parameter (filename="..."): CR and LF left out, and '"' and
// '\' each preceded by a backslash.
std::string quotedFileName(std::string_view name);

// The file name an attachment is shown under: the last element of `path`, with "/" and "\" both
// separating elements, a leading drive prefix (one ASCII letter and a colon, "D:report.pdf",
// "D:\x\y.pdf") not part of it, and trailing separators ignored ("a/b/" gives "b"). A path with
// no element left ("", "/", "C:", "C:\") gives the empty name.
std::string_view attachmentFileName(std::string_view path);

// Standard base64 (padded) in lines of 76 characters, each ended by CR LF, the last one too;
// nothing at all for empty data.
std::string base64Lines(std::string_view data);

// The exact length of base64Lines for `size` bytes of data, known before any is encoded.
std::size_t base64LinesLength(std::size_t size);

// base64Lines in pieces, for data too large to encode in one go: the concatenated output of any
// sequence of append calls and a final finish equals base64Lines of the concatenated input,
// wherever the pieces are cut. Output comes in whole lines; up to 56 bytes that do not yet fill
// a line are held (copied) until more data or finish arrives.
class Base64LineEncoder {
 public:
  static constexpr std::size_t kLineBytes = 57;  // input bytes behind one 76-character line

  void append(std::string_view data, std::string& out);

  // Writes the held bytes as the last, shorter line (padded). The encoder is then empty and can
  // start a new text.
  void finish(std::string& out);

 private:
  std::array<char, kLineBytes> held_{};
  std::size_t heldSize_ = 0;
};

}  // namespace ov::mime
