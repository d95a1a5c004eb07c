/*
 * Checks that ConstantTimeEqual answers as plain equality does, for equal and unequal lengths and
 * with the arguments in either order.
 */
#include "pkg/crypto/sodium_adapter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::crypto {
namespace {

TEST(ConstantTimeEqualTest, EqualOnlyForTheSameBytesAtTheSameLength) {
  // An HMAC-SHA256 MAC as the authorizer compares it: inside the whole header text.
  const std::string mac = "VT1-HMAC-SHA256 key-1:Ubn1eiGLJyDl1RvVhfMFcf7Usi3n28IJFcSRsOG12EM=";
  struct Case {
    std::string name;
    std::string other;
    bool equal;
  };
  // The MAC starts with 'V' and ends in '=', so the substituted 'W' and 'A' do change it. The
  // longer and shorter texts would expose a comparison that stops at the end of the shorter one.
  const Case cases[] = {
      {"same bytes", mac, true},
      {"empty", "", false},
      {"prefix up to the colon", mac.substr(0, mac.find(':') + 1), false},
      {"one byte short", mac.substr(0, mac.size() - 1), false},
      {"one byte long", mac + "A", false},
      {"one byte long with a zero byte", mac + std::string(1, '\0'), false},
      {"last byte changed", mac.substr(0, mac.size() - 1) + "A", false},
      {"first byte changed", "W" + mac.substr(1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConstantTimeEqual(mac, c.other), c.equal) << c.name;
    EXPECT_EQ(ConstantTimeEqual(c.other, mac), c.equal) << c.name << " (swapped)";
  }
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  // The constructor is needed because the literal "\0" would convert to an empty string.
  EXPECT_FALSE(ConstantTimeEqual(std::string(1, '\0'), ""));
}

}  // namespace
}  // namespace vantrel::crypto
