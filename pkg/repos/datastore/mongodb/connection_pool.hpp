#pragma once

// The driver pools, one per connection string, and the connections threads keep from
// them. Included only by this folder's .cpp files: it brings the C driver's header.
#include <mongoc/mongoc.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/utils/sync/mutex.hpp"

namespace vantrel::mongodb {

// One driver pool, shared by the clients of one connection string. A thread keeps the
// connection it first takes for single operations: handing a connection back and taking
// it again costs two locked queue operations per store call. The pool leaves at most
// three quarters of its connections with threads (a quarter, at least one, is lent per
// checkout only), so that a thread with no connection of its own never waits for
// connections that idle threads keep.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // The open pool of this connection string, or a new one.
  [[nodiscard]] static Result<std::shared_ptr<ConnectionPool>> Of(const std::string& text, const mongoc_uri_t* uri);

  ConnectionPool(mongoc_client_pool_t* pool, std::string text, size_t maxKept);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Takes back the connections threads keep (none is in use: only a client's checkout
  // uses one, and no client is left) and closes the driver pool.
  ~ConnectionPool();

  // A connection for one checkout; waits while the pool has lent all it may.
  [[nodiscard]] mongoc_client_t* Lend() { return mongoc_client_pool_pop(pool_); }
  // A connection for one checkout if one is free or may be opened now; null otherwise.
  [[nodiscard]] mongoc_client_t* LendIfFree() { return mongoc_client_pool_try_pop(pool_); }
  void TakeBack(mongoc_client_t* conn) { mongoc_client_pool_push(pool_, conn); }
  // The connection the calling thread keeps from this pool, taken now if it has none;
  // null when the pool leaves no more connections with threads.
  [[nodiscard]] mongoc_client_t* KeptByThisThread() VANTREL_EXCLUDES(mutex_);
  // A connection a thread kept, given back as the thread ends.
  void TakeBackKept(mongoc_client_t* conn) VANTREL_EXCLUDES(mutex_);

 private:
  mongoc_client_pool_t* pool_;
  const std::string text_;
  const uint64_t id_;  // never reused, unlike the pool's address
  const size_t maxKept_;
  sync::Mutex mutex_;
  std::vector<mongoc_client_t*> kept_ VANTREL_GUARDED_BY(mutex_);

  friend struct ThreadConnections;
};

}  // namespace vantrel::mongodb
