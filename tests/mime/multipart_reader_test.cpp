/*
 * Tests MultipartReader on bodies held in memory: where it sees delimiters, how it reads part
 * headers, where content ends and which errors it gives. A caller takes turns between nextPart,
 * which fills a Part and tells whether there was one, and content, which returns the bytes of the
 * current part. walk runs that loop to the end or the first error and returns a Walk, which the
 * table tests compare with their rows. Tests of skipped content, repeated calls and lasting errors
 * drive a reader directly. The body must outlive the contents, as they are views into it.
 */
#include "platform/mime/multipart_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov::mime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a caller walking every part sees: the contents read, then either the orderly end or the
// first error and where it came from.
struct Walk {
  // Copies of the views, so they outlive the body. After an error they hold the parts read before
  // it, and at most one of the two texts below is set.
  std::vector<std::string> contents;
  std::string partError;     // nextPart failed: the next part cannot be read
  std::string contentError;  // content failed: a part cannot be read to its end
};

Walk walk(std::string_view body, std::string_view boundary = "b", MultipartLimits limits = {}) {
  Walk w;
  MultipartReader reader(body, boundary, limits);
  Part part;
  // The bound turns a reader that does not end into a failure instead of a hang. It has to stay
  // above the largest body walked here, 30000 parts.
  for (int guard = 0; guard < 100000; ++guard) {
    // Three outcomes: an error, false once the closing delimiter is reached, or true with the
    // headers of a new part in part.
    auto more = reader.nextPart(part);
    if (!more) {
      w.partError = more.error().text;
      return w;
    }
    if (!*more) return w;
    auto content = reader.content();
    if (!content) {
      w.contentError = content.error().text;
      return w;
    }
    w.contents.emplace_back(*content);
  }
  ADD_FAILURE() << "the reader never came to an end";
  return w;
}

// An answer shaped like Google's batch answers: a preamble-free body, CR LF lines, a Content-ID
// per part, embedded HTTP responses whose bodies end in a line break of their own.
constexpr std::string_view kGoogleAnswer =
    "--batch_abc123\r\n"
    "Content-Type: application/http\r\n"
    "Content-ID: <response-1>\r\n"
    "\r\n"
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json; charset=UTF-8\r\n"
    "\r\n"
    "{\"id\": \"e1\"}\n"
    "\r\n"
    "--batch_abc123\r\n"
    "Content-Type: application/http\r\n"
    "Content-ID: <response-2>\r\n"
    "\r\n"
    "HTTP/1.1 404 Not Found\r\n"
    "\r\n"
    "{\"error\": {\"code\": 404}}\n"
    "\r\n"
    "--batch_abc123--\r\n";

TEST(MultipartReader, ReadsABatchAnswerPartByPartWithHeadersAndContent) {
  MultipartReader reader(kGoogleAnswer, "batch_abc123");
  Part part;

  auto first = reader.nextPart(part);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(*first);
  ASSERT_EQ(part.headers.size(), 2u);
  EXPECT_EQ(part.headers[0].name, "Content-Type");
  EXPECT_EQ(part.headers[0].value, "application/http");
  EXPECT_EQ(part.header("content-id"), "<response-1>");  // names compare without case
  EXPECT_EQ(part.header("X-Absent"), "");
  auto content = reader.content();
  ASSERT_TRUE(content) << content.error().text;
  // The "\n" after the JSON is content. The CR LF behind it belongs to the delimiter that follows
  // and is left out.
  EXPECT_EQ(*content,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
            "{\"id\": \"e1\"}\n");
  // The content is a view into the body, not a copy.
  EXPECT_GE(content->data(), kGoogleAnswer.data());
  // The end may equal the end of the body, as both point one past the last byte.
  EXPECT_LE(content->data() + content->size(), kGoogleAnswer.data() + kGoogleAnswer.size());
  EXPECT_EQ(reader.content().value(), *content);  // asking twice gives the same bytes

  auto second = reader.nextPart(part);
  ASSERT_TRUE(second && *second);
  // The same Part object is filled again, so its headers now describe the second part.
  EXPECT_EQ(part.header("Content-ID"), "<response-2>");
  EXPECT_EQ(reader.content().value(),
            "HTTP/1.1 404 Not Found\r\n\r\n{\"error\": {\"code\": 404}}\n");

  auto end = reader.nextPart(part);
  // Reaching the end is a success that holds false, so the result and the value inside it are
  // checked separately.
  ASSERT_TRUE(end) << end.error().text;
  EXPECT_FALSE(*end);
  EXPECT_EQ(reader.partsRead(), 2u);
  EXPECT_FALSE(reader.nextPart(part).value());  // the end stays the end
  EXPECT_FALSE(reader.content());               // and there is no current part
}

