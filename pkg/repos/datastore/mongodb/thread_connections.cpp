// The connections threads keep from the pools, one per pool and thread.
#include <algorithm>
#include <memory>
#include <vector>

#include "pkg/repos/datastore/mongodb/connection_pool.hpp"

namespace vantrel::mongodb {

// The connections the calling thread keeps, one per pool, given back when it ends.
struct ThreadConnections {
  struct Kept {
    uint64_t poolId;
    std::weak_ptr<ConnectionPool> pool;
    mongoc_client_t* conn;
  };
  std::vector<Kept> kept;

  ThreadConnections() = default;
  ThreadConnections(const ThreadConnections&) = delete;
  ThreadConnections& operator=(const ThreadConnections&) = delete;
  ~ThreadConnections() {
    for (auto& k : kept) {
      // A pool that has closed took its connections back itself.
      if (auto pool = k.pool.lock()) pool->TakeBackKept(k.conn);
    }
  }

  [[nodiscard]] mongoc_client_t* Find(uint64_t poolId) const {
    for (const auto& k : kept) {
      if (k.poolId == poolId) return k.conn;
    }
    return nullptr;
  }

  void Add(const std::shared_ptr<ConnectionPool>& pool, mongoc_client_t* conn) {
    std::erase_if(kept, [](const Kept& k) { return k.pool.expired(); });
    kept.push_back(Kept{pool->id_, pool, conn});
  }
};

namespace {
thread_local ThreadConnections threadConnections;
}  // namespace

mongoc_client_t* ConnectionPool::KeptByThisThread() {
  if (mongoc_client_t* conn = threadConnections.Find(id_)) return conn;
  sync::MutexLock lock(mutex_);
  if (kept_.size() >= maxKept_) return nullptr;
  mongoc_client_t* conn = mongoc_client_pool_try_pop(pool_);
  if (conn == nullptr) return nullptr;
  kept_.push_back(conn);
  threadConnections.Add(shared_from_this(), conn);
  return conn;
}

void ConnectionPool::TakeBackKept(mongoc_client_t* conn) {
  sync::MutexLock lock(mutex_);
  std::erase(kept_, conn);
  mongoc_client_pool_push(pool_, conn);
}

}  // namespace vantrel::mongodb
