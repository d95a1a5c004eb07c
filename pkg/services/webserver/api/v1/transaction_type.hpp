#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"
#include "pkg/services/webserver/request.hpp"
#include "pkg/services/webserver/response.hpp"
#include "pkg/services/webserver/router.hpp"
#include "pkg/utils/http/json_decode.hpp"

// The transaction-type routes: list, read, register, delete. Handlers run on the request's
// thread and keep nothing between requests.
namespace vantrel::v1 {

inline constexpr int64_t kMaxListedRecords = 10000;

// The body of a registration.
struct TransactionTypeCreateV1 {
  std::string Version;  // accepted and ignored
  std::string TxnType;

  // ErrInvalidTxnType unless the name is not empty, at most 128 bytes and does not begin
  // with "-".
  [[nodiscard]] vantrel::Status Validate() const;
};

// Whether a store refused a write because a unique index already holds the key (the
// server's duplicate-key error, code 11000).
[[nodiscard]] bool isDuplicateKeyError(const Error& err);

void listTransactionTypeHandler(webserver::ResponseWriter& w, webserver::Request& r);
void getTransactionTypeHandler(webserver::ResponseWriter& w, webserver::Request& r);
void postTransactionTypeHandler(webserver::ResponseWriter& w, webserver::Request& r);
void deleteTransactionTypeHandler(webserver::ResponseWriter& w, webserver::Request& r);

// GET /transaction-types, GET|DELETE /transaction-type/{txn_type}, POST /transaction-type,
// each also under /v1.
void ApplyTransactionTypeRoutes(webserver::Router& router);

}  // namespace vantrel::v1

template <>
struct vantrel::http::JsonRecord<vantrel::v1::TransactionTypeCreateV1> {
  static constexpr std::string_view kName = "TransactionTypeCreateV1";
  static constexpr auto Fields() {
    using T = vantrel::v1::TransactionTypeCreateV1;
    return std::make_tuple(Field("version", &T::Version), Field("txn_type", &T::TxnType));
  }
};