// Calling content is optional. nextPart has to look for the end of an unread part itself, or the
// second call would not arrive at response-2.
TEST(MultipartReader, SkipsTheContentOfPartsTheCallerDoesNotRead) {
  MultipartReader reader(kGoogleAnswer, "batch_abc123");
  Part part;
  ASSERT_TRUE(reader.nextPart(part).value());
  ASSERT_TRUE(reader.nextPart(part).value());
  EXPECT_EQ(part.header("Content-ID"), "<response-2>");
  EXPECT_FALSE(reader.nextPart(part).value());
}

// A line that begins with a space or tab continues the value above it, so the five header lines
// here make three headers.
TEST(MultipartReader, FoldsContinuationLinesAndKeepsHeaderOrder) {
  const std::string body =
      "--b\n"
      "Content-Type: multipart/related;\r\n"
      "\tboundary=x;\n"
      "   type=\"text/plain\"  \n"
      "X-Empty:\n"
      "X-Padded: \t v \t\n"
      "\n"
      "c\n"
      "--b--";
  MultipartReader reader(body, "b");
  Part part;
  ASSERT_TRUE(reader.nextPart(part).value());
  ASSERT_EQ(part.headers.size(), 3u);
  // Each fold, meaning the line break and the blanks that open the next line, becomes one space,
  // and blanks at the end of the value are dropped.
  EXPECT_EQ(part.headers[0].value, "multipart/related; boundary=x; type=\"text/plain\"");
  EXPECT_EQ(part.headers[1].name, "X-Empty");
  EXPECT_EQ(part.headers[1].value, "");
  EXPECT_EQ(part.headers[2].value, "v");
  EXPECT_EQ(reader.content().value(), "c");
}

struct GoodCase {
  const char* name;
  std::string body;
  std::vector<std::string> contents;
};

