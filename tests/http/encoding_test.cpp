/*
 * Checks the percent-encoding helpers against a table that gives each input its expected form as a
 * path segment and as a query value, then checks how form fields are joined.
 */
#include "platform/http/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace ov::http {
namespace {

// The two expected forms differ in the table only for the at sign and the blank.
struct EncodingCase {
  std::string name;
  std::string input;
  std::string segment;  // urlEncode
  std::string query;    // queryEscape
};

class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, EncodesEveryByteByItsRule) {
  const EncodingCase& c = GetParam();
  EXPECT_EQ(urlEncode(c.input), c.segment);
  EXPECT_EQ(queryEscape(c.input), c.query);
}

// Encoding works byte by byte with upper-case hex digits, so a character of two UTF-8 bytes
// becomes two escapes. The control case passes its length of 3, since the string starts with a
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodingTest,
    ::testing::Values(
        EncodingCase{"empty", "", "", ""},
        EncodingCase{"unreserved", "AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
        // The at sign stays in a path segment (mailbox identifiers) but not in a query.
        EncodingCase{"at_sign", "user@example.com", "user@example.com", "user%40example.com"},
        EncodingCase{"blank", "a b", "a%20b", "a+b"}, EncodingCase{"plus", "a+b", "a%2Bb", "a%2Bb"},
        EncodingCase{"delimiters", "/?#[]&=%:", "%2F%3F%23%5B%5D%26%3D%25%3A",
                     "%2F%3F%23%5B%5D%26%3D%25%3A"},
        EncodingCase{"dot_dot", "..", "..", ".."},
        EncodingCase{"non_ascii", "\xc3\xa9\xe2\x82\xac", "%C3%A9%E2%82%AC", "%C3%A9%E2%82%AC"},
        EncodingCase{"control_and_high_bytes", std::string("\x00\x7f\xff", 3), "%00%7F%FF",
                     "%00%7F%FF"},
        EncodingCase{"sub_delims", "!$'()*,;", "%21%24%27%28%29%2A%2C%3B",
                     "%21%24%27%28%29%2A%2C%3B"}),
    [](const auto& info) { return info.param.name; });

// Separators inside a value are escaped, so "a b&c=d" becomes "a+b%26c%3Dd" and cannot be read as
// another field. A pair with empty name and value is not dropped: it leaves the final "&=".
TEST(FormEncode, JoinsFieldsInGivenOrder) {
  EXPECT_EQ(formEncode({}), "");
  EXPECT_EQ(formEncode({{"scope", "https://graph.microsoft.com/.default"},
                        {"grant_type", "client_credentials"},
                        {"client_secret", "a b&c=d"},
                        {"", ""}}),
            "scope=https%3A%2F%2Fgraph.microsoft.com%2F.default&grant_type=client_credentials&"
            "client_secret=a+b%26c%3Dd&=");
}

}  // namespace
}  // namespace ov::http
