// A reader of a multipart body (RFC 2046) that is already wholly in memory. It hands out the
// parts one at a time, in order, so that a caller can tell "the next part cannot be read" (an
// error from nextPart) from "this part's content cannot be read to its end" (an error from
// content) and from the orderly end after the close delimiter (nextPart gives false).
//
// What it accepts, leniently where real servers differ and strictly where a wrong guess would
// hand out wrong bytes:
// - text before the first delimiter line (the preamble) and after the close delimiter (the
//   epilogue) is skipped;
// - a delimiter line is "--" and the boundary at the start of a line, then optional spaces and
//   tabs, then CR LF or a bare LF (each line may use either); the close delimiter is "--", the
//   boundary and "--", also at the very end of the body without a line break;
// - "--" and the boundary followed by any other character ("--b1" when the boundary is "b") is
//   ordinary content; followed by padding and then junk, a lone CR or nothing at all, it is a
//   malformed delimiter line and an error;
// - a part's content is every byte after its header block up to, not including, the line break
//   (CR LF or LF) in front of the next delimiter line.
//
// The reader keeps views into the body: the caller keeps the body alive while it reads. Work is
// linear in the body size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ov::mime {

// Bounds that keep a hostile answer from making the reader (or its caller, which keeps
// something per part) do unbounded work. The part count allows for a batch of a great many
// requests: one answer part per request, and a caller that sends more can raise it.
struct MultipartLimits {
  std::size_t maxParts = 1'000'000;
  std::size_t maxHeaderBytes = 64 * 1024;  // one part's header block, its empty line included
  std::size_t maxHeaderLines = 1000;       // one part's header lines, continuation lines included
};

struct PartHeader {
  std::string name;   // as written
  std::string value;  // white space around it removed, continuation lines joined by one space
};

struct Part {
  std::vector<PartHeader> headers;  // in the order written

  // The value of the first header of that name (compared without regard to ASCII case), or
  // empty when there is none.
  std::string_view header(std::string_view name) const;
};

class MultipartReader {
 public:
  // RFC 2046 allows boundaries of 1 to 70 characters; any other length is refused at the first
  // nextPart, so a hostile boundary cannot make the delimiter search slow.
  static constexpr std::size_t kMaxBoundaryLength = 70;

  MultipartReader(std::string_view body, std::string_view boundary, MultipartLimits limits = {});

  // Moves to the next part and reads its header block into `part`. Gives true for a part, false
  // at the orderly end (the close delimiter has been read), or an error when the next part
  // cannot be read. The content of a part that the caller did not ask for is skipped. After an
  // error every further call gives the same error.
  Result<bool> nextPart(Part& part);

  // The content of the part that nextPart last gave, as a view into the body; an error when the
  // body ends before the delimiter line that should close the part, or when there is no current
  // part.
  Result<std::string_view> content();

  // How many parts nextPart has given so far.
  std::size_t partsRead() const { return partsRead_; }

 private:
  enum class State { kStart, kInPart, kDone, kFailed };

  tl::unexpected<Error> failWith(std::string text);
  bool isDelimiterAt(std::size_t dash) const;
  std::size_t findDelimiter(std::size_t from) const;
  Result<bool> readDelimiterLine();
  Result<void> readHeaderBlock(Part& part);

  std::string_view body_;
  std::string_view boundary_;
  MultipartLimits limits_;
  State state_ = State::kStart;
  Error error_;
  std::size_t partsRead_ = 0;
  std::size_t pos_ = 0;  // in kInPart: where the content starts; otherwise the next delimiter
  std::size_t contentEnd_ = std::string_view::npos;  // once the current content was located
  std::size_t nextDelimiter_ = std::string_view::npos;
};

}  // namespace ov::mime
