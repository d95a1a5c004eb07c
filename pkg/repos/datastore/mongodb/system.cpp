/*
 * Opens the system database for the process and looks up chains in it. The first successful pass
 * through the factory fills a mutex-guarded slot with the one repository, then creates the
 * collection and indexes that it needs. Chain lookups afterwards go straight to the collection
 * without touching the slot.
 */
#include "pkg/repos/datastore/mongodb/system.hpp"

#include "pkg/repos/datastore/mongodb/codec.hpp"
#include "pkg/repos/datastore/mongodb/list_read.hpp"
#include "pkg/repos/datastore/mongodb/mongo.hpp"
#include "pkg/utils/sync/mutex.hpp"

namespace vantrel::mongodb {
namespace {

constexpr const char* kChains = "chains";

// The single instance; never destroyed, as request threads may use it while the process exits.
struct SystemRepoSlot {
  sync::Mutex mutex;
  std::shared_ptr<SystemRepo> repo VANTREL_GUARDED_BY(mutex);
};
SystemRepoSlot& sysRepo() {
  static SystemRepoSlot* slot = new SystemRepoSlot();
  return *slot;
}

}  // namespace

Status PrepareSystemDatabase(const Context& ctx, const Database& db) {
  const Collection chains = db.GetCollection(kChains);
  auto names = db.ListCollectionNames(ctx, Equal("name", std::string_view(kChains)));
  if (!names) return Fail(Wrap("error checking collections", names.error()));
  if (names->empty()) {
    // Created only when the listing came back empty, because the server refuses to create a
    // collection that exists.
    if (auto s = db.CreateCollection(ctx, kChains); !s)
      return Fail(Wrap("error creating chains collection", s.error()));
  }
  // The unique indexes make the server refuse a second chain with the same name or internalId. The
  // first index that fails ends the preparation.
  for (const char* key : {"name", "internalId"}) {
    if (auto s = chains.CreateIndex(ctx, key, /*unique=*/true); !s) {
      return Fail(Wrap("error creating unique index", s.error()));
    }
  }
  return {};
}

SystemRepo::SystemRepo(Collection configCollection, Collection chainCollection)
    : configCollection(std::move(configCollection)), chainCollection(std::move(chainCollection)) {}

repos::One<models::Chain> SystemRepo::GetChain(const Context& ctx, std::string_view publicId) {
  return detail::ReadOne<models::Chain>(chainCollection.FindOne(ctx, Equal("_id", publicId)), DecodeChain,
                                        "error getting chain");
}

Result<std::shared_ptr<SystemRepo>> NewSystemRepo(const Context& ctx, std::string_view name) {
  SystemRepoSlot& slot = sysRepo();
  // Held through the preparation too, so threads arriving during the first call wait for it to end
  // instead of preparing the database a second time.
  sync::MutexLock lock(slot.mutex);
  if (slot.repo) return slot.repo;
  // Without a client the slot stays empty, so a call made after the setup can still create the
  // instance.
  auto client = SystemClient();
  if (!client) {
    return Fail(
        "error checking collections: the system database client is not set up (SetupDatabase must succeed first)");
  }
  Database db(client, std::string(name));
  // Kept before the server is asked anything: a later call gets this instance
  // even when the preparation below fails.
  slot.repo = std::make_shared<SystemRepo>(db.GetCollection("system"), db.GetCollection(kChains));
  if (auto s = PrepareSystemDatabase(ctx, db); !s) return Fail(s.error());
  return slot.repo;
}

}  // namespace vantrel::mongodb
