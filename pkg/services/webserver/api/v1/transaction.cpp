/*
 * Turns submitted JSON into pending transactions, stores them and reads them back. Single and bulk
 * submissions pass through the same stages in the same order: decode, Validate, type lookup,
 * newPendingTransaction, CanSeal, and only then the store. Validate has to run before
 * newPendingTransaction because it fills the ParsedPayload that becomes the stored payload. The
 * bulk path takes its whole list through these stages before one SaveMany, so a refused entry
 * leaves nothing behind. Reading back tells sealed from pending by the block id alone.
 */
#include "pkg/services/webserver/api/v1/transaction.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
  // floor rounds towards the past on both sides of 1970: 1.9 seconds gives "1" and -0.5 seconds
  // gives "-1", where a duration_cast would give "0".
  return std::to_string(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// Takes the body's texts: a payload may be as large as the request.
models::Transaction newPendingTransaction(TransactionCreateV1&& body, const models::Chain& chain, const std::string& id,
                                          models::Time now) {
  // The body is used up here: its type name, tag and parsed payload are moved out, so a caller
  // must finish checking and logging them first. Header.BlockId is not set, and that is what
  // getTransactionHandler later reports as pending.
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

// 400 {"error": message, "index": index}: the first refused entry of a bulk submission.
void refuseBulkEntry(webserver::ResponseWriter& w, std::string_view message, std::size_t index) {
  // The index counts from zero, so a fault in the third entry is reported as 2.
  http::WriteErrorJsonResp(w, 400,
                           json::Value(json::Object{{"error", json::Value(std::string(message))},
                                                    {"index", json::Value(static_cast<double>(index))}}));
}

// The ids of the transactions [from, to), as a JSON array.
json::Value idsOf(const std::vector<models::Transaction>& txns, std::size_t from, std::size_t to) {
  json::Array ids;
  // A `to` past the end is cut back, and a `from` at or beyond it gives an empty array. With 5
  // transactions, the range [3, 9) yields the ids at places 3 and 4.
  to = std::min(to, txns.size());
  for (std::size_t i = from; i < to; ++i) ids.emplace_back(txns[i].Id);
  return json::Value(std::move(ids));
}

// Whether each type name is registered, asking the store once per name.
class TypeRegistrations {
 public:
  // Keeps a reference, so the repository must outlive this object. The answers live as long as the
  // object, which is one bulk request: a type registered or deleted after its first lookup does
  // not change the verdict for later entries of that request.
  explicit TypeRegistrations(repos::TransactionTypeRepository& types) : types_(types) {}
  [[nodiscard]] Result<bool> IsRegistered(const Context& ctx, const std::string& name) {
    // Both answers are remembered, so a name found to be unregistered is not asked for again
    // either.
    if (auto known = answers_.find(name); known != answers_.end()) return known->second;
    auto found = types_.Get(ctx, name);
    // A failed lookup is not remembered, since it says nothing about whether the type exists.
    if (!found) return Fail(found.error());
    return answers_.emplace(name, found->has_value()).first->second;
  }

 private:
  repos::TransactionTypeRepository& types_;
  std::unordered_map<std::string, bool> answers_;
};

// The pending transactions of a bulk submission's entries, each entry decoded and checked
// as POST /transaction checks its body, all with the time `now`; std::nullopt once the
// first refused entry (or the body itself) is answered. The request body is held only
// while the entries are decoded.
std::optional<std::vector<models::Transaction>> acceptedBulkEntries(webserver::ResponseWriter& w,
                                                                    const webserver::Request& r,
                                                                    const middleware::CtxInfo& info, models::Time now) {
  // The raw entries are decoded from this text later in the loop, so the string has to stay alive
  // and unchanged until the last of them is done.
  const std::string body = http::detail::readBody(r);
  TransactionBulkCreateV1 bulk;
  if (!http::detail::acceptDecodedBody(w, body, http::DecodeFirstJsonValue(body, bulk))) return std::nullopt;
  const std::vector<http::RawJsonValue>& items = bulk.Transactions.Items;
  if (items.empty()) {
    log::Errorf("txn bulk refused: no transactions");
    http::WriteBadRequestResp(w, "no transactions: send {\"transactions\": [...]} with at least one");
    return std::nullopt;
  }
  if (items.size() > kMaxBulkTransactions) {
    log::Errorf("txn bulk refused: %d transactions, more than %d", items.size(), kMaxBulkTransactions);
    // The index given is the limit itself, which is the zero-based place of the first entry too
    // many: with 10000 allowed, places 0 to 9999 fit and 10000 does not.
    refuseBulkEntry(w, fmt::format("too many transactions: at most {} in one request", kMaxBulkTransactions),
                    kMaxBulkTransactions);
    return std::nullopt;
  }
  TypeRegistrations registrations(*info.Repos->TransactionType);
  std::vector<models::Transaction> txns;
  txns.reserve(items.size());
  // Each entry passes all its checks before the next one is decoded, so the lowest place decides
  // the answer. If entry 2 names an unknown type and entry 5 cannot be decoded, the client is told
  // about 2.
  for (std::size_t i = 0; i < items.size(); ++i) {
    TransactionCreateV1 entry;
    if (auto decoded = http::detail::Assign(items[i], entry, ""); !decoded) {
      // The decoder's detail goes to the log, while the client gets the general message and the
      // index.
      log::Warnf("error decoding JSON request body: transactions[%d]: %s", i, decoded.error().Message());
      refuseBulkEntry(w, errors::ErrInvalidRequestJson().Message(), i);
      return std::nullopt;
    }
    if (auto valid = entry.Validate(*info.Chain); !valid) {
      log::Errorf("txn failed validation: transactions[%d]: %s", i, valid.error().Message());
      refuseBulkEntry(w, valid.error().Message(), i);
      return std::nullopt;
    }
    auto registered = registrations.IsRegistered(r.Ctx, entry.TxnType);
    if (!registered) {
      log::Errorf("error getting transaction type: %s", registered.error().Message());
      // A store that cannot answer is not the entry's fault, so this is a 500 without an index,
      // unlike the refusals around it.
      http::WriteInternalServerErrorResp(w);
      return std::nullopt;
    }
    if (!*registered) {
      log::Errorf("invalid transaction type: transactions[%d]: %s", i, entry.TxnType);
      refuseBulkEntry(w, errors::ErrInvalidTxnType().Message(), i);
      return std::nullopt;
    }
    // This moves the entry's texts away, which is why the type lookup and its log line come
    // earlier. Each entry gets an id of its own, but all share the one `now`.
    models::Transaction txn = newPendingTransaction(std::move(entry), *info.Chain, newTransactionId(), now);
    // Stored, it could never be sealed: each pass would have to leave it pending.
    if (!info.Repos->Transaction->CanSeal(txn)) {
      log::Warnf("Transaction would exceed the store's document limit of %d bytes once sealed",
                 repos::kMaxDocumentBytes);
      log::Errorf("txn failed validation: transactions[%d]: %s", i, errors::ErrInvalidTxnPayload().Message());
      refuseBulkEntry(w, errors::ErrInvalidTxnPayload().Message(), i);
      return std::nullopt;
    }
    txns.push_back(std::move(txn));
  }
  return txns;
}

}  // namespace

// The emptiness test has to come first, because front() on an empty view is undefined. Length is
// counted in bytes, not characters: 64 two-byte UTF-8 letters fill the limit of 128 exactly.
bool validTxnTypeName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxTxnTypeBytes && name.front() != '-';
}

