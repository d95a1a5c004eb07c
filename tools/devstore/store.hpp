#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/utils/parallel/workers.hpp"
#include "tools/devstore/collection.hpp"
#include "tools/devstore/journal.hpp"
#include "tools/devstore/update.hpp"

namespace vantrel::devstore {

inline constexpr std::int64_t kMaxDocumentBytes = 16 * 1024 * 1024;

// One fewer than the machine's hardware threads, and at most 7.
[[nodiscard]] std::size_t DefaultWorkerThreads();

struct StoreOptions {
  std::string dbpath;
  int journalCommitMs = 100;
  // The journal is rewritten into a snapshot once it is larger than the data and than this.
  std::uint64_t compactMinBytes = 1024 * 1024;
  // Threads kept to help a command with the long parts of a bulk write (0: none).
  std::size_t workerThreads = DefaultWorkerThreads();
};

struct WriteError {
  std::size_t index = 0;
  CommandError error;
  std::optional<DuplicateKey> duplicate;
};

// What one statement of a write did, for a write that asks to count each.
struct StatementCount {
  std::size_t index = 0;
  std::int64_t n = 0;
  std::int64_t nModified = 0;
};

struct WriteResult {
  std::int64_t n = 0;
  std::int64_t nModified = 0;
  std::vector<std::pair<std::size_t, OwnedValue>> upserted;
  std::vector<WriteError> errors;
  // The statements that applied without an error, in order; filled only when asked for.
  std::vector<StatementCount> applied;
};

struct UpdateStatement {
  Filter filter;
  Update update;
  bool upsert = false;
  bool multi = false;
};

struct DeleteStatement {
  Filter filter;
  bool onlyOne = true;
};

struct CreateIndexesResult {
  bool createdCollectionAutomatically = false;
  std::size_t numIndexesBefore = 0;
  std::size_t numIndexesAfter = 0;
  bool allExisted = false;
};

struct DatabaseInfo {
  std::string name;
  std::int64_t sizeOnDisk = 0;
};

// Chooses the indexes a dropIndexes command names, given the collection's indexes.
using IndexSelector = std::function<Outcome<std::vector<std::string>>(const std::vector<IndexDefinition>&)>;

// All databases and collections, kept in memory and made durable through the journal
// and the snapshot under the dbpath. Every method is safe to call concurrently: the
// catalog has one lock, each collection its own, so work on one collection does not
// wait for writers of another.
class Store {
 public:
  // What a snapshot holds of one collection.
  struct CollectionCopy {
    std::string db;
    std::string coll;
    std::vector<IndexDefinition> indexes;  // without _id_
    std::vector<DocPtr> docs;              // natural order
  };
  using CatalogCopy = std::vector<CollectionCopy>;

