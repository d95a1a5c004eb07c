#include "pkg/crypto/hash.hpp"

#include <gtest/gtest.h>

#include "pkg/utils/number/number.hpp"
#include "tests/crypto/vectors.hpp"

namespace vantrel::crypto {
namespace {

using testing::Hex;

// Expected digests below are hashlib.blake2b(<bytes>, digest_size=32).hexdigest().

TEST(HashTest, EmptyTransactionHashesTheEmptyInput) {
  const models::Transaction tx;
  const Hash32 full = HashFullTransaction(tx);
  EXPECT_EQ(Hex(full), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  // Only the 32 bytes of the full hash.
  EXPECT_EQ(Hex(HashStrippedTransaction(tx, full)), "7c09f7c4d76ace86e1a7e1c7dc0a0c7edcaa8b284949320081131976a87760c3");
}

models::Transaction byteOrderExample() {
  models::Transaction tx;
  tx.Header.TxnId = "t1";
  tx.Header.TxnType = "ping";
  tx.Header.VtId = "c9";
  tx.Header.Tag = "x";
  tx.Header.Timestamp = "1600000000";
  tx.Payload = "{}";
  return tx;
}

TEST(HashTest, FieldsAreJoinedInOrderWithNothingBetween) {
  const models::Transaction tx = byteOrderExample();
  const Hash32 full = HashFullTransaction(tx);
  EXPECT_EQ(Hex(full), "2df5291e918954b80ebcc54266d6e5a024e186405997cfb9f3ba103900757753");  // t1pingc9x1600000000{}
  EXPECT_EQ(Hex(HashStrippedTransaction(tx, full)),
            "6941d78b6de4444eef127d8bca9693a140f7a0f5f6869210fc68462cdb3f32dd");  // t1pingc9x1600000000 + full
}

TEST(HashTest, MovingBytesAcrossAFieldBoundaryKeepsBothHashes) {
  const models::Transaction tx = byteOrderExample();
  models::Transaction moved = tx;
  moved.Header.TxnId = "t";
  moved.Header.TxnType = "1ping";
  EXPECT_EQ(HashFullTransaction(moved), HashFullTransaction(tx));
  EXPECT_EQ(HashStrippedTransaction(moved, HashFullTransaction(moved)),
            HashStrippedTransaction(tx, HashFullTransaction(tx)));
  // The stripped hash ignores the payload but covers the full hash, so it still changes.
  models::Transaction otherPayload = tx;
  otherPayload.Payload = "{ }";
  EXPECT_NE(HashStrippedTransaction(otherPayload, HashFullTransaction(otherPayload)),
            HashStrippedTransaction(tx, HashFullTransaction(tx)));
}

TEST(HashTest, RecordOnlyFieldsAreNotCovered) {
  const models::Transaction tx = byteOrderExample();
  models::Transaction other = tx;
  other.Id = "id";
  other.Created = models::Time(std::chrono::seconds(5));
  other.Version = "2";
  other.Processed = true;
  other.Proof = {"full", "stripped"};
  EXPECT_EQ(HashFullTransaction(other), HashFullTransaction(tx));
}

models::Lvl1Block exampleBlock() {
  models::Lvl1Block b;
  b.Header.VtId = "vtA";
  b.Header.BlockId = "42";
  b.Header.Timestamp = "1700000000";
  b.Header.PrevProof = "pp";
  b.Header.PrevId = "41";
  b.Transactions = std::vector<std::string>{"tx1", "tx2"};
  return b;
}

TEST(HashTest, BlockNonceIsEightBigEndianBytesWhenSet) {
  struct Case {
    std::string nonce;
    std::string hash;
  };
  const Case cases[] = {
      {"", "26ae7438c40126e1d02b89f5bde7f48b15b811b0e26ad54f0e4007a8b3e4a4a6"},    // vtA421700000000pp41tx1tx2
      {"0", "336c7e67f6e7b9ad20243ab447120e890175f20f684d88ad279c8371c3bb72fd"},   // ... + 00 x 8
      {"12", "5e6c050068bc07b967b31cc61ff2f66c1ea31d55accaf370d8cbcb266700d311"},  // ... + 00 .. 00 0c
      {"0012", "5e6c050068bc07b967b31cc61ff2f66c1ea31d55accaf370d8cbcb266700d311"},
  };
  for (const Case& c : cases) {
    models::Lvl1Block b = exampleBlock();
    b.Proof.Nonce = c.nonce;
    Result<Hash32> h = HashLvl1Block(b);
    ASSERT_TRUE(h) << c.nonce;
    EXPECT_EQ(Hex(*h), c.hash) << c.nonce;
  }
}

TEST(HashTest, BadNoncesAreRefusedWithTheParserErrorKept) {
  struct Case {
    std::string nonce;
    std::string message;
    const Error& cause;
  };
  const std::string syntax = "invalid syntax (expected decimal digits 0-9 only)";
  const Case cases[] = {
      {"-1", "error parsing nonce: parsing \"-1\": " + syntax, number::ErrSyntax()},
      {"1.5", "error parsing nonce: parsing \"1.5\": " + syntax, number::ErrSyntax()},
      {"+1", "error parsing nonce: parsing \"+1\": " + syntax, number::ErrSyntax()},
      {" 1", "error parsing nonce: parsing \" 1\": " + syntax, number::ErrSyntax()},
      {"0x10", "error parsing nonce: parsing \"0x10\": " + syntax, number::ErrSyntax()},
      {"18446744073709551616",
       "error parsing nonce: parsing \"18446744073709551616\": value out of range (largest is 18446744073709551615)",
       number::ErrRange()},
      {"99999999999999999999",
       "error parsing nonce: parsing \"99999999999999999999\": value out of range (largest is 18446744073709551615)",
       number::ErrRange()},
  };
  for (const Case& c : cases) {
    models::Lvl1Block b = exampleBlock();
    b.Proof.Nonce = c.nonce;
    Result<Hash32> h = HashLvl1Block(b);
    ASSERT_FALSE(h) << c.nonce;
    EXPECT_EQ(h.error().Message(), c.message);
    EXPECT_TRUE(h.error().Is(c.cause)) << c.nonce;
  }
  models::Lvl1Block max = exampleBlock();
  max.Proof.Nonce = "18446744073709551615";
  EXPECT_TRUE(HashLvl1Block(max));
}

TEST(HashTest, BlockHashCoversExactlyTheHashedFields) {
  const Hash32 base = *HashLvl1Block(exampleBlock());

  models::Lvl1Block uncovered = exampleBlock();
  uncovered.Header.Level = models::Level{3};
  uncovered.Vtrn = "Block::L1::AtRest";
  uncovered.Version = "1";
  uncovered.Id = 42;
  uncovered.Created = models::Time(std::chrono::seconds(9));
  uncovered.Proof.Proof = "sig";
  uncovered.Proof.Scheme = "trust";
  EXPECT_EQ(*HashLvl1Block(uncovered), base);

  std::vector<void (*)(models::Lvl1Block&)> changes = {
      [](models::Lvl1Block& b) { b.Header.VtId += "!"; },
      [](models::Lvl1Block& b) { b.Header.BlockId[0] = '5'; },
      [](models::Lvl1Block& b) { b.Header.Timestamp.back() = '1'; },
      [](models::Lvl1Block& b) { b.Header.PrevProof = "pq"; },
      [](models::Lvl1Block& b) { b.Header.PrevId = "40"; },
      [](models::Lvl1Block& b) { (*b.Transactions)[1] = "tx3"; },
      [](models::Lvl1Block& b) {
        b.Transactions->push_back("");
        b.Transactions->push_back("x");
      },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    models::Lvl1Block b = exampleBlock();
    changes[i](b);
    EXPECT_NE(*HashLvl1Block(b), base) << "change " << i;
  }
  // An absent list and an empty one hash the same: both add no bytes.
  models::Lvl1Block none = exampleBlock();
  none.Transactions.reset();
  models::Lvl1Block empty = exampleBlock();
  empty.Transactions.emplace();
  EXPECT_EQ(*HashLvl1Block(none), *HashLvl1Block(empty));
}

}  // namespace
}  // namespace vantrel::crypto
