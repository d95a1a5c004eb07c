/*
 * Stores, reads, changes and deletes a chain's transaction types, selecting single records by
 * their txnType field. Writes encode the model to BSON before calling the collection, while reads
 * hand the collection's results and a decoder to shared helpers. Failures are wrapped with a text
 * naming the operation.
 */
#include "pkg/repos/datastore/mongodb/transaction_types.hpp"

#include "pkg/repos/datastore/mongodb/codec.hpp"
#include "pkg/repos/datastore/mongodb/list_read.hpp"

namespace vantrel::mongodb {

std::shared_ptr<TransactionTypeRepo> NewTransactionTypeRepo(const Database& db) {
  return std::make_shared<TransactionTypeRepo>(db.GetCollection("transaction_types"));
}

Status TransactionTypeRepo::Delete(const Context& ctx, std::string_view txnType) {
  if (auto s = collection.DeleteOne(ctx, Equal("txnType", txnType)); !s) {
    return Fail(Wrap("error deleting transaction type", s.error()));
  }
  return {};
}

repos::One<models::TransactionType> TransactionTypeRepo::Get(const Context& ctx, std::string_view txnType) {
  return detail::ReadOne<models::TransactionType>(collection.FindOne(ctx, Equal("txnType", txnType)),
                                                  DecodeTransactionType, "error getting transaction type");
}

repos::Many<models::TransactionType> TransactionTypeRepo::GetMany(const Context& ctx,
                                                                  const models::GetManyTransactionTypeOpts& opts) {
  // The empty filter selects all types; the limit and page only choose the window returned.
  return detail::ReadList<models::TransactionType>(
      ctx, collection, Document(), detail::WindowOf(opts.Limit, opts.Page), DecodeTransactionType,
      {"error finding transaction types", "error decoding transaction type"});
}

Status TransactionTypeRepo::Save(const Context& ctx, const models::TransactionType& type) {
  auto doc = EncodeTransactionType(type);
  // A type that cannot be encoded fails here, before anything is sent to the server.
  if (!doc) return Fail(Wrap("error saving transaction type", doc.error()));
  if (auto s = collection.InsertOne(ctx, *doc); !s) return Fail(Wrap("error saving transaction type", s.error()));
  return {};
}

Status TransactionTypeRepo::Update(const Context& ctx, const models::TransactionType& type) {
  auto doc = EncodeTransactionType(type);
  if (!doc) return Fail(Wrap("error updating transaction type", doc.error()));
  // The name in the given record is also the selector, so this cannot rename a type: a record with
  // a new name looks for a document already bearing that name.
  if (auto s = collection.UpdateOne(ctx, Equal("txnType", type.TxnType), SetAll(*doc)); !s) {
    return Fail(Wrap("error updating transaction type", s.error()));
  }
  return {};
}

}  // namespace vantrel::mongodb
