#include "pkg/repos/registry/repository.hpp"

#include <unordered_map>

#include "pkg/repos/cache/redis/redis.hpp"
#include "pkg/repos/datastore/mongodb/mongo.hpp"
#include "pkg/utils/sync/mutex.hpp"

namespace vantrel::repos {
namespace {

// One slot per chain id: its own lock serialises the creation for that chain,
// so a slow chain does not hold up the others. Requests only read a made bundle,
// under a shared lock, so they do not queue behind each other.
struct Slot {
  sync::SharedMutex mutex;
  std::shared_ptr<const Repository> bundle VANTREL_GUARDED_BY(mutex);
};

// The repository registry: InternalId to the chain's slot. Slots are never removed.
// Never destroyed either: processor threads may still use a bundle while the process exits.
struct Registry {
  sync::SharedMutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots VANTREL_GUARDED_BY(mutex);
};
Registry& chainRepos() {
  static Registry* registry = new Registry();
  return *registry;
}

std::shared_ptr<Slot> slotOf(const std::string& internalId) {
  Registry& registry = chainRepos();
  {
    sync::ReaderLock lock(registry.mutex);
    if (auto it = registry.slots.find(internalId); it != registry.slots.end()) return it->second;
  }
  sync::WriterLock lock(registry.mutex);
  auto& slot = registry.slots[internalId];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

}  // namespace

Result<std::shared_ptr<const Repository>> createChainRepository(const Context& ctx, const models::Chain& chain) {
  auto stores = mongodb::NewChainRepository(ctx, chain);
  if (!stores) return Fail(Wrap("error creating mongo repos", stores.error()));
  // On failure `stores` goes out of scope here, which closes the chain's MongoDB client.
  auto cache = redis::GetChainClient(chain.InternalId, chain.RedisHost, chain.RedisPort, chain.RedisUser,
                                     chain.RedisPass, chain.RedisDbIdx);
  if (!cache) return Fail(Wrap("error creating chain cache", cache.error()));

  auto bundle = std::make_shared<Repository>();
  bundle->Auth = stores->Auth;
  bundle->Transaction = stores->Transaction;
  bundle->TransactionType = stores->TransactionType;
  bundle->Block = stores->Block;
  bundle->Cache = *cache;
  return std::shared_ptr<const Repository>(std::move(bundle));
}

Result<std::shared_ptr<const Repository>> GetRepository(const Context& ctx, const models::Chain& chain) {
  auto slot = slotOf(chain.InternalId);
  {
    sync::ReaderLock lock(slot->mutex);
    if (slot->bundle) return slot->bundle;
  }
  sync::WriterLock lock(slot->mutex);
  if (slot->bundle) return slot->bundle;
  auto bundle = createChainRepository(ctx, chain);
  if (!bundle) return Fail(Wrap("createChainRepository", bundle.error()));
  slot->bundle = *bundle;
  return slot->bundle;
}

}  // namespace vantrel::repos
