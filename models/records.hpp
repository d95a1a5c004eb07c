#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/level.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/utils/json/value.hpp"

// The stored records. Plain value types with public fields in their stored key order;
// the BSON key of each field is given beside it, the JSON key where it differs
// ("-" = never rendered as JSON).
namespace vantrel::models {

// A point in time with nanosecond resolution; stored with millisecond resolution.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Chain {
  std::string PublicId;          // _id            json "id"
  std::string InternalId;        // internalId
  std::string Name;              // name
  Time Created{};                // created
  Time Modified{};               // modified
  std::string PrivateKey;        // privateKey     json "-"
  std::string PublicKey;         // publicKey      json "-"
  models::Level Level{};         // level
  std::string Url;               // url
  std::string HashAlgo;          // hashAlgo
  std::string Scheme;            // scheme
  std::string Version;           // version
  std::string EncryptionAlgo;    // encryptionAlgo
  bool IndexingEnabled = false;  // indexingEnabled
  int64_t MaxPayloadSize = 0;    // maxPayloadSize
  std::string RepoType;          // repoType
  std::string MongoUri;          // mongoUri
  std::string RedisHost;         // redisHost
  int64_t RedisPort = 0;         // redisPort
  std::string RedisPass;         // redisPass
  std::string RedisUser;         // redisUser
  int64_t RedisDbIdx = 0;        // redisDbIdx
};

struct TransactionHeader {
  std::string Tag;        // tag          json "tag"
  std::string VtId;       // vtId         json "vt_id"
  std::string TxnId;      // txnId        json "txn_id"
  std::string Invoker;    // invoker      json "invoker"
  std::string BlockId;    // blockId      json "block_id"
  std::string TxnType;    // txnType      json "txn_type"
  std::string Timestamp;  // timestamp    json "timestamp"
};

struct TransactionProof {
  std::string Full;      // full
  std::string Stripped;  // stripped
};

struct Transaction {
  std::string Id;            // _id        json "-"
  Time Created{};            // created    json "-"
  Time Modified{};           // modified   json "-"
  TransactionHeader Header;  // header
  TransactionProof Proof;    // proof
  std::string Payload;       // payload
  std::string Version;       // version
  bool Processed = false;    // processed

  // The two canonical texts (models/transaction_encoding.cpp): header and proof, and
  // header, payload and proof. They fail only if the writer does, which no record the
  // system can hold makes it do; on failure there is no text.
  [[nodiscard]] Result<std::string> EncodeJsonStripped() const;
  [[nodiscard]] Result<std::string> EncodeJsonFull() const;
};

struct TransactionType {
  Time Created{};                                         // created            json "-"
  Time Modified{};                                        // modified           json "-"
  std::string Version;                                    // version
  std::string TxnType;                                    // txnType            json "txn_type"
  std::optional<std::vector<json::Value>> CustomIndexes;  // customIndexes      json "custom_indexes"
  std::string ContractId;                                 // contractId         json "contract_id"
  std::string ActiveSinceBlock;                           // activeSinceBlock   json "active_since_block"
};

struct PermissionApiKeys {
  bool AllowCreate = false;  // allowCreate
  bool AllowDelete = false;  // allowDelete
  bool AllowUpdate = false;  // allowUpdate
};

struct Permissions {
  PermissionApiKeys ApiKeys;  // apiKeys
};

struct PermissionsDocument {
  std::string Version;              // version
  models::Permissions Permissions;  // permissions
  bool DefaultAllow = false;        // defaultAllow
};

struct AuthKey {
  std::string Version;                              // version
  std::string KeyId;                                // keyId
  std::string Key;                                  // key
  bool Root = false;                                // root
  std::string Nickname;                             // nickname
  bool Interchain = false;                          // interchain
  std::string RegistrationTime;                     // registrationTime
  models::PermissionsDocument PermissionsDocument;  // permissionsDocument
  std::string Algorithm;                            // algorithm
};

struct Lvl1BlockHeader {
  std::string BlockId;    // blockId
  std::string VtId;       // vtId
  models::Level Level{};  // level
  std::string PrevId;     // prevId
  std::string PrevProof;  // prevProof
  std::string Timestamp;  // timestamp
};

struct Lvl1Proof {
  std::string Nonce;   // nonce
  std::string Proof;   // proof
  std::string Scheme;  // scheme
};

struct Lvl1Block {
  uint64_t Id = 0;                                       // _id           json "-"
  Time Created{};                                        // created       json "-"
  std::string Vtrn;                                      // vtrn
  Lvl1BlockHeader Header;                                // header
  Lvl1Proof Proof;                                       // proof
  std::optional<std::vector<std::string>> Transactions;  // transactions
  std::string Version;                                   // version
};

// Rendered as JSON with the field names as keys and RFC 3339 times.
struct SmartContract {
  std::string Id;                              // _id
  Time Created{};                              // created
  Time Modified{};                             // modified
  std::string Version;                         // version
  std::string Stage;                           // stage
  std::string TransactionType;                 // transactionType
  std::string ExecutablePath;                  // executablePath
  std::map<std::string, std::string> EnvVars;  // envVars
  bool Enabled = false;                        // enabled
};

// List options. Limit > 0 caps the result; Page counts from 1 and, with Limit > 0,
// skips (Page - 1) * Limit records.
struct ListWindow {
  int64_t Limit = 0;
  int64_t Page = 0;
};

struct GetManyTransactionOpts {
  std::optional<bool> Processed;
  int64_t Limit = 0;
  int64_t Page = 0;
};
struct GetManyTransactionTypeOpts : ListWindow {};
struct GetManySmartContractOpts : ListWindow {};
struct GetManyAuthKeyOpts : ListWindow {};
struct GetManyLvl1BlockOpts : ListWindow {};
struct GetManyLvl2BlockOpts : ListWindow {};
struct GetManyLvl3BlockOpts : ListWindow {};
struct GetManyLvl4BlockOpts : ListWindow {};
struct GetManyLvl5BlockOpts : ListWindow {};

// The number of records to skip for a window: (Page - 1) * Limit when both are > 0.
[[nodiscard]] inline int64_t SkipOf(int64_t limit, int64_t page) {
  return (limit > 0 && page > 0) ? (page - 1) * limit : 0;
}

}  // namespace vantrel::models
