#pragma once

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/interfaces.hpp"

namespace vantrel::mongodb {

// The chain's transactions ("transactions"), found by header.txnId. Safe for concurrent use.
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
  // Sets every stored key of the record on the document whose header.txnId
  // matches; no upsert. "error updating transaction: %w"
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
