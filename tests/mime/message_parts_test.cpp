/*
 * Tests the text pieces of a MIME message: boundaries, header values, quoted file names, names
 * taken from paths, and Base64 lines. The Base64 tests share two helpers: bytes makes repeatable
 * data, and linesOf builds the expected text from crypto::base64Encode. base64Lines and
 * base64LinesLength are held to that reference, while Base64LineEncoder is compared with
 * base64Lines, so an encoder failure can also come from base64Lines.
 */
#include "platform/mime/message_parts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/crypto/base64.h"

namespace ov::mime {
namespace {

TEST(NewBoundary, IsSixtyLowerCaseHexDigitsAndNewEachTime) {
  auto a = newBoundary();
  auto b = newBoundary();
  // Stops the test here if either call failed, before the results are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

// With CR and LF removed, the text behind them joins the same line, so the "Bcc:" in the second
// case cannot begin a header of its own.
TEST(HeaderValue, LeavesOutLineBreaksOnly) {
  EXPECT_EQ(headerValue("Ann <ann@example.com>"), "Ann <ann@example.com>");
  EXPECT_EQ(headerValue("a@x.com\r\nBcc: victim@y.com"), "a@x.comBcc: victim@y.com");
  EXPECT_EQ(headerValue("\r\r\n\n"), "");
  EXPECT_EQ(headerValue("tab\tand ü stay"), "tab\tand ü stay");
}

// The result has no surrounding quotes. A quote or backslash inside gets a backslash in front, so
// it cannot end a quoted string early.
TEST(QuotedFileName, EscapesQuotesAndBackslashesAndDropsLineBreaks) {
  EXPECT_EQ(quotedFileName("report.pdf"), "report.pdf");
  EXPECT_EQ(quotedFileName("say \"hi\".txt"), "say \\\"hi\\\".txt");
  EXPECT_EQ(quotedFileName("a\\b"), "a\\\\b");
  EXPECT_EQ(quotedFileName("x\"\r\nContent-Type: evil"), "x\\\"Content-Type: evil");
  EXPECT_EQ(quotedFileName("Über straße.pdf"), "Über straße.pdf");
}

// Either slash separates elements, also when both occur in one path, and trailing separators are
// passed over before the name is taken.
TEST(AttachmentFileName, TakesTheLastElementOfWindowsAndUnixPaths) {
  struct Case {
    std::string path;
    std::string name;
  };
  const Case cases[] = {
      {"D:\\files\\report.pdf", "report.pdf"},
      {"files/report.pdf", "report.pdf"},
      {"/home/ann/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"D:report.pdf", "report.pdf"},
      {"d:/x\\y.pdf", "y.pdf"},
      {"\\\\server\\share\\plan.xlsx", "plan.xlsx"},
      {"mixed/seps\\last.txt", "last.txt"},
      {"a/b/", "b"},
      {"a\\b\\\\", "b"},
      {"C:\\dir\\", "dir"},
      {"no:drive", "no:drive"},  // only one letter and a colon make a drive prefix
      {"1:x", "1:x"},
      {"dir/C:x", "C:x"},  // a drive prefix only counts at the start
      // No element left: the empty name.
      {"", ""},
      {"/", ""},
      {"\\\\", ""},
      {"C:", ""},
      {"C:\\", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(attachmentFileName(c.path), c.name) << c.path;
}

// The reference: the one-piece encoding cut into 76-character lines by hand.
std::string linesOf(const std::string& data) {
  const std::string flat = crypto::base64Encode(data);
  std::string out;
  // substr shortens the last piece by itself, and empty data runs no pass, so it gives no line at
  // all rather than an empty one.
  for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

std::string bytes(std::size_t n) {
  std::string s(n, '\0');
  // The fixed start value makes equal lengths give equal bytes, which the tests rely on when they
  // call bytes(n) twice. It must not be 0, because the shifts and XORs would then yield zeros for
  // ever.
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST(Base64Lines, BreaksStandardBase64IntoCrLfLinesOf76) {
  EXPECT_EQ(base64Lines(""), "");
  EXPECT_EQ(base64Lines("f"), "Zg==\r\n");
  EXPECT_EQ(base64Lines("\xfb\xff"), "+/8=\r\n");  // the standard alphabet, not the URL one
  std::string tu1n;
  for (int i = 0; i < 19; ++i) tu1n += "TU1N";  // "MMM" nineteen times: one full line
  EXPECT_EQ(base64Lines(std::string(57, 'M')), tu1n + "\r\n");
  // 57 bytes are 19 groups of three and fill 76 characters; the 58th opens a second line, where it
  // is padded.
  EXPECT_EQ(base64Lines(std::string(58, 'M')), tu1n + "\r\nTQ==\r\n");
  for (const std::size_t n : {1u, 2u, 3u, 56u, 57u, 58u, 114u, 115u, 1000u, 200000u}) {
    EXPECT_EQ(base64Lines(bytes(n)), linesOf(bytes(n))) << n;
  }
}

TEST(Base64Lines, LengthIsKnownExactlyBeforeEncoding) {
  for (std::size_t n = 0; n <= 400; ++n) {
    EXPECT_EQ(base64LinesLength(n), linesOf(bytes(n)).size()) << n;
  }
  // A 20 MiB attachment: 6 990 507 groups of four characters in 367 922 lines.
  EXPECT_EQ(base64LinesLength(20 * 1024 * 1024), 27962028u + 2u * 367922u);
}

TEST(Base64LineEncoder, GivesTheSameTextWhereverTheInputIsCut) {
  const std::string data = bytes(1000);
  const std::string whole = base64Lines(data);

  // Every single cut point.
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    // The cuts at 0 and at 1000 hand over one empty piece, which must change nothing.
    Base64LineEncoder encoder;
    std::string out;
    encoder.append(std::string_view(data).substr(0, cut), out);
    encoder.append(std::string_view(data).substr(cut), out);
    encoder.finish(out);
    ASSERT_EQ(out, whole) << "cut at " << cut;
  }
  // Pieces of every awkward size, and one encoder reused after finish.
  Base64LineEncoder encoder;
  // The encoder is shared by all the rounds, so bytes left over after finish would show at the
  // start of the next one.
  for (const std::size_t piece : {1u, 2u, 3u, 4u, 56u, 57u, 58u, 113u, 999u}) {
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += piece) {
      const std::size_t before = out.size();
      encoder.append(std::string_view(data).substr(i, piece), out);
      // A line is 76 characters and CR LF, 78 in all. Input short of a full line has to wait in
      // the encoder: with pieces of 56 the first append adds nothing.
      EXPECT_EQ((out.size() - before) % 78, 0u) << "output comes in whole lines";
    }
    encoder.finish(out);
    EXPECT_EQ(out, whole) << "pieces of " << piece;
  }
  std::string nothing;
  // With nothing appended since the last finish there is no rest to write, not even a line break.
  encoder.finish(nothing);
  EXPECT_EQ(nothing, "");
}

}  // namespace
}  // namespace ov::mime
