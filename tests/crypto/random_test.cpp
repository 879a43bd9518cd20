#include "platform/crypto/random.h"

#include <gtest/gtest.h>

namespace ov::crypto {
namespace {

TEST(SecureRandom, GivesTheCountAskedForAndFreshBytesEachTime) {
  auto none = secureRandomBytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto a = secureRandomBytes(32);
  auto b = secureRandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);  // a collision of 256 random bits does not happen
  EXPECT_NE(*a, std::string(32, '\0'));
}

}  // namespace
}  // namespace ov::crypto
