#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.hpp"
#include "pkg/context/context.hpp"
#include "pkg/errors/error.hpp"

// The abstract stores of one chain and the bundle that carries them. Every
// operation takes the caller's context first. A single-record read returns the
// record or std::nullopt (no match is never an error); a list read that matches
// nothing returns an empty vector, which JSON answers render as null.
// Implementations must be safe for concurrent use by many threads.
namespace vantrel::repos {

template <class T>
using One = Result<std::optional<T>>;
template <class T>
using Many = Result<std::vector<T>>;

// Kinds of store failure that callers act on: a store's error Is() the kind that applies.
// A record with the same unique key is stored already.
inline const Error& ErrDuplicateKey() {
  static const Error kind("duplicate key");
  return kind;
}
// The store was not reached, or its primary changed or was shutting down (network errors,
// elections, rolling restarts): the same operation may succeed when it is tried again.
inline const Error& ErrTransient() {
  static const Error kind("transient store failure");
  return kind;
}

// The largest document the store keeps.
inline constexpr size_t kMaxDocumentBytes = 16 * 1024 * 1024;

class AuthRepository {
 public:
  virtual ~AuthRepository() = default;
  [[nodiscard]] virtual One<models::AuthKey> Get(const Context& ctx, std::string_view keyId) = 0;
  [[nodiscard]] virtual Many<models::AuthKey> GetMany(const Context& ctx, const models::GetManyAuthKeyOpts& opts) = 0;
  [[nodiscard]] virtual Status Save(const Context& ctx, const models::AuthKey& key) = 0;
  [[nodiscard]] virtual Status Update(const Context& ctx, const models::AuthKey& key) = 0;
};

class TransactionRepository {
 public:
  virtual ~TransactionRepository() = default;
  [[nodiscard]] virtual One<models::Transaction> Get(const Context& ctx, std::string_view txnId) = 0;
  [[nodiscard]] virtual Many<models::Transaction> GetMany(const Context& ctx,
                                                          const models::GetManyTransactionOpts& opts) = 0;
  // The pending ones among the transactions with these ids, in no particular order.
  [[nodiscard]] virtual Many<models::Transaction> GetPendingAmong(const Context& ctx,
                                                                  const std::vector<std::string>& txnIds) = 0;
  // Whether the transaction's record still fits the store's document limit once it is
  // sealed (block id and proofs written): one that does not could be stored pending but
  // never sealed, so it is refused before it is stored and skipped by a pass.
  [[nodiscard]] virtual bool CanSeal(const models::Transaction& txn) const = 0;
  [[nodiscard]] virtual Status Save(const Context& ctx, const models::Transaction& txn) = 0;
  // Writes the whole record over the stored one of the same id. A record that says pending
  // (Processed false) changes only a stored record that is still pending: a sealed
  // transaction is never reopened. No stored record to change is not a failure.
  [[nodiscard]] virtual Status Update(const Context& ctx, const models::Transaction& txn) = 0;
  // Update for each, in one ordered bulk write: the updates before a failing one stay
  // applied, none after.
  [[nodiscard]] virtual Status UpdateMany(const Context& ctx, const std::vector<models::Transaction>& txns) = 0;