// A delimiter starts at the beginning of a line. After the boundary may come spaces and tabs up to
// the line break, or "--", which closes the body whatever follows it. With other text directly
// behind the boundary, as in "--bb", the line is ordinary preamble or content.
TEST(MultipartReader, FindsDelimitersOnlyWhereTheyStandAsWholeLines) {
  // The line break before a delimiter is part of the delimiter, and just one is taken: "c", CR LF,
  // CR LF, "--b" leaves "c" with one CR LF. Where the delimiter directly follows the empty line
  // after the headers, the content is empty. The binary body gives its length because it holds a
  // NUL: 7 bytes before the content, 4 of content and 7 after.
  const GoodCase cases[] = {
      {"bare LF lines", "--b\nA: 1\n\none\n--b\n\ntwo\n--b--\n", {"one", "two"}},
      {"CR LF and LF mixed", "--b\r\n\r\none\n--b\n\r\ntwo\r\n--b--", {"one", "two"}},
      {"preamble skipped",
       "A preamble with --b in it.\r\nx--b\r\n--bb\r\n--b\r\n\r\nc\r\n--b--",
       {"c"}},
      {"close delimiter at the very end", "--b\r\n\r\nc\r\n--b--", {"c"}},
      {"transport padding", "--b \t\r\n\r\nc\r\n--b\t\r\n\r\nd\r\n--b-- \r\n", {"c", "d"}},
      {"epilogue ignored", "--b\r\n\r\nc\r\n--b--\r\n--b\r\nnot a part\r\n--b x", {"c"}},
      {"close delimiter followed by text", "--b\r\n\r\nc\r\n--b--and then some", {"c"}},
      {"no parts at all", "--b--\r\n", {}},
      {"empty content right after the headers",
       "--b\r\nA: 1\r\n\r\n--b\r\n\r\n\r\n--b--",
       {"", ""}},
      {"only the last line break belongs to the delimiter",
       "--b\r\n\r\nc\r\n\r\n--b\n\nd\n\n--b--",
       {"c\r\n", "d\n"}},
      {"a CR before a bare LF is kept apart", "--b\n\nc\r\r\n--b\n\nd\r\n--b--", {"c\r", "d"}},
      {"boundary-like text inside a line is content",
       "--b\r\n\r\nx--b\r\n --b\r\n--b--",
       {"x--b\r\n --b"}},
      {"boundary as the prefix of a longer word is content",
       "--b\r\n\r\n--bb\r\n--b1\r\n--b-x\r\n--b-\r\n--b--",
       {"--bb\r\n--b1\r\n--b-x\r\n--b-"}},
      {"content of a single line break", "--b\r\n\r\n\r\n\r\n--b--", {"\r\n"}},
      {"binary content",
       std::string("--b\r\n\r\n\0\xff\r\x01\r\n--b--", 18),
       {std::string("\0\xff\r\x01", 4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk w = walk(c.body);
    EXPECT_EQ(w.partError, "");
    EXPECT_EQ(w.contentError, "");
    EXPECT_EQ(w.contents, c.contents);
  }
}

// Each row expects exactly one of the two errors, and the other stays empty.
struct BadCase {
  const char* name;
  std::string body;
  std::vector<std::string> contents;  // read before the failure
  std::string partError;
  std::string contentError;
};

// A fault in the delimiter line after a part is reported by nextPart, not by content: the part's
// end was found, so "one" is still delivered. content fails when no delimiter follows at all, as
// with the final "--" that lacks its boundary.
TEST(MultipartReader, TellsUnreadablePartsFromUnfinishedContent) {
  // "--bb" is merely another line and is passed over, but "--b" with blanks and then text is a
  // malformed delimiter and stops the reader. A lone CR is neither padding nor a line break, so
  // the quoted line runs on to the next LF. Inside a header block a delimiter gets no special
  // treatment: "--b" is a header line without a colon.
  const BadCase cases[] = {
      {"empty body", "", {}, "multipart: no delimiter line for boundary found", ""},
      {"no delimiter",
       "HTTP/1.1 200 OK\r\n\r\n{}",
       {},
       "multipart: no delimiter line for boundary found",
       ""},
      {"only a longer boundary",
       "--bb\r\n\r\nx\r\n--bb--",
       {},
       "multipart: no delimiter line for boundary found",
       ""},
      {"junk after the padding of the first delimiter",
       "--b  x\r\n\r\nc\r\n--b--",
       {},
       "multipart: malformed delimiter line: \"--b  x\"",
       ""},
      {"delimiter ended by a lone CR",
       "--b\rA: 1\r\n\r\nc\r\n--b--",
       {},
       "multipart: malformed delimiter line: \"--b\\rA: 1\"",
       ""},
      {"delimiter line cut off",
       "--b",
       {},
       "multipart: body ends in a delimiter line without a line break",
       ""},
      {"header line without a colon",
       "--b\r\nContent-Type application/http\r\n\r\nc\r\n--b--",
       {},
       "multipart: malformed header line: \"Content-Type application/http\"",
       ""},
      {"header name with a space",
       "--b\r\nContent Type: x\r\n\r\nc\r\n--b--",
       {},
       "multipart: malformed header line: \"Content Type: x\"",
       ""},
      {"empty header name",
       "--b\r\n: x\r\n\r\nc\r\n--b--",
       {},
       "multipart: malformed header line: \": x\"",
       ""},
      {"continuation without a header",
       "--b\r\n folded\r\n\r\nc\r\n--b--",
       {},
       "multipart: header continuation line without a header: \" folded\"",
       ""},
      {"header block cut off",
       "--b\r\nA: 1\r\n",
       {},
       "multipart: body ends inside a part's header block",
       ""},
      {"header block cut off mid-line",
       "--b\r\nA: 1",
       {},
       "multipart: body ends inside a part's header block",
       ""},
      {"a delimiter inside the header block",
       "--b\r\nA: 1\r\n--b\r\n\r\nc\r\n--b--",
       {},
       "multipart: malformed header line: \"--b\"",
       ""},
      {"content cut off",
       "--b\r\n\r\n{\"id\": \"e1\"",
       {},
       "",
       "multipart: part content ends before its closing delimiter"},
      {"second part's content cut off",
       "--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--",
       {"one"},
       "",
       "multipart: part content ends before its closing delimiter"},
      {"an unexpected line after a part",
       "--b\r\n\r\none\r\n--b trailing\r\n\r\ntwo\r\n--b--",
       {"one"},
       "multipart: malformed delimiter line: \"--b trailing\"",
       ""},
      {"the body ends right after a part's delimiter",
       "--b\r\n\r\none\r\n--b",
       {"one"},
       "multipart: body ends in a delimiter line without a line break",
       ""},
      {"the body ends in a part's padding",
       "--b\r\n\r\none\r\n--b  ",
       {"one"},
       "multipart: body ends in a delimiter line without a line break",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk w = walk(c.body);
    EXPECT_EQ(w.contents, c.contents);
    EXPECT_EQ(w.partError, c.partError);
    EXPECT_EQ(w.contentError, c.contentError);
  }
}

TEST(MultipartReader, AnErrorSticksAndAContentErrorAlsoStopsTheNextPart) {
  MultipartReader reader("--b\r\n\r\nno end", "b");
  Part part;
  // The header block is complete, so the part opens normally. The missing delimiter is noticed
  // when the end of the content is looked for.
  ASSERT_TRUE(reader.nextPart(part).value());
  const std::string expected = "multipart: part content ends before its closing delimiter";
  EXPECT_EQ(reader.content().error().text, expected);
  EXPECT_EQ(reader.nextPart(part).error().text, expected);
  EXPECT_EQ(reader.content().error().text, expected);

  // A caller that skips the content meets the same failure at the next part.
  MultipartReader skipping("--b\r\n\r\nno end", "b");
  ASSERT_TRUE(skipping.nextPart(part).value());
  EXPECT_EQ(skipping.nextPart(part).error().text, expected);
}

// Asking for content too early says nothing about the body, so the reader keeps its state and
// nextPart still works. The error of a damaged body, in the test above, stays.
TEST(MultipartReader, ContentBeforeTheFirstPartIsAnErrorThatDoesNotStick) {
  MultipartReader reader(kGoogleAnswer, "batch_abc123");
  EXPECT_EQ(reader.content().error().text, "multipart: no current part");
  Part part;
  EXPECT_TRUE(reader.nextPart(part).value());
}

TEST(MultipartReader, RefusesBoundariesOutsideTheAllowedLength) {
  // With an empty boundary the "--" line would fit as a delimiter, so the body is readable and the
  // refusal is due to the boundary alone. It comes out of nextPart, which is why walk reports it
  // as partError.
  EXPECT_EQ(walk("--\r\n\r\nc\r\n----", "").partError, "multipart: boundary is empty");
  const std::string longest(70, 'x');
  const Walk ok = walk("--" + longest + "\r\n\r\nc\r\n--" + longest + "--", longest);
  EXPECT_THAT(ok.contents, ElementsAre("c"));
  EXPECT_EQ(ok.partError, "");
  // The body matches this boundary too, which leaves the length, one above the longest accepted,
  // as the reason for the error.
  const std::string tooLong(71, 'x');
  EXPECT_EQ(walk("--" + tooLong + "\r\n\r\nc\r\n--" + tooLong + "--", tooLong).partError,
            "multipart: boundary is longer than 70 characters");
}

// blockBytes counts the header line and the empty line after it, but not the delimiter. It must be
// at least 7, or the subtraction wraps.
std::string partWithHeaderBlock(std::size_t blockBytes) {
  // "X: " + filler + CR LF, then the empty line's CR LF.
  const std::string header = "X: " + std::string(blockBytes - 7, 'v') + "\r\n";
  return "--b\r\n" + header + "\r\nc\r\n--b--";
}

TEST(MultipartReader, HoldsTheHeaderBlockToItsLimits) {
  MultipartLimits limits;
  limits.maxHeaderBytes = 100;
  limits.maxHeaderLines = 3;

  // The limit is inclusive and covers the closing empty line: 100 bytes pass and 101 fail.
  EXPECT_THAT(walk(partWithHeaderBlock(100), "b", limits).contents, ElementsAre("c"));
  EXPECT_EQ(walk(partWithHeaderBlock(101), "b", limits).partError,
            "multipart: part header block longer than 100 bytes");

  // A continuation line counts as a line although it adds no header, and the empty line does not
  // count. A, B and the folded line make 3; adding C makes 4.
  const std::string threeLines = "--b\r\nA: 1\r\nB: 2\r\n  more\r\n\r\nc\r\n--b--";
  EXPECT_THAT(walk(threeLines, "b", limits).contents, ElementsAre("c"));
  const std::string fourLines = "--b\r\nA: 1\r\nB: 2\r\n  more\r\nC: 3\r\n\r\nc\r\n--b--";
  EXPECT_EQ(walk(fourLines, "b", limits).partError,
            "multipart: part header block has more than 3 lines");

  // The defaults: 64 KiB of header block.
  EXPECT_THAT(walk(partWithHeaderBlock(64 * 1024)).contents, ElementsAre("c"));
  EXPECT_EQ(walk(partWithHeaderBlock(64 * 1024 + 1)).partError,
            "multipart: part header block longer than 65536 bytes");
}

// Each part ends in the CR LF that belongs to the next delimiter, so the parts can be joined
// directly. A count of 0 leaves just the closing delimiter.
std::string bodyOfParts(std::size_t count) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i) {
    body += "--b\r\nContent-Type: application/http\r\n\r\nHTTP/1.1 200 OK\r\n\r\n{}\r\n";
  }
  return body + "--b--\r\n";
}

TEST(MultipartReader, HoldsThePartCountToItsLimit) {
  MultipartLimits limits;
  limits.maxParts = 3;
  // The closing delimiter does not count as a part, so a body with exactly as many parts as
  // allowed reads to its end.
  EXPECT_EQ(walk(bodyOfParts(3), "b", limits).contents.size(), 3u);
  const Walk over = walk(bodyOfParts(4), "b", limits);
  // The limit is applied when the fourth part is reached, so the three before it have been
  // delivered.
  EXPECT_EQ(over.contents.size(), 3u);
  EXPECT_EQ(over.partError, "multipart: more than 3 parts");

  // The default leaves room for a batch of tens of thousands of requests.
  const Walk large = walk(bodyOfParts(30000));
  EXPECT_EQ(large.partError, "");
  EXPECT_EQ(large.contents.size(), 30000u);
}

// An error message quotes the line it complains about, so both its length and its bytes need
// bounds: the text stays under 120 characters for a line of over 1000, and control bytes appear as
// visible escapes.
TEST(MultipartReader, QuotesOnlyAShortEscapedExcerptOfABadLine) {
  const std::string hostile = "--b\r\nEvil\x01\x1b[2J" + std::string(1000, 'A') + "\r\n\r\n";
  const Walk w = walk(hostile);
  EXPECT_THAT(w.partError, HasSubstr("multipart: malformed header line: \"Evil\\x01\\x1b[2JAAA"));
  EXPECT_LT(w.partError.size(), 120u);
  // The message shows the four characters \x1b, and the raw escape byte must not occur in it.
  EXPECT_EQ(w.partError.find('\x1b'), std::string::npos);

  // A line of bytes that all need an escape is cut shorter still.
  const Walk controls = walk("--b\r\n" + std::string(500, '\x02') + "\r\n\r\n");
  EXPECT_THAT(controls.partError, HasSubstr("multipart: malformed header line: \"\\x02\\x02"));
  EXPECT_LT(controls.partError.size(), 120u);
}

}  // namespace
}  // namespace ov::mime
