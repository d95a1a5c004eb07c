// Known answers from an independent implementation (hashlib, python3-ecdsa).
#include "tests/crypto/vectors.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/crypto/crypto.hpp"
#include "pkg/crypto/hash.hpp"
#include "pkg/crypto/sign.hpp"

namespace vantrel::crypto {
namespace {

using testing::Hex;
using testing::LoadVectors;
using testing::Unhex;

// The text may hold at most as many bytes as Hash32 has room for; with fewer, the rest stays zero.
Hash32 hashFromHex(const std::string& hex) {
  const std::string bytes = Unhex(hex);
  Hash32 h{};
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

// Throws where a test would use ASSERT_TRUE, since gtest's fatal assertions work only in functions
// returning void.
PrivateKey keyOf(const std::string& text) {
  Result<KeyPair> pair = ParsePrivateKey(text);
  if (!pair) throw std::runtime_error(pair.error().Message());
  return std::move(pair->privateKey);
}

TEST(VectorsTest, KeysDecodeToTheirScalarAndPublicKey) {
  const auto rows = LoadVectors("key");
  // The minimum counts here and below keep a truncated fixture from passing with loops that never
  // run.
  ASSERT_GE(rows.size(), 20u);
  for (const auto& r : rows) {
    Result<KeyPair> pair = ParsePrivateKey(r[0]);
    ASSERT_TRUE(pair) << r[0] << ": " << pair.error().Message();
    EXPECT_EQ(Hex(pair->privateKey.Bytes()), r[1]);
    EXPECT_EQ(Hex(pair->publicKey.compressed), r[2]);
  }
}

TEST(VectorsTest, OutOfRangeKeysAreRefused) {
  const auto rows = LoadVectors("badkey");
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& r : rows) EXPECT_FALSE(ParsePrivateKey(r[0])) << r[0];
}

// A row holds the key, the digest in hex and the expected signature text. Comparing the text
// itself, and not just verifying it, requires signing to be deterministic.
TEST(VectorsTest, DigestSignaturesMatchByteForByte) {
  const auto rows = LoadVectors("sign");
  ASSERT_GE(rows.size(), 300u);
  for (const auto& r : rows) {
    Result<std::string> sig = SignHash(keyOf(r[0]), hashFromHex(r[1]));
    ASSERT_TRUE(sig);
    EXPECT_EQ(*sig, r[2]) << "key " << r[0] << " digest " << r[1];
  }
}

// Column 0 is the signing key, so the fields start at 1. They are in hex because the fixture is
// split on whitespace.
models::Transaction transactionOf(const std::vector<std::string>& r) {
  models::Transaction tx;
  tx.Header.TxnId = Unhex(r[1]);
  tx.Header.TxnType = Unhex(r[2]);
  tx.Header.VtId = Unhex(r[3]);
  tx.Header.BlockId = Unhex(r[4]);
  tx.Header.Tag = Unhex(r[5]);
  tx.Header.Invoker = Unhex(r[6]);
  tx.Header.Timestamp = Unhex(r[7]);
  tx.Payload = Unhex(r[8]);
  return tx;
}

TEST(VectorsTest, TransactionHashesAndProofsMatch) {
  const auto rows = LoadVectors("txn");
  ASSERT_GE(rows.size(), 100u);
  for (const auto& r : rows) {
    models::Transaction tx = transactionOf(r);
    const Hash32 full = HashFullTransaction(tx);
    EXPECT_EQ(Hex(full), r[9]);
    EXPECT_EQ(Hex(HashStrippedTransaction(tx, full)), r[10]);
    ASSERT_TRUE(SignTransaction(keyOf(r[0]), tx));
    EXPECT_EQ(tx.Proof.Full, r[11]);
    EXPECT_EQ(tx.Proof.Stripped, r[12]);
  }
}

TEST(VectorsTest, BlockHashesAndProofsMatch) {
  const auto rows = LoadVectors("block");
  ASSERT_GE(rows.size(), 50u);
  for (const auto& r : rows) {
    models::Lvl1Block block;
    block.Header.VtId = Unhex(r[1]);
    block.Header.BlockId = Unhex(r[2]);
    block.Header.Timestamp = Unhex(r[3]);
    block.Header.PrevProof = Unhex(r[4]);
    block.Header.PrevId = Unhex(r[5]);
    // The nonce column is plain text and not hex, so it is copied as it stands, with "-" again for
    // empty.
    block.Proof.Nonce = r[6] == "-" ? "" : r[6];
    const size_t count = std::stoul(r[7]);
    // Makes the list present even when the count is 0, so that such a row hashes an empty list and
    // not an absent one.
    block.Transactions.emplace();
    for (size_t i = 0; i < count; ++i) block.Transactions->push_back(Unhex(r[8 + i]));
    Result<Hash32> hash = HashLvl1Block(block);
    ASSERT_TRUE(hash);
    // The columns after the transactions move with their count: with 2 transactions in columns 8
    // and 9, the hash is in 10 and the proof in 11.
    EXPECT_EQ(Hex(*hash), r[8 + count]);
    ASSERT_TRUE(SignLvl1Block(keyOf(r[0]), block));
    EXPECT_EQ(block.Proof.Proof, r[9 + count]);
    EXPECT_EQ(block.Proof.Scheme, "trust");
  }
}

TEST(VectorsTest, SigningFromManyThreadsAtOnceGivesTheSameBytes) {
  const auto rows = LoadVectors("sign");
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector never changes size, so no lock is
  // needed; the counts are read after the joins.
  std::vector<int> mismatches(8, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      // Threads of the same parity walk the same rows: row 10 is signed by threads 0, 2, 4 and 6,
      // so equal inputs are signed concurrently as well as different ones.
      for (size_t i = t; i < rows.size(); i += 2) {
        Result<std::string> sig = SignHash(keyOf(rows[i][0]), hashFromHex(rows[i][1]));
        if (!sig || *sig != rows[i][2]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
}  // namespace vantrel::crypto
