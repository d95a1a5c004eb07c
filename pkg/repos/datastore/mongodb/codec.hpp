#pragma once

#include "models/records.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/repos/datastore/mongodb/document.hpp"

// The stored BSON form of every record: keys in the record's field order; text as
// string; integers as 32-bit when they fit, else 64-bit; Level as 32-bit; block
// numbers as 64-bit; times as date-time in milliseconds (the part below a
// millisecond dropped); nested records and maps as embedded documents; lists as
// arrays, an absent list as null.
//
// Decoding ignores keys the record does not have and leaves missing fields empty.
// Integer fields accept 32-bit and 64-bit integers and doubles without a fraction;
// null reads as the empty value of any field. A value of another kind fails with
// "error decoding key <dotted key>: cannot decode <kind> into <field kind>".
//
// All functions are pure and safe to call from any thread.
namespace vantrel::mongodb {

// Encoding fails only for values BSON cannot hold: a block number above 2^63 - 1,
// or a map key containing a NUL byte.
[[nodiscard]] Result<Document> EncodeChain(const models::Chain& chain);
[[nodiscard]] Result<Document> EncodeTransaction(const models::Transaction& txn);
[[nodiscard]] Result<Document> EncodeTransactionType(const models::TransactionType& type);
[[nodiscard]] Result<Document> EncodeAuthKey(const models::AuthKey& key);
[[nodiscard]] Result<Document> EncodeLvl1Block(const models::Lvl1Block& block);
[[nodiscard]] Result<Document> EncodeSmartContract(const models::SmartContract& contract);

// The size in bytes of EncodeTransaction(txn)'s document, found without copying the
// payload: every other field is encoded, the payload's element only counted.
[[nodiscard]] Result<int64_t> EncodedTransactionSize(const models::Transaction& txn);
// The most bytes the transaction's document can hold once it is sealed: with a block
// number of 20 digits, its 44-character hash and a signature text of 96 characters (the
// longest DER signature in Base64), in place of what it holds now where that is shorter.
[[nodiscard]] Result<int64_t> SealedTransactionSize(const models::Transaction& txn);

[[nodiscard]] Result<models::Chain> DecodeChain(DocumentView doc);
[[nodiscard]] Result<models::Transaction> DecodeTransaction(DocumentView doc);
[[nodiscard]] Result<models::TransactionType> DecodeTransactionType(DocumentView doc);
[[nodiscard]] Result<models::AuthKey> DecodeAuthKey(DocumentView doc);
[[nodiscard]] Result<models::Lvl1Block> DecodeLvl1Block(DocumentView doc);
[[nodiscard]] Result<models::SmartContract> DecodeSmartContract(DocumentView doc);

}  // namespace vantrel::mongodb
