#include "pkg/repos/datastore/mongodb/connection_pool.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "pkg/repos/datastore/mongodb/driver_errors.hpp"

namespace vantrel::mongodb {
namespace {

// The pools open now, by connection string.
struct PoolDirectory {
  sync::Mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<ConnectionPool>> pools VANTREL_GUARDED_BY(mutex);
};
// Never destroyed: a pool may close while the process exits.
PoolDirectory& openPools() {
  static PoolDirectory* directory = new PoolDirectory();
  return *directory;
}

std::atomic<uint64_t> nextPoolId{1};

// The pool's largest size, as the connection string sets it (maxPoolSize), and how
// many of those connections may stay with threads.
size_t keptLimitOf(const mongoc_uri_t* uri) {
  const int32_t max = std::max(1, mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 100));
  return static_cast<size_t>(max - std::max(1, max / 4));
}

}  // namespace

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::Of(const std::string& text, const mongoc_uri_t* uri) {
  PoolDirectory& directory = openPools();
  sync::MutexLock lock(directory.mutex);
  if (auto it = directory.pools.find(text); it != directory.pools.end()) {
    if (auto pool = it->second.lock()) return pool;
  }
  bson_error_t error;
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri, &error);
  if (pool == nullptr) return driverFailure(error);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  auto shared = std::make_shared<ConnectionPool>(pool, text, keptLimitOf(uri));
  directory.pools[text] = shared;
  return shared;
}

ConnectionPool::ConnectionPool(mongoc_client_pool_t* pool, std::string text, size_t maxKept)
    : pool_(pool), text_(std::move(text)), id_(nextPoolId++), maxKept_(maxKept) {}

ConnectionPool::~ConnectionPool() {
  {
    PoolDirectory& directory = openPools();
    sync::MutexLock lock(directory.mutex);
    // A newer pool of the same string may have taken this one's place already.
    if (auto it = directory.pools.find(text_); it != directory.pools.end() && it->second.expired()) {
      directory.pools.erase(it);
    }
  }
  for (mongoc_client_t* conn : kept_) mongoc_client_pool_push(pool_, conn);
  mongoc_client_pool_destroy(pool_);
}

}  // namespace vantrel::mongodb
