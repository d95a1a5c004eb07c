/*
 * Lists, reads, registers and deletes the transaction types that submissions are checked against.
 * Reading and deleting share requireNamedType, which resolves the name in the path and sends any
 * refusal itself, so its callers simply stop on an empty result. Registration decodes, validates,
 * looks the name up and then saves. The lookup catches the usual duplicate, and the store's
 * duplicate-key error leads to the same answer when two registrations race.
 */
#include "pkg/services/webserver/api/v1/transaction_type.hpp"

#include <optional>
#include <string>
#include <vector>

#include "models/block_clock.hpp"
#include "models/record_json.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/log/logger.hpp"
#include "pkg/services/webserver/api/v1/transaction.hpp"
#include "pkg/services/webserver/lib/middleware/chain_ctx.hpp"
#include "pkg/utils/http/http.hpp"
#include "pkg/utils/time/time.hpp"

namespace vantrel::v1 {

namespace {

constexpr std::string_view kTypeExists = "transaction type already exists";

models::TransactionType newTransactionType(const TransactionTypeCreateV1& body) {
  models::TransactionType type;
  const models::Time now = time::GetCurrentTime();
  // One clock reading serves both fields, so a new type has equal creation and modification times.
  type.Created = now;
  type.Modified = now;
  type.Version = "2";
  type.TxnType = body.TxnType;
  type.CustomIndexes = std::vector<json::Value>{};  // stored as [], never as null
  // The block number comes from the wall clock, not from the replaceable one.
  type.ActiveSinceBlock = std::to_string(models::CurrentBlockId());
  return type;
}

// {"transaction_types":[…]}, or null for no types.
struct TransactionTypeList {
  // Borrowed, not copied: the vector must outlive the serialisation, as the local result in
  // listTransactionTypeHandler does.
  const std::vector<models::TransactionType>& types;
};

vantrel::Status WriteJson(json::Writer& writer, const TransactionTypeList& list) {
  writer.BeginObject();
  writer.Key("transaction_types");
  if (list.types.empty()) {
    writer.Null();
  } else {
    writer.BeginArray();
    for (const auto& type : list.types) {
      // Stopping here leaves the array and the object open in the writer, so after a failure the
      // caller must discard the text written so far.
      if (auto written = models::WriteJson(writer, type); !written) return written;
    }
    writer.EndArray();
  }
  writer.EndObject();
  return {};
}

}  // namespace

vantrel::Status TransactionTypeCreateV1::Validate() const {
  // Shares its rule with transaction submissions, so a name accepted here is not refused for its
  // form when a transaction uses it. Changing the rule for one side alone would allow types that
  // no submission can name.
  if (!validTxnTypeName(TxnType)) return Fail(errors::ErrInvalidTxnType());
  return {};
}

// The store's duplicate key (server code 11000 on the write or its write error).
bool isDuplicateKeyError(const Error& err) { return err.Is(repos::ErrDuplicateKey()); }

void listTransactionTypeHandler(webserver::ResponseWriter& w, webserver::Request& r) {
  const middleware::CtxInfo& info = middleware::GetChainFromCtx(r.Ctx);
  models::GetManyTransactionTypeOpts opts;
  // One page of at most 10000 records is requested, and the client has no say in the limit or the
  // page.
  opts.Limit = kMaxListedRecords;
  opts.Page = 0;
  auto types = info.Repos->TransactionType->GetMany(r.Ctx, opts);
  if (!types) {
    log::Errorf("error getting transaction types: %s", types.error().Message());
    http::WriteInternalServerErrorResp(w);
    return;
  }
  http::WriteJsonResp(w, TransactionTypeList{*types});
}

namespace {

// The type named by the path. Answers 400, 500 or 404 itself, and returns nothing, when
// there is no such type to go on with.
std::optional<models::TransactionType> requireNamedType(webserver::ResponseWriter& w, webserver::Request& r) {
  const std::string_view name = r.PathValue("txn_type");
  if (name.empty()) {
    http::WriteBadRequestResp(w, "transaction type is required");
    return std::nullopt;
  }
  const middleware::CtxInfo& info = middleware::GetChainFromCtx(r.Ctx);
  auto type = info.Repos->TransactionType->Get(r.Ctx, name);
  if (!type) {
    log::Errorf("error getting transaction type: %s", type.error().Message());
    http::WriteInternalServerErrorResp(w);
    return std::nullopt;
  }
  if (!type->has_value()) {
    http::WriteNotFoundResp(w, "transaction type not found");
    return std::nullopt;
  }
  // The first dereference opens the Result and the second the optional. Both were checked above,
  // and the record is moved out because the local holding it ends here.
  return std::move(**type);
}

}  // namespace

void getTransactionTypeHandler(webserver::ResponseWriter& w, webserver::Request& r) {
  // On an empty result the answer has already been sent, so there is nothing left to do.
  if (auto type = requireNamedType(w, r)) http::WriteJsonResp(w, *type);
}

void postTransactionTypeHandler(webserver::ResponseWriter& w, webserver::Request& r) {
  TransactionTypeCreateV1 body;
  if (!http::DecodeHttpRequestBody(w, r, body)) return;
  const middleware::CtxInfo& info = middleware::GetChainFromCtx(r.Ctx);

  // The name is checked before the store is touched, so a malformed one costs no lookup.
  if (auto valid = body.Validate(); !valid) {
    http::WriteBadRequestResp(w, valid.error().Message());
    return;
  }
  // A failed lookup counts as no record: the save below then decides the answer.
  if (auto existing = info.Repos->TransactionType->Get(r.Ctx, body.TxnType); existing && existing->has_value()) {
    http::WriteBadRequestResp(w, kTypeExists);
    return;
  }

  const models::TransactionType type = newTransactionType(body);
  if (auto saved = info.Repos->TransactionType->Save(r.Ctx, type); !saved) {
    // A concurrent registration of the same name won the unique index: answer as the
    // existence check would have.
    if (isDuplicateKeyError(saved.error())) {
      // Losing the race is treated as the client's duplicate and not as a server failure, so it is
      // answered with 400 and, unlike other save errors, not logged.
      http::WriteBadRequestResp(w, kTypeExists);
      return;
    }
    log::Errorf("error saving transaction type: %s", saved.error().Message());
    http::WriteInternalServerErrorResp(w);
    return;
  }
  http::WriteJsonResp(w, json::Value(json::Object{{"success", json::Value(true)}}));
}

void deleteTransactionTypeHandler(webserver::ResponseWriter& w, webserver::Request& r) {
  // Only the existence of the type matters here, and the record itself is dropped. This check is
  // what answers 404 for an unknown name, since the result of Delete below is examined for failure
  // alone.
  if (!requireNamedType(w, r)) return;
  const middleware::CtxInfo& info = middleware::GetChainFromCtx(r.Ctx);
  // Known not to be empty at this point, because requireNamedType has already refused an empty
  // name.
  const std::string_view name = r.PathValue("txn_type");
  if (auto deleted = info.Repos->TransactionType->Delete(r.Ctx, name); !deleted) {
    log::Errorf("error deleting transaction type: %s", deleted.error().Message());
    http::WriteInternalServerErrorResp(w);
    return;
  }
  http::WriteJsonResp(w, json::Value(json::Object{{"status", json::Value("success")}}));
}

// The plural path serves the list and the singular one a single type. The {txn_type} placeholder
// must keep the name that requireNamedType and the delete handler pass to PathValue.
void ApplyTransactionTypeRoutes(webserver::Router& router) {
  router.Get("/transaction-types", listTransactionTypeHandler);
  router.Get("/v1/transaction-types", listTransactionTypeHandler);
  router.Get("/transaction-type/{txn_type}", getTransactionTypeHandler);
  router.Get("/v1/transaction-type/{txn_type}", getTransactionTypeHandler);
  router.Post("/transaction-type", postTransactionTypeHandler);
  router.Post("/v1/transaction-type", postTransactionTypeHandler);
  router.Delete("/transaction-type/{txn_type}", deleteTransactionTypeHandler);
  router.Delete("/v1/transaction-type/{txn_type}", deleteTransactionTypeHandler);
}

}  // namespace vantrel::v1