  // Loads the snapshot and replays the journal of `options.dbpath`, dropping a torn last
  // record; fails when the directory cannot be used or another devstore holds it.
  [[nodiscard]] static Outcome<std::unique_ptr<Store>> Open(const StoreOptions& options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  WriteResult Insert(const std::string& db, const std::string& coll, const std::vector<DocSpan>& docs, bool ordered);
  // Statement i of a batch, parsed when it is needed; called from several threads at once.
  using UpdateSource = std::function<Outcome<UpdateStatement>(std::size_t)>;
  // Applies `count` update statements in order, each parsed only when its group is
  // applied. One that fails to parse fails where it stands. With `countEach`, the result
  // also lists what each statement that applied did.
  WriteResult UpdateDocuments(const std::string& db, const std::string& coll, std::size_t count,
                              const UpdateSource& statementAt, bool ordered, bool countEach = false);
  WriteResult Delete(const std::string& db, const std::string& coll, const std::vector<DeleteStatement>& statements,
                     bool ordered);

  // Matching documents (none when the collection does not exist).
  [[nodiscard]] std::vector<DocPtr> Find(const std::string& db, const std::string& coll, const Filter& filter,
                                         const SortOrder& sort, std::size_t skip, std::size_t limit) const;

  // Fails with 48 (NamespaceExists) when the collection exists.
  [[nodiscard]] Done CreateCollection(const std::string& db, const std::string& coll);
  // Returns the number of indexes the collection had; fails with 26 when it does not exist.
  [[nodiscard]] Outcome<std::size_t> DropCollection(const std::string& db, const std::string& coll);
  void DropDatabase(const std::string& db);
  [[nodiscard]] Outcome<CreateIndexesResult> CreateIndexes(const std::string& db, const std::string& coll,
                                                           const std::vector<IndexDefinition>& definitions);
  // Fails with 26 when the collection does not exist.
  [[nodiscard]] Outcome<std::vector<IndexDefinition>> ListIndexes(const std::string& db, const std::string& coll) const;
  // Returns the number of indexes before; fails with 26 or with the selector's error.
  [[nodiscard]] Outcome<std::size_t> DropIndexes(const std::string& db, const std::string& coll,
                                                 const IndexSelector& select);
  [[nodiscard]] std::vector<std::string> ListCollections(const std::string& db) const;
  [[nodiscard]] std::vector<DatabaseInfo> ListDatabases() const;

  // Makes every acknowledged write durable (writeConcern j: true).
  void SyncJournal();
  // Stops accepting writes, flushes the journal and leaves the store closed for writing.
  void Shutdown();

 private:
  explicit Store(StoreOptions options);

  using CollectionMap = std::map<std::string, std::shared_ptr<Collection>>;

  [[nodiscard]] Done Load();
  [[nodiscard]] Done ApplyRecord(const bson_t* record);
  [[nodiscard]] std::shared_ptr<Collection> Get(const std::string& db, const std::string& coll) const;
  // The collection locked for writing, created (and journalled) when missing.
  std::pair<std::shared_ptr<Collection>, std::unique_lock<sync::SharedMutex>> LockForWrite(const std::string& db,
                                                                                           const std::string& coll,
                                                                                           bool* created = nullptr)
      VANTREL_REQUIRES_SHARED(gate_);
  [[nodiscard]] std::shared_ptr<Collection> GetOrCreateLocked(const std::string& db, const std::string& coll,
                                                              bool* created) VANTREL_REQUIRES(catalogMutex_);
  [[nodiscard]] std::int64_t DataBytes() const;
  [[nodiscard]] std::string JournalName(std::uint64_t generation) const;
  void FlushLoop();
  void CompactIfNeeded();
  [[nodiscard]] Done Compact();
  // Removes the journals of generations below `generation`, which its snapshot holds.
  void RemoveJournalsBefore(std::uint64_t generation);
  [[nodiscard]] CatalogCopy CopyCatalog() VANTREL_REQUIRES(gate_);

  StoreOptions options_;
  int lockFd_ = -1;
  // Writers hold it shared; compaction and shutdown hold it exclusively.
  sync::SharedMutex gate_;
  mutable sync::SharedMutex catalogMutex_;
  std::map<std::string, CollectionMap> databases_ VANTREL_GUARDED_BY(catalogMutex_);
  std::unique_ptr<Journal> journal_ VANTREL_GUARDED_BY(gate_);
  std::uint64_t generation_ VANTREL_GUARDED_BY(gate_) = 0;

  sync::Mutex flushMutex_;
  std::condition_variable flushWake_;
  bool stopping_ VANTREL_GUARDED_BY(flushMutex_) = false;
  bool closed_ VANTREL_GUARDED_BY(gate_) = false;
  std::thread flusher_;
  std::atomic<bool> compacting_{false};
  std::thread compactor_;
  parallel::Workers workers_;
};

// Validates names the way MongoDB does; fails with 73 (InvalidNamespace).
[[nodiscard]] Done ValidateNamespace(const std::string& db, const std::string& coll);
[[nodiscard]] Done ValidateDatabaseName(const std::string& db);

}  // namespace vantrel::devstore
