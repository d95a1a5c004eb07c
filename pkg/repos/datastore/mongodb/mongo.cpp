/*
 * Holds one process-wide client in a mutex-guarded slot and builds each chain's stores over a
 * client of their own. Readers copy the shared_ptr under the lock and use it after the lock is
 * released, so replacing the slot's client doesn't destroy one still in use.
 */
#include "pkg/repos/datastore/mongodb/mongo.hpp"

#include "pkg/utils/sync/mutex.hpp"

namespace vantrel::mongodb {
namespace {

// Never destroyed: request threads may still hold the client while the process exits.
struct SystemClientSlot {
  sync::Mutex mutex;
  std::shared_ptr<Client> client VANTREL_GUARDED_BY(mutex);
};
SystemClientSlot& mongoClient() {
  static SystemClientSlot* slot = new SystemClientSlot();
  return *slot;
}

}  // namespace

Status SetupDatabase(const Context&, const std::string& uri) {
  // Connecting before the lock is taken keeps readers from waiting on it, and a failure returns
  // with the slot untouched.
  auto client = Client::Connect(uri);
  if (!client) return Fail(Annotate("error connecting to mongo", client.error()));
  SystemClientSlot& slot = mongoClient();
  sync::MutexLock lock(slot.mutex);
  slot.client = std::move(*client);
  return {};
}

void Close(const Context&) {
  // Works on a copy, so the slot's mutex is not held while Disconnect runs.
  if (auto client = SystemClient()) client->Disconnect();
}

std::shared_ptr<Client> SystemClient() {
  SystemClientSlot& slot = mongoClient();
  sync::MutexLock lock(slot.mutex);
  return slot.client;
}

Result<Repository> NewChainRepository(const Context&, const models::Chain& chain) {
  auto client = Client::Connect(chain.MongoUri);
  if (!client) return Fail(Annotate("error connecting to mongo", client.error()));
  Database db(std::move(*client), chain.InternalId);
  return Repository{NewAuthRepo(db), NewTransactionRepo(db), NewTransactionTypeRepo(db), NewBlockRepo(db)};
}

}  // namespace vantrel::mongodb
