/*
 * Lends pooled MongoDB connections and keeps a client's pool alive while they are in use. A
 * Checkout holds the client's mutex_ shared for its whole life and Disconnect takes it
 * exclusively, so the pool cannot go away under a running operation.
 */
#include "pkg/repos/datastore/mongodb/client.hpp"

#include <atomic>

#include "pkg/repos/datastore/mongodb/connection_pool.hpp"
#include "pkg/repos/datastore/mongodb/driver_setup.hpp"

namespace vantrel::mongodb {
namespace {

std::atomic<int64_t> openClients{0};

}  // namespace

Checkout::Checkout(Client& client, Use use) : lock_(client.mutex_) {
  ConnectionPool* pool = client.pool_.get();
  if (pool == nullptr) return;
  if (use == Use::Spare) {
    conn_ = pool->LendIfFree();
    if (conn_ != nullptr) pool_ = pool;
    return;
  }
  // A kept connection leaves pool_ null, so the destructor does not give it back; one that was
  // lent sets pool_ and is returned.
  if (use == Use::ThisThread) conn_ = pool->KeptByThisThread();
  if (conn_ == nullptr) {
    // Null when no connection became free within the connection string's waitQueueTimeoutMS.
    conn_ = pool->Lend();
    if (conn_ != nullptr) pool_ = pool;
    waitedOut_ = conn_ == nullptr;
  }
}

Checkout::~Checkout() {
  if (pool_ != nullptr) pool_->TakeBack(conn_);
}

Client::Client(std::shared_ptr<ConnectionPool> pool) : pool_(std::move(pool)) { ++openClients; }

Client::~Client() { Disconnect(); }

Result<std::shared_ptr<Client>> Client::Connect(const std::string& uri) {
  initDriverOnce();
  auto parsed = parseUri(uri);
  if (!parsed) return Fail(parsed.error());
  applyNodeDefaults(parsed->get());
  auto pool = ConnectionPool::Of(uri, parsed->get());
  if (!pool) return Fail(pool.error());
  return std::shared_ptr<Client>(new Client(std::move(*pool)));
}

void Client::Disconnect() {
  std::shared_ptr<ConnectionPool> leaving;
  {
    sync::WriterLock lock(mutex_);
    // A second call, such as the destructor's after an explicit Disconnect, ends here, so
    // openClients drops once per client.
    if (pool_ == nullptr) return;
    leaving = std::move(pool_);
    --openClients;
  }
  // The last client to leave closes the pool, outside this client's lock.
  leaving.reset();
}

int64_t Client::OpenCount() { return openClients.load(); }

}  // namespace vantrel::mongodb
