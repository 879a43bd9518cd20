// Graph's answers to a draft and to an upload session, and the upload host's answer to a range:
// any bytes are read or refused cleanly, a taken upload address is always https, and the range
// check agrees with the next start the answer names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/msgraph/mail_upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto id = ov::services::readDraftId(text); id && id->empty()) std::abort();

  if (auto url = ov::services::readUploadUrl(text)) {
    if (url->size() <= 8) std::abort();
    for (std::size_t i = 0; i < 8; ++i) {
      const char c = static_cast<char>((*url)[i] | 0x20);
      if (c != "https://"[i]) std::abort();
    }
  }

  const ov::services::ByteRange first{0, ov::services::kUploadRangeSize - 1};
  const std::uint64_t total = 3 * ov::services::kUploadRangeSize;
  const auto next = ov::services::nextExpectedStart(text);
  const bool goesOn = ov::services::checkRangeAnswer(200, text, first, total).has_value();
  if (goesOn != (!next || *next == first.last + 1)) std::abort();
  // The last range's 201 ends the upload whatever the body says.
  const ov::services::ByteRange last{2 * ov::services::kUploadRangeSize, total - 1};
  if (!ov::services::checkRangeAnswer(201, text, last, total)) std::abort();
  return 0;
}