// Meant to run once per object. A second call would move the emptied Payload.Bytes over
// ParsedPayload, losing the text, and fail with ErrInvalidTxnPayload.
vantrel::Status TransactionCreateV1::Validate(const models::Chain& chain) {
  if (!validTxnTypeName(TxnType)) return Fail(errors::ErrInvalidTxnType());
  ParsedPayload = std::move(Payload.Bytes);
  // A moved-from string is valid but its content is unspecified; clearing it makes it empty for
  // certain.
  Payload.Bytes.clear();
  if (ParsedPayload.empty()) return Fail(errors::ErrInvalidTxnPayload());
  // A limit of zero or less means no limit. Testing the sign first also guards the cast, which
  // would turn -1 into a huge unsigned number. The bound is inclusive: with a limit of 100, a
  // payload of 100 bytes passes and one of 101 is refused.
  if (chain.MaxPayloadSize > 0 && ParsedPayload.size() > static_cast<uint64_t>(chain.MaxPayloadSize)) {
    log::Warnf("Transaction payload is larger than the maximum allowed size of %d bytes", chain.MaxPayloadSize);
    return Fail(errors::ErrInvalidTxnPayload());
  }
  if (Tag.size() > kMaxTxnTagBytes) return Fail(errors::ErrInvalidTxnTag());
  return {};
}

