/*
 * Checks the proofs that signing writes into transactions and blocks. Proofs are decoded from
 * Base64, split into their DER integers to check layout and low S, and verified with libsecp256k1
 * against a hash the test computes again. A fixed key and fixed sample models keep the expected
 * values stable, and each test changes only the fields it is about.
 */
#include "pkg/crypto/sign.hpp"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <sodium.h>

#include "pkg/crypto/hash.hpp"
#include "tests/crypto/vectors.hpp"

namespace vantrel::crypto {
namespace {

using testing::Hex;

// Half the secp256k1 group order, rounded down. Hex() also gives 64 lowercase digits for a 32-byte
// value, so comparing the two strings orders them as numbers.
const std::string kHalfOrder = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";

std::vector<uint8_t> base64Decode(const std::string& text) {
  // Base64 text is longer than the bytes it stands for, so its size is room enough; the buffer is
  // cut to the decoded length afterwards.
  std::vector<uint8_t> out(text.size());
  size_t len = 0;
  // With no end pointer libsodium fails unless it consumes the whole text, and this variant
  // requires padding, so trailing characters or a missing '=' end in the exception.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("not Base64: " + text);
  }
  out.resize(len);
  return out;
}

// The two INTEGERs of a DER SEQUENCE as 32-byte big-endian hex, checking the layout.
std::pair<std::string, std::string> derIntegers(const std::vector<uint8_t>& der) {
  EXPECT_GE(der.size(), 8u);
  // The longest case is 2 header bytes, 2 + 33 for an r with a leading zero and 2 + 32 for a low
  // s, which never needs that zero: 71. The shortest, with one-byte integers, is 2 + 3 + 3 = 8.
  EXPECT_LE(der.size(), 71u);
  EXPECT_EQ(der[0], 0x30);
  EXPECT_EQ(der[1], der.size() - 2);
  size_t pos = 2;
  std::string ints[2];
  for (std::string& out : ints) {
    EXPECT_EQ(der[pos], 0x02);
    const size_t len = der[pos + 1];
    std::vector<uint8_t> value(der.begin() + static_cast<long>(pos + 2),
                               der.begin() + static_cast<long>(pos + 2 + len));
    // Minimal: a leading zero only in front of a byte with its top bit set.
    if (value.size() > 1 && value[0] == 0) {
      EXPECT_GE(value[1], 0x80);
    }
    // DER integers are signed, so a set top bit in the first byte would make the number negative.
    EXPECT_LT(value[0], 0x80);
    while (value.size() > 32 && value[0] == 0) value.erase(value.begin());
    // Short values are padded back to 32 bytes, so that the hex strings have equal length and can
    // be compared with kHalfOrder.
    value.insert(value.begin(), 32 - value.size(), 0);
    out = Hex(value);
    pos += 2 + len;
  }
  EXPECT_EQ(pos, der.size());
  return {ints[0], ints[1]};
}

// False covers a key or signature that does not parse as well as one that does not match.
// libsecp256k1 also rejects a high S here, so true implies the low form. The && chain keeps pk and
// sig from being used unless they were parsed.
bool verifies(const PublicKey& pub, const Hash32& hash, const std::string& signatureBase64) {
  const std::vector<uint8_t> der = base64Decode(signatureBase64);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_pubkey pk;
  secp256k1_ecdsa_signature sig;
  bool ok = secp256k1_ec_pubkey_parse(ctx, &pk, pub.compressed.data(), pub.compressed.size()) &&
            secp256k1_ecdsa_signature_parse_der(ctx, &sig, der.data(), der.size()) &&
            secp256k1_ecdsa_verify(ctx, &sig, hash.data(), &pk);
  secp256k1_context_destroy(ctx);
  return ok;
}

KeyPair testKey() { return std::move(*ParsePrivateKey("9p8hKNsXeO4gukAdRvM2fNoW2sBdAsQq0tHe2rPcKIi")); }

models::Transaction pendingTransaction() {
  models::Transaction tx;
  tx.Header.TxnId = "0f8b9c2e-3a41-4c6b-9d2e-7a1b2c3d4e5f";
  tx.Header.TxnType = "ping";
  tx.Header.VtId = "8Yq2v";
  tx.Header.Tag = "demo";
  tx.Header.Timestamp = "1699999998";
  tx.Payload = R"({"amount":12.5,"note":"\u003cok\u003e"})";
  return tx;
}

TEST(SignTransactionTest, WorkedExampleProofFullAndAVerifyingLowSSignature) {
  KeyPair key = testKey();
  models::Transaction tx = pendingTransaction();
  ASSERT_TRUE(SignTransaction(key.privateKey, tx));
  EXPECT_EQ(tx.Proof.Full, "Ubn1eiGLJyDl1RvVhfMFcf7Usi3n28IJFcSRsOG12EM=");
  const auto [r, s] = derIntegers(base64Decode(tx.Proof.Stripped));
  EXPECT_LE(s, kHalfOrder);
  // The transaction is hashed again with its proof already filled in, so this holds only if the
  // proof fields stay out of both hashes.
  const Hash32 full = HashFullTransaction(tx);
  EXPECT_TRUE(verifies(key.publicKey, HashStrippedTransaction(tx, full), tx.Proof.Stripped));
}

TEST(SignTransactionTest, DeterministicAndUnchangedBySettingTheBlockIdAfterwards) {
  KeyPair key = testKey();
  models::Transaction a = pendingTransaction();
  models::Transaction b = pendingTransaction();
  ASSERT_TRUE(SignTransaction(key.privateKey, a));
  ASSERT_TRUE(SignTransaction(key.privateKey, b));
  EXPECT_EQ(a.Proof.Full, b.Proof.Full);
  EXPECT_EQ(a.Proof.Stripped, b.Proof.Stripped);

  // The block id is covered: signed with one already set, the same transaction gets another proof.
  models::Transaction withBlockId = pendingTransaction();
  withBlockId.Header.BlockId = "53552356";
  ASSERT_TRUE(SignTransaction(key.privateKey, withBlockId));
  EXPECT_NE(withBlockId.Proof.Stripped, a.Proof.Stripped);

  // Only the header changes; the proof in a is still the one made over the empty block id.
  a.Header.BlockId = "53552356";
  // A verifier must hash with the empty block id the transaction had when it was signed.
  EXPECT_FALSE(verifies(key.publicKey, HashStrippedTransaction(a, HashFullTransaction(a)), a.Proof.Stripped));
  models::Transaction asSigned = a;
  asSigned.Header.BlockId.clear();
  EXPECT_TRUE(
      verifies(key.publicKey, HashStrippedTransaction(asSigned, HashFullTransaction(asSigned)), a.Proof.Stripped));
}

TEST(SignTransactionTest, ProofShapesOverManyTransactions) {
  KeyPair key = testKey();
  for (int i = 0; i < 200; ++i) {
    models::Transaction tx = pendingTransaction();
    tx.Header.Tag = "tag " + std::to_string(i);
    ASSERT_TRUE(SignTransaction(key.privateKey, tx));
    // 32 hash bytes make 11 groups of 4 characters, 44 in all, and the last group holds only 2
    // bytes, which gives exactly one '='.
    EXPECT_EQ(tx.Proof.Full.size(), 44u);
    EXPECT_EQ(tx.Proof.Full.back(), '=');
    // Without normalising, about half of all signatures would have an s above the limit, so 200
    // different tags cannot pass by luck.
    EXPECT_LE(derIntegers(base64Decode(tx.Proof.Stripped)).second, kHalfOrder);
  }
}

models::Lvl1Block exampleBlock() {
  models::Lvl1Block b;
  b.Vtrn = "Block::L1::AtRest";
  b.Header.VtId = "8Yq2v";
  b.Header.BlockId = "53552356";
  b.Header.Timestamp = "1700000000";
  b.Transactions = std::vector<std::string>{"{}", "{\"a\":1}"};
  b.Version = "1";
  return b;
}

TEST(SignLvl1BlockTest, FillsProofAndSchemeAndLeavesTheNonce) {
  KeyPair key = testKey();
  models::Lvl1Block b = exampleBlock();
  ASSERT_TRUE(SignLvl1Block(key.privateKey, b));
  EXPECT_EQ(b.Proof.Scheme, "trust");
  EXPECT_EQ(b.Proof.Nonce, "");
  EXPECT_LE(derIntegers(base64Decode(b.Proof.Proof)).second, kHalfOrder);
  EXPECT_TRUE(verifies(key.publicKey, *HashLvl1Block(b), b.Proof.Proof));
}

TEST(SignLvl1BlockTest, BadNonceFailsAndChangesNothing) {
  KeyPair key = testKey();
  models::Lvl1Block b = exampleBlock();
  b.Proof.Nonce = "-1";
  // Recognisable old values show any write made before the hash fails; with empty fields, clearing
  // them would go unnoticed.
  b.Proof.Proof = "old proof";
  b.Proof.Scheme = "old scheme";
  Status st = SignLvl1Block(key.privateKey, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      "error hashing block: error parsing nonce: parsing \"-1\": invalid syntax (expected decimal digits 0-9 only)");
  EXPECT_EQ(b.Proof.Proof, "old proof");
  EXPECT_EQ(b.Proof.Scheme, "old scheme");
  EXPECT_EQ(b.Proof.Nonce, "-1");
}

}  // namespace
}  // namespace vantrel::crypto
