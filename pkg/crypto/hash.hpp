#pragma once

#include "models/records.hpp"
#include "pkg/crypto/sodium_adapter.hpp"
#include "pkg/errors/error.hpp"

// The hashes that make transactions and blocks verifiable: BLAKE2b-256 over the fields'
// raw bytes, joined with nothing between them (so moving bytes across a field boundary
// leaves a hash unchanged). Each field is fed to the hash directly; no joined copy is made.
// Pure functions; safe from any thread for records nobody modifies.
namespace vantrel::crypto {

// BLAKE2b-256 of TxnId, TxnType, VtId, BlockId, Tag, Invoker, Timestamp and Payload, in
// this order. Cannot fail.
[[nodiscard]] Hash32 HashFullTransaction(const models::Transaction& tx);

// BLAKE2b-256 of TxnId, TxnType, VtId, BlockId, Tag, Invoker and Timestamp, then the 32
// raw bytes of `fullHash`. Cannot fail.
[[nodiscard]] Hash32 HashStrippedTransaction(const models::Transaction& tx, const Hash32& fullHash);

// BLAKE2b-256 of the header's VtId, BlockId, Timestamp, PrevProof and PrevId, then each
// text of Transactions in order, then, only when Proof.Nonce is not empty, the nonce as 8
// big-endian bytes. Fails with "error parsing nonce: %w" (wrapping the parser's error)
// when the nonce is not an unsigned decimal number of at most 64 bits.
[[nodiscard]] Result<Hash32> HashLvl1Block(const models::Lvl1Block& block);

}  // namespace vantrel::crypto
