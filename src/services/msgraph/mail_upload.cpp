#include "services/msgraph/mail_upload.h"

#include <algorithm>
#include <charconv>

#include "platform/json/reader.h"
#include "services/auth/token_answer.h"

namespace ov::services {
namespace {

constexpr long kCreated = 201;

// A member of a JSON object answer; nothing when the answer is not an object or lacks it.
Result<const json::Value*> member(const json::Value& answer, std::string_view name) {
  if (!answer.isObject()) return fail("the answer is not a json object");
  return answer.find(name);
}

// The leading decimal number of `text`; nothing when it does not start with a digit or the number
// does not fit.
std::optional<std::uint64_t> leadingNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

}  // namespace

AttachmentPlan planAttachments(const std::vector<std::uint64_t>& sizes) {
  AttachmentPlan plan;
  plan.routes.assign(sizes.size(), AttachmentRoute::Inline);
  std::uint64_t total = 0;
  for (const auto size : sizes) {
    // Each file is at most a few hundred MiB, so the sum cannot wrap.
    total += base64Length(size);
  }
  if (total < kInlineAttachmentLimit) return plan;

  plan.oneRequest = false;
  std::uint64_t inlined = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::uint64_t encoded = base64Length(sizes[i]);
    if (encoded >= kInlineAttachmentLimit) {
      plan.routes[i] = AttachmentRoute::Session;
    } else if (inlined + encoded < kInlineAttachmentLimit) {
      inlined += encoded;
    } else {
      plan.routes[i] = AttachmentRoute::Separate;
    }
  }
  return plan;
}

std::vector<ByteRange> uploadRanges(std::uint64_t size) {
  std::vector<ByteRange> ranges;
  ranges.reserve(static_cast<std::size_t>((size + kUploadRangeSize - 1) / kUploadRangeSize));
  for (std::uint64_t first = 0; first < size; first += kUploadRangeSize) {
    ranges.push_back({first, std::min(size, first + kUploadRangeSize) - 1});
  }
  return ranges;
}

std::string contentRange(const ByteRange& range, std::uint64_t total) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
         std::to_string(total);
}

Result<std::string> readDraftId(std::string_view answer) {
  auto parsed = json::parse(answer);
  if (!parsed) return wrap("the draft's answer is not json: ", parsed.error());
  auto id = member(*parsed, "id");
  if (!id) return wrap("the draft's answer: ", id.error());
  if (*id == nullptr || !(*id)->isString() || (*id)->asString().empty()) {
    return fail("the draft's answer names no message id");
  }
  return (*id)->asString();
}

Result<std::string> readUploadUrl(std::string_view answer) {
  auto parsed = json::parse(answer);
  if (!parsed) return wrap("the upload session's answer is not json: ", parsed.error());
  auto url = member(*parsed, "uploadUrl");
  if (!url) return wrap("the upload session's answer: ", url.error());
  if (*url == nullptr || !(*url)->isString() || (*url)->asString().empty()) {
    return fail("the upload session's answer names no uploadUrl");
  }
  // The address itself is never quoted in a message: it carries the session's authorisation.
  const std::string& address = (*url)->asString();
  if (!isHttpsUrl(address)) return fail("the upload url is not an https url");
  // A user name or password in the address would go to its host as a Basic credential. The
  // authority ends where the path, query or fragment begins.
  constexpr std::size_t kAfterScheme = std::string_view("https://").size();
  const std::string_view authority = std::string_view(address).substr(
      kAfterScheme, address.find_first_of("/?#", kAfterScheme) - kAfterScheme);
  if (authority.find('@') != std::string_view::npos) {
    return fail("the upload url carries a user name or password");
  }
  return address;
}

std::optional<std::uint64_t> nextExpectedStart(std::string_view answer) {
  auto parsed = json::parse(answer);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  const json::Value* ranges = parsed->find("nextExpectedRanges");
  if (ranges == nullptr || !ranges->isArray() || ranges->asArray().empty()) return std::nullopt;
  const json::Value& first = ranges->asArray().front();
  if (!first.isString()) return std::nullopt;
  return leadingNumber(first.asString());
}

Result<void> checkRangeAnswer(long status, std::string_view answer, const ByteRange& range,
                              std::uint64_t total) {
  const std::uint64_t next = range.last + 1;
  if (status == kCreated && next < total) {
    return fail("the upload host took the file as complete after " + std::to_string(next) + " of " +
                std::to_string(total) + " bytes");
  }
  if (status == kCreated) return {};
  if (const auto expected = nextExpectedStart(answer); expected && *expected != next) {
    return fail("the upload host expects byte " + std::to_string(*expected) + " next, not " +
                std::to_string(next));
  }
  return {};
}

}  // namespace ov::services