  // Why saving many transactions failed, how many of them, from the first, are known to
  // be stored, and whether the others are known not to be (a write whose answer was lost
  // may still be stored, or be stored later).
  struct SaveManyFailure {
    Error Cause;
    size_t Stored = 0;
    bool Settled = true;
  };
  // Stores the records in list order, stopping at the first that fails: those before it
  // stay stored, none after it is. This default saves them one at a time; a store that can
  // insert many records in one ordered write overrides it. A failed save may have stored
  // its record, so this default's failures are never settled.
  [[nodiscard]] virtual std::expected<void, SaveManyFailure> SaveMany(const Context& ctx,
                                                                      const std::vector<models::Transaction>& txns) {
    for (size_t i = 0; i < txns.size(); ++i) {
      if (auto s = Save(ctx, txns[i]); !s) return std::unexpected(SaveManyFailure{s.error(), i, false});
    }
    return {};
  }
};

class TransactionTypeRepository {
 public:
  virtual ~TransactionTypeRepository() = default;
  [[nodiscard]] virtual Status Delete(const Context& ctx, std::string_view txnType) = 0;
  [[nodiscard]] virtual One<models::TransactionType> Get(const Context& ctx, std::string_view txnType) = 0;
  [[nodiscard]] virtual Many<models::TransactionType> GetMany(const Context& ctx,
                                                              const models::GetManyTransactionTypeOpts& opts) = 0;
  [[nodiscard]] virtual Status Save(const Context& ctx, const models::TransactionType& type) = 0;
  [[nodiscard]] virtual Status Update(const Context& ctx, const models::TransactionType& type) = 0;
};

class SmartContractRepository {
 public:
  virtual ~SmartContractRepository() = default;
  [[nodiscard]] virtual Status Delete(const Context& ctx, std::string_view id) = 0;
  [[nodiscard]] virtual One<models::SmartContract> Get(const Context& ctx, std::string_view id) = 0;
  [[nodiscard]] virtual Many<models::SmartContract> GetMany(const Context& ctx,
                                                            const models::GetManySmartContractOpts& opts) = 0;
  [[nodiscard]] virtual Status Save(const Context& ctx, const models::SmartContract& contract) = 0;
  [[nodiscard]] virtual Status Update(const Context& ctx, const models::SmartContract& contract) = 0;
};

class BlockRepository {
 public:
  virtual ~BlockRepository() = default;
  [[nodiscard]] virtual One<models::Lvl1Block> GetLastLvl1(const Context& ctx) = 0;
  // The last block's id, header and proof, without its transaction texts (up to 16 MiB):
  // what a new block needs to link to it.
  [[nodiscard]] virtual One<models::Lvl1Block> GetLastLvl1Head(const Context& ctx) = 0;
  [[nodiscard]] virtual One<models::Lvl1Block> GetLvl1(const Context& ctx, std::string_view blockId) = 0;
  [[nodiscard]] virtual Many<models::Lvl1Block> GetLvl1Many(const Context& ctx,
                                                            const models::GetManyLvl1BlockOpts& opts) = 0;
  [[nodiscard]] virtual One<models::Lvl1Block> GetLvl2(const Context& ctx, std::string_view blockId) = 0;
  [[nodiscard]] virtual Many<models::Lvl1Block> GetLvl2Many(const Context& ctx,
                                                            const models::GetManyLvl2BlockOpts& opts) = 0;
  [[nodiscard]] virtual One<models::Lvl1Block> GetLvl3(const Context& ctx, std::string_view blockId) = 0;
  [[nodiscard]] virtual Many<models::Lvl1Block> GetLvl3Many(const Context& ctx,
                                                            const models::GetManyLvl3BlockOpts& opts) = 0;
  [[nodiscard]] virtual One<models::Lvl1Block> GetLvl4(const Context& ctx, std::string_view blockId) = 0;
  [[nodiscard]] virtual Many<models::Lvl1Block> GetLvl4Many(const Context& ctx,
                                                            const models::GetManyLvl4BlockOpts& opts) = 0;
  [[nodiscard]] virtual One<models::Lvl1Block> GetLvl5(const Context& ctx, std::string_view blockId) = 0;
  [[nodiscard]] virtual Many<models::Lvl1Block> GetLvl5Many(const Context& ctx,
                                                            const models::GetManyLvl5BlockOpts& opts) = 0;
  [[nodiscard]] virtual Status SaveLvl1(const Context& ctx, const models::Lvl1Block& block) = 0;
  // Makes the store refuse, as a duplicate key, a second level-1 block that links to the
  // same block as one already stored, so that two writers that each read the same last
  // block cannot both store a block after it. A store that cannot say so leaves it to its
  // writers.
  [[nodiscard]] virtual Status EnsureOneBlockPerLink(const Context&) { return {}; }
  [[nodiscard]] virtual Status SaveLvl2(const Context& ctx, const models::Lvl1Block& block) = 0;
  [[nodiscard]] virtual Status SaveLvl3(const Context& ctx, const models::Lvl1Block& block) = 0;
  [[nodiscard]] virtual Status SaveLvl4(const Context& ctx, const models::Lvl1Block& block) = 0;
  [[nodiscard]] virtual Status SaveLvl5(const Context& ctx, const models::Lvl1Block& block) = 0;
  [[nodiscard]] virtual Status UpdateLvl1(const Context& ctx, const models::Lvl1Block& block) = 0;
  [[nodiscard]] virtual Status UpdateLvl2(const Context& ctx, const models::Lvl1Block& block) = 0;
  [[nodiscard]] virtual Status UpdateLvl3(const Context& ctx, const models::Lvl1Block& block) = 0;
  [[nodiscard]] virtual Status UpdateLvl4(const Context& ctx, const models::Lvl1Block& block) = 0;
  [[nodiscard]] virtual Status UpdateLvl5(const Context& ctx, const models::Lvl1Block& block) = 0;
};

// Stores this system declares but does not have.
class BroadcastRepository {
 public:
  virtual ~BroadcastRepository() = default;
};
class SmartContractHeapRepository {
 public:
  virtual ~SmartContractHeapRepository() = default;
};
class SystemRepository {
 public:
  virtual ~SystemRepository() = default;
};

// One chain's Redis connection (pkg/repos/cache/redis implements it).
class ChainCache {
 public:
  virtual ~ChainCache() = default;
  [[nodiscard]] virtual const std::string& ChainId() const = 0;
};

// The bundle of one chain's stores: the one way to a chain's data. Shared by the
// chain's processor and every request for the chain; lives until the process ends.
struct Repository {
  std::shared_ptr<AuthRepository> Auth;
  std::shared_ptr<TransactionRepository> Transaction;
  std::shared_ptr<TransactionTypeRepository> TransactionType;
  std::shared_ptr<BlockRepository> Block;
  std::shared_ptr<BroadcastRepository> Broadcast;                  // always empty
  std::shared_ptr<SmartContractRepository> SmartContract;          // always empty
  std::shared_ptr<SmartContractHeapRepository> SmartContractHeap;  // always empty
  std::shared_ptr<SystemRepository> System;                        // always empty
  std::shared_ptr<ChainCache> Cache;
};

// One chain's sealing lease, as the system store keeps it: the node that may seal the
// chain, the term (one more at every change of holder) and the moment the lease ends, on
// the clock of the node that wrote it.
struct SealingLease {
  std::string ChainId;
  std::string Holder;
  int64_t Term = 0;
  std::chrono::system_clock::time_point ExpiresAt;  // kept to the millisecond
};

// What a conditional lease write requires of the stored lease: this term, and where set,
// this holder and an expiry before this moment.
struct SealingLeaseCondition {
  int64_t Term = 0;
  std::optional<std::string> Holder;
  std::optional<std::chrono::system_clock::time_point> ExpiredBefore;
};

// The sealing leases of the system store. Every read goes to the primary and every write
// waits for a majority of the replica set, whatever the connection string says: a lease
// acknowledged by one member only could be rolled back and handed out twice.
class SealingLeaseRepository {
 public:
  virtual ~SealingLeaseRepository() = default;
  [[nodiscard]] virtual One<SealingLease> Get(const Context& ctx, std::string_view chainId) = 0;
  // Every chain's lease, in chain id order.
  [[nodiscard]] virtual Many<SealingLease> GetAll(const Context& ctx) = 0;
  // Stores `lease` as the chain's first. False when the chain has a lease already.
  [[nodiscard]] virtual Result<bool> Create(const Context& ctx, const SealingLease& lease) = 0;
  // Replaces the chain's lease with `next` in one single-document write, only while the
  // stored lease meets `condition`. False when it did not (nothing was written).
  [[nodiscard]] virtual Result<bool> Replace(const Context& ctx, const SealingLeaseCondition& condition,
                                             const SealingLease& next) = 0;
};

// The system store's chain lookup, as the request pipeline sees it.
class ChainDirectory {
 public:
  virtual ~ChainDirectory() = default;
  // Reads the chain document fresh on every call; std::nullopt when none has the id.
  [[nodiscard]] virtual One<models::Chain> GetChain(const Context& ctx, std::string_view publicId) = 0;
};

}  // namespace vantrel::repos
