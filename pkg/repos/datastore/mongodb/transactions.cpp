#include "pkg/repos/datastore/mongodb/transactions.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "pkg/repos/datastore/mongodb/codec.hpp"
#include "pkg/repos/datastore/mongodb/list_read.hpp"
#include "pkg/utils/parallel/parallel.hpp"

namespace vantrel::mongodb {
namespace {

Result<Collection::UpdateModel> updateModelOf(const models::Transaction& txn) {
  auto doc = EncodeTransaction(txn);
  if (!doc) return Fail(doc.error());
  // _id holds the transaction id: the index every collection has, and the selector a
  // sharded collection takes for an update of one document.
  Document filter = Equal("_id", txn.Header.TxnId);
  // A record written as pending applies only to a record still pending: a sealed
  // transaction is never reopened. Under a sealing lease an earlier holder's block-id
  // update (which still says pending) can land after the next holder has marked the same
  // transactions sealed; it would otherwise hand them to the next pass a second time.
  if (!txn.Processed) bson_append_bool(filter.Raw(), "processed", -1, false);
  return Collection::UpdateModel{std::move(filter), SetAll(*doc)};
}

}  // namespace

std::shared_ptr<TransactionRepo> NewTransactionRepo(const Database& db) {
  return std::make_shared<TransactionRepo>(db.GetCollection("transactions"));
}

repos::One<models::Transaction> TransactionRepo::Get(const Context& ctx, std::string_view txnId) {
  return detail::ReadOne<models::Transaction>(collection.FindOne(ctx, Equal("_id", txnId)), DecodeTransaction,
                                              "error getting transaction");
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
  // One lookup by _id per id, on a few threads: an index lookup on every server, where one
  // find of many ids would make a store that answers $in without its index compare every
  // pending record with every id (40,000 ids took the dev store minutes).
  std::vector<std::optional<models::Transaction>> found(txnIds.size());
  std::vector<std::optional<Error>> failures(txnIds.size());
  parallel::ForBatches(txnIds.size(), std::min(kPendingLookupThreads, parallel::ThreadCount()), 64,
                       [&](size_t begin, size_t end) {
                         for (size_t i = begin; i < end; ++i) {
                           auto txn = Get(ctx, txnIds[i]);
                           if (!txn) {
                             failures[i] = txn.error();
                             return;
                           }
                           if (txn->has_value() && !(*txn)->Processed) found[i] = std::move(**txn);
                         }
                       });
  for (auto& failure : failures) {
    if (failure) return Fail(*failure);
  }
  std::vector<models::Transaction> pending;
  for (auto& txn : found) {
    if (txn) pending.push_back(std::move(*txn));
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

std::expected<void, TransactionRepo::SaveManyFailure> TransactionRepo::SaveMany(
    const Context& ctx, const std::vector<models::Transaction>& txns) {
  const auto failed = [](const Error& cause, size_t stored, bool settled) {
    return std::unexpected(SaveManyFailure{Wrap("error saving transactions", cause), stored, settled});
  };
  // A record too large for the store is refused before any is stored.
  for (size_t i = 0; i < txns.size(); ++i) {
    if (auto size = EncodedTransactionSize(txns[i]); size && *size <= std::numeric_limits<int32_t>::max()) {
      if (auto s = collection.CheckInsertSize(ctx, *size); !s) {
        return failed(Annotate("transaction " + std::to_string(i), s.error()), 0, true);
      }
    }
  }
  // The parts go in order, each an ordered insert, and the first that fails ends the
  // save: together they store a prefix of the list, as one ordered insert would.
  size_t stored = 0;
  while (stored < txns.size()) {
    std::vector<Document> part;
    int64_t bytes = 0;
    for (size_t i = stored; i < txns.size() && (part.empty() || bytes < kInsertPartBytes); ++i) {
      auto doc = EncodeTransaction(txns[i]);
      if (!doc) return failed(doc.error(), stored, true);
      bytes += doc->Raw()->len;
      part.push_back(std::move(*doc));
    }
    const size_t count = part.size();
    if (auto inserted = collection.InsertMany(ctx, std::move(part)); !inserted) {
      const auto& failure = inserted.error();
      return failed(failure.Cause, stored + static_cast<size_t>(failure.Inserted), failure.Settled);
    }
    stored += count;
  }
  return {};
}

}  // namespace vantrel::mongodb
