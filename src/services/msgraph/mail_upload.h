// The pieces of a Graph mail too large for one sendMail request: which attachment goes which way,
// the byte ranges a large file is put in, and what is read from Graph's and the upload host's
// answers. Graph takes about 4 MB in one request, so such a mail is built as a draft first: the
// small files inline, each large file through an upload session of its own, then the draft is
// sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace ov::services {

// Attachments whose base64 together stays under this go inline in the one sendMail request, as
// they always did. It is also the most a draft carries inline, and a single file at or above it
// goes through an upload session: Graph refuses a request much above 3 MB and an upload session
// for a file under about 2 MiB (3 MB of base64 is 2.25 MB of file).
inline constexpr std::uint64_t kInlineAttachmentLimit = 3'000'000;

// The upload host takes ranges in multiples of 320 KiB, each at most 4 MiB; the largest such
// multiple is 3.75 MiB. Only the last range of a file may be shorter.
inline constexpr std::uint64_t kUploadRangeUnit = 320 * 1024;
inline constexpr std::uint64_t kUploadRangeSize =
    4 * 1024 * 1024 / kUploadRangeUnit * kUploadRangeUnit;

// The length of `bytes` in standard base64 with padding.
constexpr std::uint64_t base64Length(std::uint64_t bytes) {
  return (bytes + 2) / 3 * 4;
}

// How one attachment reaches Graph.
enum class AttachmentRoute {
  Inline,    // in the body of the one request (sendMail, or the draft)
  Separate,  // small, but past what the draft holds: added to the draft in a request of its own
  Session,   // large: an upload session on the draft, the file put in ranges
};

struct AttachmentPlan {
  bool oneRequest = true;  // every file inline in one sendMail request
  std::vector<AttachmentRoute> routes;
};

// The route of each file, in order, from the files' sizes in bytes. The files go in one sendMail
// request while their base64 together stays under kInlineAttachmentLimit. Otherwise: a file whose
// base64 reaches the limit goes through a session (an empty file never does); the others go
// inline in the draft in order while the inline base64 stays under the limit, and in requests of
// their own after that.
AttachmentPlan planAttachments(const std::vector<std::uint64_t>& sizes);

// Inclusive byte positions, as Content-Range counts them.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t size() const { return last - first + 1; }
};

// The ranges a file of `size` bytes is put in: kUploadRangeSize each, the last one shorter; none
// for an empty file.
std::vector<ByteRange> uploadRanges(std::uint64_t size);

// "bytes 0-3932159/9000000".
std::string contentRange(const ByteRange& range, std::uint64_t total);

// The "id" of the draft in Graph's answer to its creation: a non-empty string.
Result<std::string> readDraftId(std::string_view answer);

// The "uploadUrl" of an upload session in Graph's answer to its creation. The address carries its
// own authorisation and comes from outside, so only an https address is taken: the file must not
// travel in clear text.
Result<std::string> readUploadUrl(std::string_view answer);

// Whether the upload host's 2xx answer to one range of a file of `total` bytes lets the upload go
// on. A 2xx answer that names a next start ("nextExpectedRanges", its
// first entry "<start>" or "<start>-<end>") other than where the next range begins, or a 201
// (the file complete) before the last range, means the host and the command disagree on what
// was taken: the upload cannot go on. A status outside 2xx is the caller's to report.
Result<void> checkRangeAnswer(long status, std::string_view answer, const ByteRange& range,
                              std::uint64_t total);

// The next start an upload host's answer names, when it names one as a decimal number.
std::optional<std::uint64_t> nextExpectedStart(std::string_view answer);

}  // namespace ov::services
