#pragma once

#include <string>

#include "models/records.hpp"
#include "pkg/crypto/crypto.hpp"
#include "pkg/crypto/sodium_adapter.hpp"
#include "pkg/errors/error.hpp"

// Signatures: ECDSA over secp256k1 of a 32-byte hash taken as it is, RFC 6979 nonces
// (so the same key and hash always give the same bytes), low s, DER, then standard
// Base64 with padding. Safe from several threads at once, as long as no two threads
// sign the same record.
namespace vantrel::crypto {

// The Base64 text of the DER signature over `hash`. Fails only when the signer cannot
// make a signature, with the signer's message.
[[nodiscard]] Result<std::string> SignHash(const PrivateKey& privateKey, const Hash32& hash);

// Fills tx.Proof: Full = Base64 of HashFullTransaction(tx) (44 characters), Stripped =
// the signature over HashStrippedTransaction(tx, full). The proof covers the header as it
// is now, block id included. On failure returns "error signing transaction: %s" and leaves
// tx.Proof unchanged.
[[nodiscard]] Status SignTransaction(const PrivateKey& privateKey, models::Transaction& tx);

// Fills block.Proof.Proof with the signature over HashLvl1Block(block) and
// block.Proof.Scheme with "trust"; the nonce is left as it is. On failure returns
// "error hashing block: %s" or "error signing transaction: %s" (the block signer shares
// that text) and leaves block.Proof unchanged.
[[nodiscard]] Status SignLvl1Block(const PrivateKey& privateKey, models::Lvl1Block& block);

}  // namespace vantrel::crypto
