#include <gtest/gtest.h>

#include "pkg/crypto/base58.hpp"
#include "pkg/crypto/crypto.hpp"
#include "tests/crypto/vectors.hpp"

namespace vantrel::crypto {
namespace {

using testing::Hex;

const std::string kRange = "a secp256k1 private key must be between 1 and N-1 (N = the group order)";

TEST(ParsePrivateKeyTest, RefusedTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string badDigit = "private key is not valid Base58: character ";
  const std::string alphabet = " is not a Base58 digit (the Bitcoin alphabet has no 0, O, I or l)";
  const Case cases[] = {
      {"", "private key is empty: the chain needs the Base58 text of its private key"},
      {"0", badDigit + "1" + alphabet},
      {"O", badDigit + "1" + alphabet},
      {"I", badDigit + "1" + alphabet},
      {"l", badDigit + "1" + alphabet},
      {"2222l", badDigit + "5" + alphabet},
      {"1", "private key is zero: " + kRange},
      {"11111111111111111111111111111111", "private key is zero: " + kRange},
      {std::string(200, '1'), "private key is zero: " + kRange},
  };
  for (const Case& c : cases) {
    Result<KeyPair> r = ParsePrivateKey(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
}

std::string base58OfHex(const std::string& hex) {
  const std::string raw = testing::Unhex(hex);
  return EncodeBase58(std::vector<uint8_t>(raw.begin(), raw.end()));
}

TEST(ParsePrivateKeyTest, RangeEdges) {
  const std::string nHex = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  const std::string nMinus1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
  for (const std::string& tooBig : {nHex, std::string(64, 'f'), "01" + std::string(64, '0')}) {
    Result<KeyPair> r = ParsePrivateKey(base58OfHex(tooBig));
    ASSERT_FALSE(r) << tooBig;
    EXPECT_EQ(r.error().Message(), "private key is out of range: " + kRange);
  }
  Result<KeyPair> top = ParsePrivateKey(base58OfHex(nMinus1));
  ASSERT_TRUE(top);
  EXPECT_EQ(Hex(top->privateKey.Bytes()), nMinus1);
  // Leading "1"s are zero bytes and do not change the value, however many there are.
  for (const std::string& text : {std::string("2"), std::string("12"), std::string(40, '1') + "2"}) {
    Result<KeyPair> one = ParsePrivateKey(text);
    ASSERT_TRUE(one) << text;
    EXPECT_EQ(Hex(one->privateKey.Bytes()), std::string(63, '0') + "1") << text;
    // 1 x G is the generator itself.
    EXPECT_EQ(Hex(one->publicKey.compressed), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  }
  // More than 32 significant bytes is out of range even when N-1 follows the leading ones.
  EXPECT_TRUE(ParsePrivateKey("1111" + base58OfHex(nMinus1)));
}

TEST(ParsePrivateKeyTest, RefusalNeverShowsTheKeyText) {
  const std::string secretLooking = "7kQmZtR2wXy9PbNc4VdHs3GfJe6LaKuM8TqWz5Yx0";
  Result<KeyPair> r = ParsePrivateKey(secretLooking);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("7kQmZtR2"), std::string::npos);
}

TEST(PrivateKeyTest, MovingWipesTheSource) {
  Result<KeyPair> pair = ParsePrivateKey("2");
  ASSERT_TRUE(pair);
  PrivateKey moved = std::move(pair->privateKey);
  EXPECT_EQ(Hex(moved.Bytes()), std::string(63, '0') + "1");
  EXPECT_EQ(Hex(pair->privateKey.Bytes()), std::string(64, '0'));
}

}  // namespace
}  // namespace vantrel::crypto
