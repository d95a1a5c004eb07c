#include "pkg/crypto/base58.hpp"

#include <gtest/gtest.h>

#include "tests/crypto/vectors.hpp"

namespace vantrel::crypto {
namespace {

using testing::Hex;
using testing::Unhex;

// Pairs checked with the integer-based encoder of tests/fixtures/gen_crypto_vectors.py.
struct Pair {
  std::string hex;
  std::string text;
};
const Pair kPairs[] = {
    {"-", ""},
    {"00", "1"},
    {"0000000000", "11111"},
    {"39", "z"},
    {"3a", "21"},
    {"61", "2g"},
    {"626262", "a3gV"},
    {"572e4794", "3EFU7m"},
    {"10c8511e", "Rt5zm"},
    {"516b6fcd0f", "ABnLTmg"},
    {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
    {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
};

TEST(Base58Test, DecodesAndEncodesKnownPairs) {
  for (const Pair& p : kPairs) {
    Result<std::vector<uint8_t>> bytes = DecodeBase58(p.text);
    ASSERT_TRUE(bytes) << p.text;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), Unhex(p.hex)) << p.text;
    const std::string raw = Unhex(p.hex);
    EXPECT_EQ(EncodeBase58(std::vector<uint8_t>(raw.begin(), raw.end())), p.text) << p.hex;
  }
}

TEST(Base58Test, RefusesCharactersOutsideTheAlphabetByPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"0", "character 1 is not a Base58 digit (the Bitcoin alphabet has no 0, O, I or l)"},
      {"abO", "character 3 is not a Base58 digit (the Bitcoin alphabet has no 0, O, I or l)"},
      {"1I", "character 2 is not a Base58 digit (the Bitcoin alphabet has no 0, O, I or l)"},
      {"zzl", "character 3 is not a Base58 digit (the Bitcoin alphabet has no 0, O, I or l)"},
      {"ab c", "character 3 is not a Base58 digit (the Bitcoin alphabet has no 0, O, I or l)"},
      {"a+", "character 2 is not a Base58 digit (the Bitcoin alphabet has no 0, O, I or l)"},
      {"\xC3\xA9", "character 1 is not a Base58 digit (the Bitcoin alphabet has no 0, O, I or l)"},
  };
  for (const Case& c : cases) {
    Result<std::vector<uint8_t>> r = DecodeBase58(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace vantrel::crypto