std::string newTransactionId() {
  // sodium_init returns 0 the first time and 1 when the library is already set up, so calling it
  // for each id is fine and only a negative result is a failure.
  if (sodium_init() < 0) webserver::Panic("newTransactionId: libsodium's random source cannot be initialised");
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Keeps the low four bits and forces the high four to 4: 0xB7 becomes 0x47, so the third group
  // of the text begins with "4".
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and forces the top two to binary 10: 0xFF becomes 0xBF. The fourth
  // group therefore begins with 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // dashes fill the 36 characters reserved.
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
  // The result has two layers: the outer one says whether the store could answer, the optional
  // inside whether the type exists. The first failing is a 500, the second a 400.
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
  // From here on `body` is spent. The id is kept in its own variable, as the answer needs it after
  // the save.
  const models::Transaction txn = newPendingTransaction(std::move(body), *info.Chain, id, now);
  // Stored, it could never be sealed: each pass would have to leave it pending.
  if (!info.Repos->Transaction->CanSeal(txn)) {
    log::Warnf("Transaction would exceed the store's document limit of %d bytes once sealed", repos::kMaxDocumentBytes);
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
  // Encoding finishes before anything is written, so a failure can still be answered with a clean
  // 500.
  auto full = (*txn)->EncodeJsonFull();
  if (!full) {
    log::Errorf("error encoding transaction: %s", full.error().Message());
    http::WriteInternalServerErrorResp(w);
    return;
  }
  http::WriteResp(w, *full);
}

void postTransactionBulkHandler(webserver::ResponseWriter& w, webserver::Request& r) {
  const middleware::CtxInfo& info = middleware::GetChainFromCtx(r.Ctx);
  auto accepted = acceptedBulkEntries(w, r, info, time::GetCurrentTime());
  // An empty result means the refusal has already been sent, so writing again here would produce a
  // second answer.
  if (!accepted) return;
  const std::vector<models::Transaction>& txns = *accepted;
  auto saved = info.Repos->Transaction->SaveMany(r.Ctx, txns);
  if (!saved) {
    const auto& failure = saved.error();
    log::Errorf("error saving transactions: %s", failure.Cause.Message());
    // A client resends only what is known not to be stored, so nothing is stored twice;
    // entries whose fate is unknown are named apart, for the client to look up first.
    json::Object answer{{"error", json::Value("Internal Server Error")},
                        {"transaction_ids", idsOf(txns, 0, failure.Stored)}};
    // With 5 transactions, Stored at 2 and Settled false, transaction_ids holds the ids at 0 and 1
    // and unconfirmed_ids those at 2, 3 and 4. With Settled true the second key is absent, which
    // tells the client that the other three were not stored.
    if (!failure.Settled) answer.emplace("unconfirmed_ids", idsOf(txns, failure.Stored, txns.size()));
    http::WriteErrorJsonResp(w, 500, json::Value(std::move(answer)));
    return;
  }
  http::WriteJsonResp(w, json::Value(json::Object{{"transaction_ids", idsOf(txns, 0, txns.size())}}));
}

// The placeholder name in the path must match the one getTransactionHandler passes to PathValue;
// renaming just one of them would leave the handler without its id.
void ApplyTransactionRoutes(webserver::Router& router) {
  router.Get("/transaction/{txn_id}", getTransactionHandler);
  router.Get("/v1/transaction/{txn_id}", getTransactionHandler);
  router.Post("/transaction", postTransactionHandler);
  router.Post("/v1/transaction", postTransactionHandler);
  router.Post("/transaction_bulk", postTransactionBulkHandler);
  router.Post("/v1/transaction_bulk", postTransactionBulkHandler);
}

}  // namespace vantrel::v1
