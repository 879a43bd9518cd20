// The send request's body made piece by piece: whatever sizes it is read in, it is exactly the
// JSON text of {"raw": base64url(message)} built whole, and each opening starts it over.
#include "services/gmail/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/json/writer.h"
#include "support/test_support.h"

namespace {

using namespace ov::services;

std::string bytesOf(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 97) & 0xFF);
  return s;
}

// The reference: the whole message, encoded and wrapped by the JSON writer.
std::string bodyBuiltWhole(const MailMessage& m) {
  auto text = ov::json::toString(
      ov::json::Value(ov::json::Object{{"raw", ov::crypto::base64UrlEncode(composeMessage(m))}}));
  return text ? *text : std::string("unencodable");
}

using ov::testing::readAll;

struct StreamCase {
  std::string name;
  MailMessage message;
  std::vector<std::size_t> capacities;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.name;
}

MailMessage withAttachments(std::vector<std::size_t> sizes, std::size_t bodySize = 10) {
  MailMessage m;
  m.from = "a@example.com";
  m.to = "b@example.com";
  m.subject = "Stücke";
  m.body = bytesOf(bodySize, 1);
  m.multipart = true;
  m.boundary = std::string(60, 'f');
  unsigned seed = 2;
  for (std::size_t size : sizes) {
    m.attachments.push_back(
        {"f" + std::to_string(size), "application/octet-stream", bytesOf(size, seed++)});
  }
  return m;
}

std::vector<StreamCase> streamCases() {
  MailMessage empty;
  MailMessage plainLarge;
  plainLarge.body = bytesOf(150 * 1024 + 1, 7);
  const std::vector<std::size_t> small = {1, 2, 3, 7, 1000, 65536};
  const std::vector<std::size_t> large = {7, 4096, 65536, 1 << 20};
  return {
      {"EmptyMessage", empty, small},
      {"MultipartWithoutAttachments", withAttachments({}), small},
      // Sizes around a base64 line (57 bytes) and a group of three.
      {"SmallAttachments", withAttachments({0, 1, 2, 3, 56, 57, 58, 114}), small},
      // Around the steps in which text and file bytes are taken, so every seam is crossed.
      {"BodyAroundEncodeSteps", withAttachments({29183, 29184, 29185}, 49151), large},
      {"BodyOnAnEncodeStep", withAttachments({1}, 49152 * 2), large},
      {"PlainBodyOverSeveralSteps", plainLarge, large},
      {"MiBAttachments", withAttachments({(1 << 20) + 1, 1 << 20}), large},
  };
}

class SendBodyStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SendBodyStreamTest, EqualsTheBodyBuiltWholeWhateverTheReadSizes) {
  const StreamCase& c = GetParam();
  const std::string expected = bodyBuiltWhole(c.message);
  auto message = std::make_shared<const MailMessage>(c.message);
  for (std::size_t capacity : c.capacities) {
    SendBodyReader reader(message);
    EXPECT_EQ(reader.size(), expected.size()) << capacity;
    const std::string streamed = readAll(reader, capacity);
    EXPECT_EQ(streamed.size(), expected.size()) << capacity;
    EXPECT_TRUE(streamed == expected) << "read in pieces of " << capacity;
    EXPECT_EQ(reader.read(nullptr, 0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, SendBodyStreamTest, ::testing::ValuesIn(streamCases()),
                         [](const auto& info) { return info.param.name; });

TEST(SendBodySource, EveryOpeningStartsOverWithTheAnnouncedSize) {
  auto message = std::make_shared<const MailMessage>(withAttachments({100000, 5}));
  const std::string expected = bodyBuiltWhole(*message);
  ov::http::BodySource source = sendBodySource(message);
  ASSERT_EQ(source.size, expected.size());

  auto readings = ov::testing::readTwice(source);  // a first piece, then start over
  ASSERT_TRUE(readings) << readings.error().text;
  ASSERT_FALSE(readings->firstPiece.empty());
  EXPECT_EQ(readings->firstPiece, expected.substr(0, readings->firstPiece.size()));
  EXPECT_TRUE(readings->whole == expected);
}

}  // namespace
