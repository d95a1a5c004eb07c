#pragma once

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/interfaces.hpp"

namespace vantrel::mongodb {

// The chain's transactions ("transactions"), found by their _id, which holds the
// transaction id. Safe for concurrent use.
class TransactionRepo : public repos::TransactionRepository {
 public:
  explicit TransactionRepo(Collection collection) : collection(std::move(collection)) {}

  // "error getting transaction: %w"
  [[nodiscard]] repos::One<models::Transaction> Get(const Context& ctx, std::string_view txnId) override;
  // Filters on processed when opts.Processed is given.
  // "error finding transactions: %w", "error decoding transaction: %w", "cursor error: %w"
  [[nodiscard]] repos::Many<models::Transaction> GetMany(const Context& ctx,
                                                         const models::GetManyTransactionOpts& opts) override;
  // "error saving transaction: %w" (a stored _id fails with the server's duplicate-key error)
  [[nodiscard]] Status Save(const Context& ctx, const models::Transaction& txn) override;
  // The pending ones among the transactions with these ids, in the ids' order, each
  // looked up by _id on up to kPendingLookupThreads threads. "error getting transaction: %w"
  [[nodiscard]] repos::Many<models::Transaction> GetPendingAmong(const Context& ctx,
                                                                 const std::vector<std::string>& txnIds) override;
  static constexpr size_t kPendingLookupThreads = 8;
  // Whether SealedTransactionSize stays within the store's document limit.
  [[nodiscard]] bool CanSeal(const models::Transaction& txn) const override;
  // Sets every stored key of the record on the document whose _id is the transaction
  // id; no upsert. "error updating transaction: %w"
  [[nodiscard]] Status Update(const Context& ctx, const models::Transaction& txn) override;
  // One ordered bulk write of those updates, in list order. An empty list is refused.
  // "error updating transactions: %w"
  [[nodiscard]] Status UpdateMany(const Context& ctx, const std::vector<models::Transaction>& txns) override;
  // Ordered inserts of the records in list order (Collection::InsertMany), each of the
  // records encoded to about kInsertPartBytes, so that a large list is held encoded only a
  // part at a time; a record too large for the store is refused before anything is sent.
  // "error saving transactions: %w"
  [[nodiscard]] std::expected<void, SaveManyFailure> SaveMany(const Context& ctx,
                                                              const std::vector<models::Transaction>& txns) override;
  static constexpr int64_t kInsertPartBytes = 8 * 1024 * 1024;

 private:
  Collection collection;
};

[[nodiscard]] std::shared_ptr<TransactionRepo> NewTransactionRepo(const Database& db);

}  // namespace vantrel::mongodb
