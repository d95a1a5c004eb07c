#pragma once

// The driver's handles owned with RAII, and the checks every operation of this folder runs
// before it reaches the server. Included only by this folder's .cpp files: it brings the
// C driver's header.
#include <mongoc/mongoc.h>

#include <memory>

#include "pkg/context/context.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/repos/datastore/mongodb/client.hpp"

namespace vantrel::mongodb {

struct UriDeleter {
  void operator()(mongoc_uri_t* p) const { mongoc_uri_destroy(p); }
};
struct CollectionDeleter {
  void operator()(mongoc_collection_t* p) const { mongoc_collection_destroy(p); }
};
struct DatabaseDeleter {
  void operator()(mongoc_database_t* p) const { mongoc_database_destroy(p); }
};
struct CursorDeleter {
  void operator()(mongoc_cursor_t* p) const { mongoc_cursor_destroy(p); }
};
struct BulkDeleter {
  void operator()(mongoc_bulk_operation_t* p) const { mongoc_bulk_operation_destroy(p); }
};
struct ReadConcernDeleter {
  void operator()(mongoc_read_concern_t* p) const { mongoc_read_concern_destroy(p); }
};
struct ReadPrefsDeleter {
  void operator()(mongoc_read_prefs_t* p) const { mongoc_read_prefs_destroy(p); }
};
struct WriteConcernDeleter {
  void operator()(mongoc_write_concern_t* p) const { mongoc_write_concern_destroy(p); }
};
struct CharDeleter {
  void operator()(char* p) const { bson_free(p); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;
using DatabasePtr = std::unique_ptr<mongoc_database_t, DatabaseDeleter>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, CursorDeleter>;
using BulkPtr = std::unique_ptr<mongoc_bulk_operation_t, BulkDeleter>;
using ReadConcernPtr = std::unique_ptr<mongoc_read_concern_t, ReadConcernDeleter>;
using ReadPrefsPtr = std::unique_ptr<mongoc_read_prefs_t, ReadPrefsDeleter>;
using WriteConcernPtr = std::unique_ptr<mongoc_write_concern_t, WriteConcernDeleter>;
using DriverString = std::unique_ptr<char, CharDeleter>;

// A reply document that is always initialised and always destroyed.
struct Reply {
  bson_t doc = BSON_INITIALIZER;
  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { bson_destroy(&doc); }
};

// Fails with "context deadline exceeded" once the context's deadline has passed.
[[nodiscard]] inline Status checkDeadline(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (deadline && *deadline <= Context::Clock::now()) return Fail("context deadline exceeded");
  return {};
}

// Why a checkout holds no connection.
[[nodiscard]] inline std::unexpected<Error> noConnection(const Checkout& checkout) {
  if (checkout.WaitedOut()) {
    return Fail(
        "no connection of the pool became free within waitQueueTimeoutMS; raise maxPoolSize or waitQueueTimeoutMS in "
        "the connection string");
  }
  return Fail("client is disconnected");
}

}  // namespace vantrel::mongodb
