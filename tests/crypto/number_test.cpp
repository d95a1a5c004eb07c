/*
 * Checks both directions of the uint64_t conversions: to eight big-endian bytes, compared as hex,
 * and from decimal text, where refused input must carry ErrSyntax and name the text.
 */
#include "pkg/utils/number/number.hpp"

#include <gtest/gtest.h>

#include "tests/crypto/vectors.hpp"

namespace vantrel::number {
namespace {

TEST(NumberTest, Uint64ToBytesIsBigEndian) {
  EXPECT_EQ(crypto::testing::Hex(Uint64ToBytes(0)), "0000000000000000");
  EXPECT_EQ(crypto::testing::Hex(Uint64ToBytes(12)), "000000000000000c");
  EXPECT_EQ(crypto::testing::Hex(Uint64ToBytes(0x0102030405060708ull)), "0102030405060708");
  EXPECT_EQ(crypto::testing::Hex(Uint64ToBytes(UINT64_MAX)), "ffffffffffffffff");
}

TEST(NumberTest, ParseUint64AcceptsDigitsOnly) {
  EXPECT_EQ(*ParseUint64("0"), 0u);
  EXPECT_EQ(*ParseUint64("007"), 7u);
  EXPECT_EQ(*ParseUint64("18446744073709551615"), UINT64_MAX);
  // A parser that stops at the first odd character would read "1e3" and "1_000" as 1, so each text
  // must be refused as a whole.
  for (const char* bad : {"", "-0", "1e3", "1 ", "\xd9\xa1", "1_000"}) {
    Result<uint64_t> r = ParseUint64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrSyntax())) << bad;
  }
  EXPECT_EQ(ParseUint64("").error().Message(), "parsing \"\": invalid syntax (expected decimal digits 0-9 only)");
}

}  // namespace
}  // namespace vantrel::number
