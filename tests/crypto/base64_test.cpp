#include "platform/crypto/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace ov::crypto {
namespace {

struct EncodeCase {
  std::string data;
  std::string standard;
  std::string url;
  std::string urlUnpadded;
};

// RFC 4648 section 10, plus bytes that fall on the two letters where the alphabets differ.
const EncodeCase kEncodeCases[] = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8=", "-_8"},
    {"\xff\xff\xfe", "///+", "___-", "___-"},
    {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA==", "AAAAAA"},
};

TEST(Base64, EncodesTheRfcVectorsInEveryForm) {
  for (const auto& c : kEncodeCases) {
    EXPECT_EQ(base64Encode(c.data), c.standard) << c.standard;
    EXPECT_EQ(base64UrlEncode(c.data), c.url) << c.standard;
    EXPECT_EQ(base64UrlEncodeUnpadded(c.data), c.urlUnpadded) << c.standard;
  }
}

TEST(Base64, UrlDecodeTakesPaddedAndUnpaddedForms) {
  for (const auto& c : kEncodeCases) {
    auto padded = base64UrlDecode(c.url);
    ASSERT_TRUE(padded) << c.url << ": " << padded.error().text;
    EXPECT_EQ(*padded, c.data);
    auto unpadded = base64UrlDecode(c.urlUnpadded);
    ASSERT_TRUE(unpadded) << c.urlUnpadded << ": " << unpadded.error().text;
    EXPECT_EQ(*unpadded, c.data);
  }
}

TEST(Base64, UrlDecodeRefusesMalformedText) {
  const std::string bad[] = {
      "Z",         // a lone sextet cannot hold a byte
      "Zm9vY",     // the same after a full quantum
      "Zg=",       // padding present but incomplete
      "Zg===",     // too much padding
      "=",         //
      "Zg==Zg==",  // padding in the middle
      "+/8=",      // standard alphabet
      "Zm 9v",     // white space
      "Zm9v\n",    //
      "Zm9v\xc3\xa9",
  };
  for (const auto& text : bad) {
    auto decoded = base64UrlDecode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().text.rfind("illegal base64url data at input byte ", 0), 0u);
  }
}

TEST(Base64, UrlDecodeErrorNamesTheOffsetNotTheByte) {
  auto decoded = base64UrlDecode("abcd!efg");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "illegal base64url data at input byte 4");
}

TEST(Base64, RoundTripsEveryByteValueAtEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string data = all.substr(cut);
    auto viaPadded = base64UrlDecode(base64UrlEncode(data));
    auto viaUnpadded = base64UrlDecode(base64UrlEncodeUnpadded(data));
    ASSERT_TRUE(viaPadded && viaUnpadded);
    EXPECT_EQ(*viaPadded, data);
    EXPECT_EQ(*viaUnpadded, data);
  }
}

TEST(Base64, LargeInputHasTheExactEncodedSize) {
  const std::string data(3 * 1024 * 1024 + 1, '\x5a');
  const std::string encoded = base64Encode(data);
  EXPECT_EQ(encoded.size(), (data.size() + 2) / 3 * 4);
  EXPECT_EQ(base64UrlEncodeUnpadded(data).size(), encoded.size() - 2);
  auto decoded = base64UrlDecode(base64UrlEncode(data));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, data);
}

}  // namespace
}  // namespace ov::crypto
