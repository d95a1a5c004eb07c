/*
 * Signs transactions and blocks by hashing the record, signing the hash and storing the result as
 * Base64 in the record's proof. The proof is written only after the last step that can fail, which
 * keeps a record intact on error.
 */
#include "pkg/crypto/sign.hpp"

#include "pkg/crypto/hash.hpp"
#include "pkg/crypto/secp256k1_signer.hpp"

namespace vantrel::crypto {

Result<std::string> SignHash(const PrivateKey& privateKey, const Hash32& hash) {
  Result<std::vector<uint8_t>> der = secp256k1::SignDigest(privateKey.Bytes(), hash);
  if (!der) return Fail(der.error());
  return EncodeBase64(*der);
}

Status SignTransaction(const PrivateKey& privateKey, models::Transaction& tx) {
  // The full hash must come first, as it is an input of the stripped hash that gets signed.
  // Neither hash reads tx.Proof, so signing again replaces the old proof cleanly.
  const Hash32 full = HashFullTransaction(tx);
  const Hash32 stripped = HashStrippedTransaction(tx, full);
  Result<std::string> signature = SignHash(privateKey, stripped);
  if (!signature) return Fail(Annotate("error signing transaction", signature.error()));
  tx.Proof.Full = EncodeBase64(full);
  tx.Proof.Stripped = std::move(*signature);
  return {};
}

Status SignLvl1Block(const PrivateKey& privateKey, models::Lvl1Block& block) {
  // The hash covers the nonce, so Proof.Nonce must have its final value before this call; changing
  // it later invalidates the signature.
  Result<Hash32> hash = HashLvl1Block(block);
  if (!hash) return Fail(Annotate("error hashing block", hash.error()));
  Result<std::string> signature = SignHash(privateKey, *hash);
  if (!signature) return Fail(Annotate("error signing transaction", signature.error()));
  block.Proof.Proof = std::move(*signature);
  block.Proof.Scheme = "trust";
  return {};
}

}  // namespace vantrel::crypto
