#include "pkg/repos/datastore/mongodb/transactions.hpp"

#include "pkg/repos/datastore/mongodb/codec.hpp"
#include "pkg/repos/datastore/mongodb/list_read.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace vantrel::mongodb {
namespace {

Result<Collection::UpdateModel> updateModelOf(const models::Transaction& txn) {
  auto doc = EncodeTransaction(txn);
  if (!doc) return Fail(doc.error());
  // _id holds the transaction id: the index every collection has, and the selector a
  // sharded collection takes for an update of one document.
  return Collection::UpdateModel{Equal("_id", txn.Header.TxnId), SetAll(*doc)};
}

}  // namespace

std::shared_ptr<TransactionRepo> NewTransactionRepo(const Database& db) {
  return std::make_shared<TransactionRepo>(db.GetCollection("transactions"));
}

repos::One<models::Transaction> TransactionRepo::Get(const Context& ctx, std::string_view txnId) {
  return detail::ReadOne<models::Transaction>(collection.FindOne(ctx, Equal("_id", txnId)),
                                              DecodeTransaction, "error getting transaction");
}

repos::Many<models::Transaction> TransactionRepo::GetMany(const Context& ctx,
                                                          const models::GetManyTransactionOpts& opts) {
  Document filter = opts.Processed ? Equal("processed", *opts.Processed) : Document();
  return detail::ReadList<models::Transaction>(ctx, collection, filter, detail::WindowOf(opts.Limit, opts.Page),
                                               DecodeTransaction,
                                               {"error finding transactions", "error decoding transaction"});
}

repos::Many<models::Transaction> TransactionRepo::GetPendingAmong(const Context& ctx,
                                                                  const std::vector<std::string>& txnIds) {
  std::vector<models::Transaction> pending;
  for (size_t begin = 0; begin < txnIds.size(); begin += kIdsPerPendingRead) {
    const size_t end = std::min(txnIds.size(), begin + kIdsPerPendingRead);
    Document filter = Equal("processed", false);
    bson_t in;
    bson_t ids;
    BSON_APPEND_DOCUMENT_BEGIN(filter.Raw(), "_id", &in);
    BSON_APPEND_ARRAY_BEGIN(&in, "$in", &ids);
    for (size_t i = begin; i < end; ++i) {
      const std::string key = std::to_string(i - begin);
      bson_append_utf8(&ids, key.c_str(), -1, txnIds[i].data(), static_cast<int>(txnIds[i].size()));
    }
    bson_append_array_end(&in, &ids);
    bson_append_document_end(filter.Raw(), &in);
    auto part = detail::ReadList<models::Transaction>(ctx, collection, filter, FindOptions(), DecodeTransaction,
                                                      {"error finding transactions", "error decoding transaction"});
    if (!part) return Fail(part.error());
    for (auto& txn : *part) pending.push_back(std::move(txn));
  }
  return pending;
}

bool TransactionRepo::CanSeal(const models::Transaction& txn) const {
  auto size = SealedTransactionSize(txn);
  return size && *size <= static_cast<int64_t>(repos::kMaxDocumentBytes);
}

Status TransactionRepo::Save(const Context& ctx, const models::Transaction& txn) {
  // A transaction too large for the store is refused before its document is made, which
  // would hold a large payload a second time. One BSON cannot hold is left to the encoder.
  if (auto size = EncodedTransactionSize(txn); size && *size <= std::numeric_limits<int32_t>::max()) {
    if (auto s = collection.CheckInsertSize(ctx, *size); !s) return Fail(Wrap("error saving transaction", s.error()));
  }
  auto doc = EncodeTransaction(txn);
  if (!doc) return Fail(Wrap("error saving transaction", doc.error()));
  if (auto s = collection.InsertOne(ctx, *doc); !s) return Fail(Wrap("error saving transaction", s.error()));
  return {};
}

Status TransactionRepo::Update(const Context& ctx, const models::Transaction& txn) {
  auto model = updateModelOf(txn);
  if (!model) return Fail(Wrap("error updating transaction", model.error()));
  if (auto s = collection.UpdateOne(ctx, model->Filter, model->Update); !s) {
    return Fail(Wrap("error updating transaction", s.error()));
  }
  return {};
}

Status TransactionRepo::UpdateMany(const Context& ctx, const std::vector<models::Transaction>& txns) {
  if (auto s = collection.BulkUpdateOne(ctx, txns.size(), [&txns](size_t i) { return updateModelOf(txns[i]); }); !s) {
    return Fail(Wrap("error updating transactions", s.error()));
  }
  return {};
}

}  // namespace vantrel::mongodb
