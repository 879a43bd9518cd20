// The arithmetic and answer reading of a mail built as a draft: which file goes which way, the
// ranges a large file is put in, and what is taken from Graph's and the upload host's answers.
#include "services/msgraph/mail_upload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov::services {
namespace {

using Route = AttachmentRoute;

// Base64 makes 4 bytes of every 3 begun, and the limit itself is already too much: 749 999 groups
// give 2 999 996 bytes and pass, 750 000 groups give 3 000 000 and do not.
TEST(PlanAttachments, OneRequestWhileTheBase64StaysUnderTheLimitThenADraft) {
  // 2 249 997 bytes are 2 999 996 bytes of base64, one more byte makes 3 000 000.
  constexpr std::uint64_t kLargestInline = 2'249'997;
  // Inline files share one budget, taken in order. In the row around a large file, 1 000 000 bytes
  // make 1 333 336 of base64, so two of them fit with 2 666 672. The 2 000 000 byte file would
  // pass the limit and goes Separate. A file that reaches the limit alone gets a Session and uses
  // none of the budget.
  const struct {
    const char* what;
    std::vector<std::uint64_t> sizes;
    bool oneRequest;
    std::vector<Route> routes;
  } cases[] = {
      {"no files", {}, true, {}},
      {"empty files", {0, 0}, true, {Route::Inline, Route::Inline}},
      {"just under the limit", {kLargestInline}, true, {Route::Inline}},
      {"at the limit", {kLargestInline + 1}, false, {Route::Session}},
      {"two that pass it only together",
       {1'500'000, 1'500'000},
       false,
       {Route::Inline, Route::Separate}},
      {"an empty file is never large", {0, 5'000'000}, false, {Route::Inline, Route::Session}},
      {"small files around a large one keep their order",
       {1'000'000, 5'000'000, 1'000'000, 2'000'000},
       false,
       {Route::Inline, Route::Session, Route::Inline, Route::Separate}},
      {"a small file after the draft is full",
       {2'000'000, 2'000'000, 10},
       false,
       {Route::Inline, Route::Separate, Route::Inline}},
  };
  for (const auto& c : cases) {
    const AttachmentPlan plan = planAttachments(c.sizes);
    EXPECT_EQ(plan.oneRequest, c.oneRequest) << c.what;
    // The routes are in the order of the sizes, one for each file. A file that does not fit does
    // not close the draft: the 10 bytes after it still go Inline.
    EXPECT_EQ(plan.routes, c.routes) << c.what;
  }
}

TEST(UploadRanges, AreWholeMultiplesOf320KiBUpTo4MiBWithAShorterLastOne) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kStep = 3932160;  // 12 x 320 KiB, the largest multiple under 4 MiB
  // The expected ranges below are worked out with this step, so a changed constant should fail
  // here first. Thirteen units would be 4 259 840 bytes, which is over 4 MiB.
  ASSERT_EQ(kUploadRangeSize, kStep);
  // Both ends of a range are included, so one byte is "0-0" and the last index is the size minus
  // one. An empty file has no range at all. A file of exactly 4 MiB needs two, the second with the
  // remaining 262 144 bytes.
  const struct {
    std::uint64_t size;
    std::vector<std::string> ranges;
  } cases[] = {
      {0, {}},
      {1, {"bytes 0-0/1"}},
      {320 * kKiB, {"bytes 0-327679/327680"}},
      {kStep, {"bytes 0-3932159/3932160"}},
      {4096 * kKiB, {"bytes 0-3932159/4194304", "bytes 3932160-4194303/4194304"}},
      {4096 * kKiB + 1, {"bytes 0-3932159/4194305", "bytes 3932160-4194304/4194305"}},
      {2 * kStep + 1,
       {"bytes 0-3932159/7864321", "bytes 3932160-7864319/7864321",
        "bytes 7864320-7864320/7864321"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The first byte not yet covered. Each range has to start there, which rules out gaps and
    // overlaps.
    std::uint64_t next = 0;
    for (const ByteRange& r : uploadRanges(c.size)) {
      got.push_back(contentRange(r, c.size));
      // Back to back, and every range but the last a whole multiple of the unit.
      EXPECT_EQ(r.first, next) << c.size;
      EXPECT_LE(r.size(), 4 * 1024 * kKiB) << c.size;
      // True for every range except the one that ends the file, which may have any length.
      if (r.last + 1 < c.size) {
        EXPECT_EQ(r.size() % (320 * kKiB), 0u) << c.size;
      }
      next = r.last + 1;
    }
    EXPECT_EQ(got, c.ranges) << c.size;
    // The ranges reach the end of the file exactly. For size 0 the loop does not run and next is
    // still 0.
    EXPECT_EQ(next, c.size);
  }
  // The largest file Graph takes.
  const auto largest = uploadRanges(150u * 1024 * 1024);
  // 157 286 400 bytes are exactly 40 steps, so here the last range is a full one and no empty
  // range follows it.
  ASSERT_EQ(largest.size(), 40u);
  EXPECT_EQ(contentRange(largest.back(), 150u * 1024 * 1024),
            "bytes 153354240-157286399/157286400");
}

// The id is returned exactly as Graph wrote it, with its "/", "+" and "=".
TEST(ReadDraftId, TakesANonEmptyStringId) {
  auto id = readDraftId(R"({"@odata.etag":"W/\"x\"","id":"AAMk/AB+c=","isDraft":true})");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "AAMk/AB+c=");

  // Three faults are told apart: text that is not JSON, JSON that is not an object, and an object
  // without a usable id. Missing, empty, number and null all count as the last.
  const struct {
    const char* answer;
    const char* error;
  } refused[] = {
      {"", "the draft's answer is not json: unexpected end of json input at offset 0"},
      {"[]", "the draft's answer: the answer is not a json object"},
      {"{}", "the draft's answer names no message id"},
      {R"({"id":""})", "the draft's answer names no message id"},
      {R"({"id":7})", "the draft's answer names no message id"},
      {R"({"id":null})", "the draft's answer names no message id"},
  };
  for (const auto& c : refused) {
    auto got = readDraftId(c.answer);
    ASSERT_FALSE(got.has_value()) << c.answer;
    EXPECT_EQ(got.error().text, c.error) << c.answer;
  }
}

TEST(ReadUploadUrl, TakesOnlyAnHttpsAddress) {
  const std::string url = "https://outlook.example/api/AttachmentSessions('A')?authtoken=eyJ";
  // The address is pasted in without escaping, which works because it has no quote or backslash.
  auto got = readUploadUrl(R"({"uploadUrl":")" + url + R"(","nextExpectedRanges":["0-"]})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, url);
  // The scheme is compared without regard to case.
  EXPECT_TRUE(readUploadUrl(R"({"uploadUrl":"HTTPS://outlook.example/x"})").has_value());

  const struct {
    const char* answer;
    const char* error;
  } refused[] = {
      {"<html>",
       "the upload session's answer is not json: invalid character '<' looking for "
       "beginning of value at offset 0"},
      {"\"https://x\"", "the upload session's answer: the answer is not a json object"},
      {"{}", "the upload session's answer names no uploadUrl"},
      {R"({"uploadUrl":["https://x"]})", "the upload session's answer names no uploadUrl"},
      {R"({"uploadUrl":"http://outlook.example/x?authtoken=eyJ"})",
       "the upload url is not an https url"},
      {R"({"uploadUrl":"file:///etc/passwd"})", "the upload url is not an https url"},
      {R"({"uploadUrl":"/relative?authtoken=eyJ"})", "the upload url is not an https url"},
      {R"({"uploadUrl":"https://"})", "the upload url is not an https url"},
  };
  for (const auto& c : refused) {
    auto got = readUploadUrl(c.answer);
    ASSERT_FALSE(got.has_value()) << c.answer;
    EXPECT_EQ(got.error().text, c.error) << c.answer;
    // The refused address never appears in the text.
    EXPECT_EQ(got.error().text.find("authtoken"), std::string::npos);
  }
}

TEST(CheckRangeAnswer, GoesOnOnlyWhereTheHostAgreesOnWhatItTook) {
  // The two ranges of a file of 4 MiB and one byte. After the first the host should expect byte
  // 3932160, after the last 4194305, which is the total.
  const ByteRange first{0, 3932159};
  const ByteRange last{3932160, 4194304};
  constexpr std::uint64_t kTotal = 4194305;
  // With status 200 a readable next byte must equal the end of the range plus one, while a
  // missing, empty or unreadable list is no objection. Status 201 means the file is complete:
  // after the last range its body is not looked at, after an earlier one it is an error because
  // bytes are still to be sent.
  const struct {
    long status;
    const char* answer;
    ByteRange range;
    const char* error;  // nullptr: the upload goes on
  } cases[] = {
      {200, R"({"nextExpectedRanges":["3932160"]})", first, nullptr},
      {200, R"({"nextExpectedRanges":["3932160-4194304"]})", first, nullptr},
      {200, "", first, nullptr},
      {200, R"({"nextExpectedRanges":[]})", first, nullptr},
      {200, R"({"nextExpectedRanges":["soon"]})", first, nullptr},
      {202, "{}", first, nullptr},
      {201, "", last, nullptr},
      {201, R"({"nextExpectedRanges":["0"]})", last, nullptr},
      {200, "{}", last, nullptr},
      {200, R"({"nextExpectedRanges":["0-"]})", first,
       "the upload host expects byte 0 next, not 3932160"},
      {200, R"({"nextExpectedRanges":["3932160"]})", last,
       "the upload host expects byte 3932160 next, not 4194305"},
      {201, "", first, "the upload host took the file as complete after 3932160 of 4194305 bytes"},
  };
  for (const auto& c : cases) {
    auto got = checkRangeAnswer(c.status, c.answer, c.range, kTotal);
    if (c.error == nullptr) {
      // The text after the check is evaluated only when the check fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(got.has_value()) << c.status << " " << c.answer << ": " << got.error().text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.status << " " << c.answer;
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

}  // namespace
}  // namespace ov::services
