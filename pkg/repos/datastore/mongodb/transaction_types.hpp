#pragma once

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/interfaces.hpp"

namespace vantrel::mongodb {

// The chain's registered transaction types ("transaction_types"), found by
// txnType. Documents get a generated _id on insertion, which reads ignore.
// Safe for concurrent use.
class TransactionTypeRepo : public repos::TransactionTypeRepository {
 public:
  explicit TransactionTypeRepo(Collection collection) : collection(std::move(collection)) {}

  // Deletes one document of that name. "error deleting transaction type: %w"
  [[nodiscard]] Status Delete(const Context& ctx, std::string_view txnType) override;
  // "error getting transaction type: %w"
  [[nodiscard]] repos::One<models::TransactionType> Get(const Context& ctx, std::string_view txnType) override;
  // "error finding transaction types: %w", "error decoding transaction type: %w", "cursor error: %w"
  [[nodiscard]] repos::Many<models::TransactionType> GetMany(const Context& ctx,
                                                             const models::GetManyTransactionTypeOpts& opts) override;
  // "error saving transaction type: %w"
  [[nodiscard]] Status Save(const Context& ctx, const models::TransactionType& type) override;
  // Sets every field on the first document of that name. "error updating transaction type: %w"
  [[nodiscard]] Status Update(const Context& ctx, const models::TransactionType& type) override;

 private:
  Collection collection;
};

[[nodiscard]] std::shared_ptr<TransactionTypeRepo> NewTransactionTypeRepo(const Database& db);

}  // namespace vantrel::mongodb
