// The sendMail body made piece by piece: whatever sizes it is read in, it is exactly the JSON
// text the writer makes of the whole payload with each file's base64 in it, its size is known
// before it is read, and each opening starts it over.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/json/writer.h"
#include "services/msgraph/mail.h"
#include "support/test_support.h"

namespace {

using namespace ov::services;
using ov::json::Array;
using ov::json::Object;
using ov::json::Value;

std::string bytesOf(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 97) & 0xFF);
  return s;
}

struct Mail {
  Array recipients;
  std::string subject;
  std::string body;
  std::vector<GraphFileAttachment> files;
};

// The reference: the payload built whole as a value, every file encoded at once, and written by
// the writer in one go.
std::string bodyBuiltWhole(const Mail& m) {
  Array to;
  for (const auto& r : m.recipients) to.push_back(Object{{"emailAddress", r}});
  Object message{{"body", Object{{"content", m.body}, {"contentType", "Text"}}},
                 {"subject", m.subject},
                 {"toRecipients", to}};
  if (!m.files.empty()) {
    Array files;
    for (const auto& f : m.files) {
      files.push_back(Object{{"@odata.type", "#microsoft.graph.fileAttachment"},
                             {"contentBytes", ov::crypto::base64Encode(f.content)},
                             {"name", f.name}});
    }
    message["attachments"] = files;
  }
  return ov::json::toString(Value(Object{{"message", message}, {"saveToSentItems", true}}))
      .value_or("unencodable");
}

using ov::testing::readAll;

struct StreamCase {
  std::string name;
  Mail mail;
  std::vector<std::size_t> capacities;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

Mail withFiles(std::vector<std::size_t> sizes) {
  Mail m;
  m.recipients = {Object{{"address", "ann@x.org"}, {"name", "Lee, \"Ann\" <&>"}},
                  Object{{"address", "bob@y.org"}}};
  // U+00FC, U+2029 and a control character, and a byte that is not UTF-8.
  m.subject = std::string("St\xc3\xbc") + "cke \xe2\x80\xa9 \x01 \xff";
  m.body = "Line 1\r\nLine 2\t<b>";
  unsigned seed = 1;
  for (std::size_t size : sizes) {
    // Names that hold what a file content may never hold: quotes, backslashes, the marker.
    m.files.push_back(
        {"f" + std::to_string(size) + " \"contentBytes\":\"\" \\.bin", bytesOf(size, seed++)});
  }
  return m;
}

std::vector<StreamCase> streamCases() {
  const std::vector<std::size_t> small = {1, 2, 3, 7, 1000, 65536};
  const std::vector<std::size_t> large = {7, 4096, 65536, 1 << 20};
  Mail empty;
  return {
      {"EmptyMessage", empty, small},
      {"NoAttachments", withFiles({}), small},
      // Around a group of three bytes, so padding is made at each size.
      {"SmallFiles", withFiles({0, 1, 2, 3, 4, 5, 0}), small},
      // Around the steps in which file bytes are encoded (48 KiB).
      {"FilesAroundAnEncodeStep", withFiles({49151, 49152, 49153, 2 * 49152 + 1}), large},
      {"MiBFiles", withFiles({(1 << 20) + 1, 1 << 20}), large},
  };
}

class SendMailBodyStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SendMailBodyStreamTest, EqualsTheBodyWrittenWholeWhateverTheReadSizes) {
  const StreamCase& c = GetParam();
  const std::string expected = bodyBuiltWhole(c.mail);
  auto composed = composeSendMailBody(c.mail.recipients, c.mail.subject, c.mail.body, c.mail.files);
  ASSERT_TRUE(composed) << composed.error().text;
  auto body = std::make_shared<const SendMailBody>(std::move(*composed));
  EXPECT_EQ(body->size(), expected.size());
  for (std::size_t capacity : c.capacities) {
    SendMailBodyReader reader(body);
    const std::string streamed = readAll(reader, capacity);
    EXPECT_EQ(streamed.size(), expected.size()) << capacity;
    EXPECT_TRUE(streamed == expected)
        << "read in pieces of " << capacity << ": " << streamed.substr(0, 400);
    EXPECT_EQ(reader.read(nullptr, 0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Mails, SendMailBodyStreamTest, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) { return info.param.name; });

TEST(SendMailBodySource, EveryOpeningStartsOverWithTheAnnouncedSize) {
  const Mail mail = withFiles({100000, 5});
  const std::string expected = bodyBuiltWhole(mail);
  auto composed = composeSendMailBody(mail.recipients, mail.subject, mail.body, mail.files);
  ASSERT_TRUE(composed);
  ov::http::BodySource source =
      sendMailBodySource(std::make_shared<const SendMailBody>(std::move(*composed)));
  ASSERT_EQ(source.size, expected.size());

  auto readings = ov::testing::readTwice(source);  // a first piece, then start over
  ASSERT_TRUE(readings) << readings.error().text;
  ASSERT_FALSE(readings->firstPiece.empty());
  EXPECT_EQ(readings->firstPiece, expected.substr(0, readings->firstPiece.size()));
  EXPECT_TRUE(readings->whole == expected);
}

}  // namespace
