#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.hpp"

// The client's own view of the node's MongoDB documents: what provisioning writes and
// what verification reads. The only unit of the client that speaks to MongoDB; it reads
// documents with its own decoder, apart from the node's, so that verify is a second look.
namespace vantrel::cli {

struct ChainDocument {
  std::string PublicId;
  std::string InternalId;
  std::string Name;
  std::string PrivateKey;
  std::string PublicKey;
  int32_t Level = 1;
  std::string Url;
  std::string HashAlgo;
  std::string Scheme;
  std::string Version;
  std::string EncryptionAlgo;
  int64_t MaxPayloadSize = 0;
  std::string RepoType;
  std::string MongoUri;
  std::string RedisHost;
  int64_t RedisPort = 0;
  std::string RedisPass;
  std::string RedisUser;
  int64_t RedisDbIdx = 0;
};

struct AuthKeyDocument {
  std::string KeyId;
  std::string Key;
  bool Root = false;
  std::string Nickname;
};

struct BlockDocument {
  std::optional<uint64_t> Id;  // nothing when "_id" is not an integer
  std::string BlockId;
  std::string VtId;
  std::string PrevId;
  std::string PrevProof;
  std::string Timestamp;
  std::string Nonce;
  std::string Proof;
  std::vector<std::string> Transactions;
};

struct TransactionDocument {
  std::string TxnId;
  std::string TxnType;
  std::string VtId;
  std::string BlockId;
  std::string Tag;
  std::string Invoker;
  std::string Timestamp;
  std::string Payload;
  std::string ProofFull;
  std::string ProofStripped;
  bool Processed = false;
};

// One chain's sealing lease, as nodes in lease mode keep it in "vt_system".
struct LeaseDocument {
  std::string ChainId;
  std::string Holder;
  int64_t Term = 0;
  int64_t ExpiresAtMillis = 0;  // Unix time, by the clock of the node that wrote it
};

class MongoConnection;

// One MongoDB server, reached through a connection string. Not for concurrent use.
class MongoServer {
 public:
  // Fails with the driver's parse error for an unusable connection string. Makes no
  // network exchange; the first operation does.
  [[nodiscard]] static Result<MongoServer> Connect(const std::string& uri);
  ~MongoServer();
  MongoServer(MongoServer&&) noexcept;
  MongoServer& operator=(MongoServer&&) noexcept;

  // ---- the system database "vt_system", collection "chains" --------------------
  [[nodiscard]] Result<std::optional<ChainDocument>> FindChain(const std::string& publicId);
  [[nodiscard]] Result<bool> ChainNameTaken(const std::string& name);
  // The chains collection's unique indexes on "name" and "internalId", as the node makes them.
  [[nodiscard]] Status EnsureChainIndexes();
  // Inserts the chain document; a duplicate id, name or internal id fails.
  [[nodiscard]] Status InsertChain(const ChainDocument& chain);
  // Every chain's sealing lease (collection "sealing_leases"), in chain id order, read
  // from the primary.
  [[nodiscard]] Result<std::vector<LeaseDocument>> SealingLeases();

  // ---- a chain's database ------------------------------------------------------
  // The lookup indexes of a chain's collections (auth_keys.keyId unique,
  // transactions.header.txnId, transactions.processed, transaction_types.txnType unique).
  [[nodiscard]] Status CreateChainIndexes(const std::string& database);
  [[nodiscard]] Status InsertAuthKey(const std::string& database, const AuthKeyDocument& key);
  // Calls `visit` for every level-1 block in ascending "_id" order; stops early when it
  // returns false.
  [[nodiscard]] Status ForEachBlock(const std::string& database,
                                    const std::function<bool(const BlockDocument&)>& visit);
  [[nodiscard]] Result<std::optional<TransactionDocument>> FindTransaction(const std::string& database,
                                                                           const std::string& txnId);

 private:
  explicit MongoServer(std::unique_ptr<MongoConnection> conn);
  std::unique_ptr<MongoConnection> conn_;
};

}  // namespace vantrel::cli
