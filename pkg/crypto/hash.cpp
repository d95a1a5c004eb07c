/*
 * Computes the transaction and block hashes by streaming fields into one BLAKE2b state. The order
 * of the Update calls defines each hash, so reordering them, or adding a field, changes the hash
 * and invalidates existing signatures.
 */
#include "pkg/crypto/hash.hpp"

#include "pkg/utils/number/number.hpp"

namespace vantrel::crypto {
namespace {

void feedHeader(Blake2b256& state, const models::TransactionHeader& h) {
  state.Update(h.TxnId);
  state.Update(h.TxnType);
  state.Update(h.VtId);
  state.Update(h.BlockId);
  state.Update(h.Tag);
  state.Update(h.Invoker);
  state.Update(h.Timestamp);
}

}  // namespace

Hash32 HashFullTransaction(const models::Transaction& tx) {
  Blake2b256 state;
  feedHeader(state, tx.Header);
  state.Update(tx.Payload);
  return state.Final();
}

Hash32 HashStrippedTransaction(const models::Transaction& tx, const Hash32& fullHash) {
  Blake2b256 state;
  feedHeader(state, tx.Header);
  // The payload enters only through the full hash, so a holder of that hash can recompute this one
  // without the payload.
  state.Update(fullHash);
  return state.Final();
}

Result<Hash32> HashLvl1Block(const models::Lvl1Block& block) {
  Blake2b256 state;
  // Proof.Proof and Proof.Scheme are not fed, so SignLvl1Block can fill them in without changing
  // the hash it signed.
  state.Update(block.Header.VtId);
  state.Update(block.Header.BlockId);
  state.Update(block.Header.Timestamp);
  state.Update(block.Header.PrevProof);
  state.Update(block.Header.PrevId);
  if (block.Transactions) {
    for (const std::string& text : *block.Transactions) state.Update(text);
  }
  // The nonce "258" feeds the bytes 00 00 00 00 00 00 01 02. An empty nonce feeds nothing, which
  // differs from "0" with its eight zero bytes.
  if (!block.Proof.Nonce.empty()) {
    Result<uint64_t> nonce = number::ParseUint64(block.Proof.Nonce);
    if (!nonce) return Fail(Wrap("error parsing nonce", nonce.error()));
    state.Update(number::Uint64ToBytes(*nonce));
  }
  return state.Final();
}

}  // namespace vantrel::crypto
