#include "pkg/repos/datastore/mongodb/driver_errors.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "pkg/repos/interfaces.hpp"

namespace vantrel::mongodb {
namespace {

// Server error codes after which the drivers retry a read or a write: the member was not
// (or no longer) the primary, was stepping down or shutting down, or a network step failed.
constexpr std::array<uint32_t, 14> kTransientServerCodes = {
    6,      // HostUnreachable
    7,      // HostNotFound
    89,     // NetworkTimeout
    91,     // ShutdownInProgress
    134,    // ReadConcernMajorityNotAvailableYet
    189,    // PrimarySteppedDown
    262,    // ExceededTimeLimit
    9001,   // SocketException
    10107,  // NotWritablePrimary
    11600,  // InterruptedAtShutdown
    11602,  // InterruptedDueToReplStateChange
    13435,  // NotPrimaryNoSecondaryOk
    13436,  // NotPrimaryOrSecondary
    10058,  // LegacyNotPrimary
};
constexpr std::array<uint32_t, 3> kDuplicateKeyCodes = {11000, 11001, 12582};

bool serverSaid(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_WRITE_CONCERN ||
         error.domain == MONGOC_ERROR_QUERY || error.domain == MONGOC_ERROR_COLLECTION;
}

// The code of the reply's first write error, 0 when it has none.
uint32_t firstWriteErrorCode(const bson_t* reply) {
  bson_iter_t it;
  if (reply == nullptr || !bson_iter_init(&it, reply) || !bson_iter_find_descendant(&it, "writeErrors.0.code", &it) ||
      !BSON_ITER_HOLDS_INT32(&it)) {
    return 0;
  }
  return static_cast<uint32_t>(bson_iter_int32(&it));
}

bool isTransient(const bson_error_t& error, const bson_t* reply) {
  if (error.domain == MONGOC_ERROR_STREAM || error.domain == MONGOC_ERROR_SERVER_SELECTION) return true;
  if (serverSaid(error) && std::find(kTransientServerCodes.begin(), kTransientServerCodes.end(), error.code) !=
                               kTransientServerCodes.end()) {
    return true;
  }
  return reply != nullptr &&
         (mongoc_error_has_label(reply, "RetryableWriteError") || mongoc_error_has_label(reply, "RetryableReadError"));
}

}  // namespace

// The driver's or the server's text, marked with the kind of failure it is, if any.
std::unexpected<Error> driverFailure(const bson_error_t& error, const bson_t* reply) {
  std::string text = error.message;
  if (IsDuplicateKey(error, reply)) return Fail(Marked(std::move(text), repos::ErrDuplicateKey()));
  if (isTransient(error, reply)) return Fail(Marked(std::move(text), repos::ErrTransient()));
  return Fail(std::move(text));
}

// A cursor's error with the server's reply, if it had one.
std::unexpected<Error> cursorFailure(mongoc_cursor_t* cursor, const bson_error_t& error) {
  const bson_t* reply = nullptr;
  bson_error_t again;
  mongoc_cursor_error_document(cursor, &again, &reply);
  return driverFailure(error, reply);
}

bool IsDuplicateKey(const bson_error_t& error, const bson_t* reply) {
  auto listed = [](uint32_t code) {
    return std::find(kDuplicateKeyCodes.begin(), kDuplicateKeyCodes.end(), code) != kDuplicateKeyCodes.end();
  };
  return (serverSaid(error) && listed(error.code)) || listed(firstWriteErrorCode(reply));
}

}  // namespace vantrel::mongodb
