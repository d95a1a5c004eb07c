#include "pkg/services/webserver/api/v1/transaction.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "pkg/errors/errors.hpp"
#include "pkg/log/logger.hpp"
#include "pkg/services/webserver/lib/middleware/chain_ctx.hpp"
#include "pkg/services/webserver/steps.hpp"
#include "pkg/utils/http/http.hpp"
#include "pkg/utils/time/time.hpp"

namespace vantrel::v1 {

namespace {

constexpr std::string_view kPendingMessage = "This transaction is waiting to be included in a block";

// Whole seconds since 1970-01-01 00:00:00 UTC, the fraction dropped, in decimal digits.
std::string unixSecondsText(models::Time t) {
  return std::to_string(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// Takes the body's texts: a payload may be as large as the request.
models::Transaction newPendingTransaction(TransactionCreateV1&& body, const models::Chain& chain,
                                          const std::string& id, models::Time now) {
  models::Transaction txn;
  txn.Id = id;
  txn.Created = now;
  txn.Modified = now;
  txn.Header.Tag = std::move(body.Tag);
  txn.Header.VtId = chain.PublicId;
  txn.Header.TxnId = id;
  txn.Header.TxnType = std::move(body.TxnType);
  txn.Header.Timestamp = unixSecondsText(now);
  txn.Payload = std::move(body.ParsedPayload);
  txn.Version = "2";
  txn.Processed = false;
  return txn;
}

json::Value pendingAnswer(std::string_view txnId) {
  return json::Value(json::Object{
      {"header", json::Value(json::Object{{"txn_id", json::Value(std::string(txnId))}})},
      {"message", json::Value(std::string(kPendingMessage))},
      {"status", json::Value("pending")},
  });
}

}  // namespace

bool validTxnTypeName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxTxnTypeBytes && name.front() != '-';
}

vantrel::Status TransactionCreateV1::Validate(const models::Chain& chain) {
  if (!validTxnTypeName(TxnType)) return Fail(errors::ErrInvalidTxnType());
  ParsedPayload = std::move(Payload.Bytes);
  Payload.Bytes.clear();
  if (ParsedPayload.empty()) return Fail(errors::ErrInvalidTxnPayload());
  if (chain.MaxPayloadSize > 0 && ParsedPayload.size() > static_cast<uint64_t>(chain.MaxPayloadSize)) {
    log::Warnf("Transaction payload is larger than the maximum allowed size of %d bytes", chain.MaxPayloadSize);
    return Fail(errors::ErrInvalidTxnPayload());
  }
  if (Tag.size() > kMaxTxnTagBytes) return Fail(errors::ErrInvalidTxnTag());
  return {};
}

std::string newTransactionId() {
  if (sodium_init() < 0) webserver::Panic("newTransactionId: libsodium's random source cannot be initialised");
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

void postTransactionHandler(webserver::ResponseWriter& w, webserver::Request& r) {
  TransactionCreateV1 body;
  if (!http::DecodeHttpRequestBody(w, r, body)) return;
  const middleware::CtxInfo& info = middleware::GetChainFromCtx(r.Ctx);

  if (auto valid = body.Validate(*info.Chain); !valid) {
    log::Errorf("txn failed validation: %s", valid.error().Message());
    http::WriteBadRequestResp(w, valid.error().Message());
    return;
  }
  auto txnType = info.Repos->TransactionType->Get(r.Ctx, body.TxnType);
  if (!txnType) {
    log::Errorf("error getting transaction type: %s", txnType.error().Message());
    http::WriteInternalServerErrorResp(w);
    return;
  }
  if (!txnType->has_value()) {
    log::Errorf("invalid transaction type: %s", body.TxnType);
    http::WriteBadRequestResp(w, errors::ErrInvalidTxnType().Message());
    return;
  }

  const models::Time now = time::GetCurrentTime();
  const std::string id = newTransactionId();
  const models::Transaction txn = newPendingTransaction(std::move(body), *info.Chain, id, now);
  // Stored, it could never be sealed: each pass would have to leave it pending.
  if (!info.Repos->Transaction->CanSeal(txn)) {
    log::Warnf("Transaction would exceed the store's document limit of %d bytes once sealed",
               repos::kMaxDocumentBytes);
    http::WriteBadRequestResp(w, errors::ErrInvalidTxnPayload().Message());
    return;
  }
  if (auto saved = info.Repos->Transaction->Save(r.Ctx, txn); !saved) {
    log::Errorf("error saving transaction: %s", saved.error().Message());
    http::WriteInternalServerErrorResp(w);
    return;
  }
  http::WriteJsonResp(w, json::Value(json::Object{{"transaction_id", json::Value(id)}}));
}

void getTransactionHandler(webserver::ResponseWriter& w, webserver::Request& r) {
  const std::string_view txnId = r.PathValue("txn_id");
  if (txnId.empty()) {
    http::WriteBadRequestResp(w, "transaction id is required");
    return;
  }
  const middleware::CtxInfo& info = middleware::GetChainFromCtx(r.Ctx);

  auto txn = info.Repos->Transaction->Get(r.Ctx, txnId);
  if (!txn) {
    log::Errorf("error getting transaction: %s", txn.error().Message());
    http::WriteInternalServerErrorResp(w);
    return;
  }
  if (!txn->has_value()) {
    http::WriteNotFoundResp(w, "transaction not found");
    return;
  }
  // A block id marks a sealed transaction, whatever its processed flag says yet.
  if ((*txn)->Header.BlockId.empty()) {
    http::WriteJsonResp(w, pendingAnswer(txnId));
    return;
  }
  auto full = (*txn)->EncodeJsonFull();
  if (!full) {
    log::Errorf("error encoding transaction: %s", full.error().Message());
    http::WriteInternalServerErrorResp(w);
    return;
  }
  http::WriteResp(w, *full);
}

// Accepted and answered 200 with an empty body; bulk submission is not offered.
void postTransactionBulkHandler(webserver::ResponseWriter&, webserver::Request&) {}

void ApplyTransactionRoutes(webserver::Router& router) {
  router.Get("/transaction/{txn_id}", getTransactionHandler);
  router.Get("/v1/transaction/{txn_id}", getTransactionHandler);
  router.Post("/transaction", postTransactionHandler);
  router.Post("/v1/transaction", postTransactionHandler);
  router.Post("/transaction_bulk", postTransactionBulkHandler);
  router.Post("/v1/transaction_bulk", postTransactionBulkHandler);
}

}  // namespace vantrel::v1
