#pragma once

#include <string>
#include <string_view>

#include "models/records.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/services/webserver/request.hpp"
#include "pkg/services/webserver/response.hpp"
#include "pkg/services/webserver/router.hpp"
#include "pkg/utils/http/json_decode.hpp"
#include "pkg/utils/json/value.hpp"

// The transaction routes: submission, bulk submission and read-back. Handlers run on
// the request's thread, keep nothing between requests and read the chain and its stores
// from the request's chain context.
namespace vantrel::v1 {

inline constexpr std::size_t kMaxTxnTypeBytes = 128;
inline constexpr std::size_t kMaxTxnTagBytes = 1024;
// The most transactions one bulk submission may hold.
inline constexpr std::size_t kMaxBulkTransactions = 10000;

// The body of a submission.
struct TransactionCreateV1 {
  std::string Version;  // accepted and ignored
  std::string TxnType;
  http::StoredText Payload;  // the stored text of any JSON value; none for null or when absent
  std::string Tag;
  std::string ParsedPayload;  // never read from the request: the payload's stored text, set by Validate

  // Checks the submission against `chain`, first failing rule deciding: the type name
  // (ErrInvalidTxnType), the payload's text (ErrInvalidTxnPayload; ParsedPayload is set
  // before its emptiness and size are checked), the tag (ErrInvalidTxnTag). The payload's
  // bytes are moved into ParsedPayload, not copied: a payload may be as large as the request.
  [[nodiscard]] vantrel::Status Validate(const models::Chain& chain);
};

// The body of a bulk submission: {"transactions": [ submission bodies ]}. Its entries are
// decoded one at a time, each by the rules of a submission's body, while the request body lives.
struct TransactionBulkCreateV1 {
  http::JsonElements Transactions;
};

// The type-name rule shared by submissions and registrations: not empty, at most 128
// bytes, not beginning with "-".
[[nodiscard]] bool validTxnTypeName(std::string_view name);

// A random version-4 UUID in its 36-character lower-case text form, from libsodium's
// random source. Throws webserver::PanicError (answered 500 by the recoverer) when libsodium cannot be
// initialised.
[[nodiscard]] std::string newTransactionId();

void postTransactionHandler(webserver::ResponseWriter& w, webserver::Request& r);
void getTransactionHandler(webserver::ResponseWriter& w, webserver::Request& r);
// All or nothing: every entry is decoded and validated as a submission (each distinct type
// looked up once) before one ordered insert stores them all. A refused entry answers 400
// {"error": its message, "index": its place}, the first refused deciding, and stores nothing;
// success answers 200 {"transaction_ids": [...]} in the order sent. An insert that fails
// part-way answers 500 with the ids of the prefix known to be stored under "transaction_ids"
// and, when the store cannot tell whether the others are stored (an answer lost on the
// way), their ids under "unconfirmed_ids".
void postTransactionBulkHandler(webserver::ResponseWriter& w, webserver::Request& r);

// GET /transaction/{txn_id}, POST /transaction, POST /transaction_bulk, each also under /v1.
void ApplyTransactionRoutes(webserver::Router& router);

}  // namespace vantrel::v1

template <>
struct vantrel::http::JsonRecord<vantrel::v1::TransactionCreateV1> {
  static constexpr std::string_view kName = "TransactionCreateV1";
  static constexpr auto Fields() {
    using T = vantrel::v1::TransactionCreateV1;
    return std::make_tuple(Field("version", &T::Version), Field("txn_type", &T::TxnType), Field("payload", &T::Payload),
                           Field("tag", &T::Tag));
  }
};

template <>
struct vantrel::http::JsonRecord<vantrel::v1::TransactionBulkCreateV1> {
  static constexpr std::string_view kName = "TransactionBulkCreateV1";
  static constexpr auto Fields() {
    return std::make_tuple(Field("transactions", &vantrel::v1::TransactionBulkCreateV1::Transactions));
  }
};
