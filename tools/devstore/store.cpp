#include "tools/devstore/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "pkg/utils/parallel/parallel.hpp"
#include "tools/devstore/locking.hpp"
#include "tools/devstore/store_records.hpp"
#include "tools/devstore/update_applier.hpp"
#include "tools/devstore/write_checks.hpp"

namespace vantrel::devstore {
namespace {

constexpr std::string_view kSnapshotName = "snapshot";
constexpr std::string_view kJournalPrefix = "journal.";

// The generation of a journal file's name ("journal.<generation>"); nullopt for another file.
std::optional<std::uint64_t> JournalGeneration(std::string_view name) {
  if (!name.starts_with(kJournalPrefix)) return std::nullopt;
  std::uint64_t generation = 0;
  const std::string_view digits = name.substr(kJournalPrefix.size());
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), generation);
  if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) return std::nullopt;
  return generation;
}

// Statements of one update command applied per hold of the collection's lock: about a
// millisecond's worth, and a quarter of that while other writers wait. Each hold lets the
// waiting writers in once between groups, so under request load the node's inserts went
// on at about a third of their rate during a sealing pass's bulk updates with long groups,
// and at three fifths with short ones; a pass alone keeps the long groups, which are faster.
constexpr std::size_t kUpdatesPerLock = 256;
constexpr std::size_t kUpdatesPerLockWhileWritersWait = 64;
// Records a collection scan visits under one hold of the collection's lock: about a
// quarter of a millisecond.
constexpr std::size_t kRecordsPerReadStep = 4096;
// Groups at least this long are worked out ahead on the store's workers, in chunks of
// kUpdatesPerChunk statements.
constexpr std::size_t kMinUpdatesWorkedOutAhead = 32;
constexpr std::size_t kUpdatesPerChunk = 8;
constexpr std::size_t kMaxWorkerThreads = 7;

}  // namespace

Done ValidateDatabaseName(const std::string& db) {
  if (db.empty() || db.size() >= 64 ||
      db.find_first_of(std::string_view("/\\. \"$*<>:|?\0", 13)) != std::string::npos) {
    return std::unexpected(codes::InvalidNamespace(fmt::format("Invalid database name: '{}'", db)));
  }
  return {};
}

Done ValidateNamespace(const std::string& db, const std::string& coll) {
  if (auto valid = ValidateDatabaseName(db); !valid) return valid;
  if (coll.empty() || coll.front() == '.' || coll.find('$') != std::string::npos ||
      coll.find('\0') != std::string::npos || db.size() + 1 + coll.size() > 255) {
    return std::unexpected(codes::InvalidNamespace(fmt::format("Invalid namespace specified '{}.{}'", db, coll)));
  }
  return {};
}

// ---- opening and replay ----

std::size_t DefaultWorkerThreads() { return std::min(kMaxWorkerThreads, parallel::HardwareThreads() - 1); }

Store::Store(StoreOptions options) : options_(std::move(options)), workers_(options_.workerThreads) {}

Store::~Store() {
  {
    sync::MutexLock lock(flushMutex_);
    stopping_ = true;
  }
  flushWake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  if (compactor_.joinable()) compactor_.join();
  if (journal_) journal_->Sync();
  if (lockFd_ >= 0) ::close(lockFd_);
}

Outcome<std::unique_ptr<Store>> Store::Open(const StoreOptions& options) {
  std::unique_ptr<Store> store(new Store(options));
  if (auto loaded = store->Load(); !loaded) return std::unexpected(loaded.error());
  store->flusher_ = std::thread([s = store.get()] { s->FlushLoop(); });
  return store;
}

std::string Store::JournalName(std::uint64_t generation) const {
  return fmt::format("{}{}", kJournalPrefix, generation);
}

// Runs in Open, before any other thread can reach the store, and takes no lock.
Done Store::Load() VANTREL_NO_THREAD_SAFETY_ANALYSIS {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(options_.dbpath, ec);
  if (!fs::is_directory(options_.dbpath)) {
    return std::unexpected(
        CommandError{1, "InternalError",
                     fmt::format("--dbpath {} is not a directory that can be created; choose a writable directory",
                                 options_.dbpath)});
  }
  const std::string lockPath = options_.dbpath + "/devstore.lock";
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(
        CommandError{1, "InternalError",
                     fmt::format("another devstore is using --dbpath {} ({}); stop it or choose another directory",
                                 options_.dbpath, std::strerror(errno))});
  }

  const std::string snapshotPath = options_.dbpath + "/" + std::string(kSnapshotName);
  bool sawHeader = false;
  bool sawEnd = false;
  auto snapshot = ReadRecords(snapshotPath, [&](const bson_t* record) VANTREL_NO_THREAD_SAFETY_ANALYSIS -> Done {
    bson_iter_t it;
    if (!sawHeader) {
      if (!bson_iter_init_find(&it, record, "generation") || !AsInteger(it)) {
        return std::unexpected(CorruptRecord("the snapshot has no header"));
      }
      generation_ = static_cast<std::uint64_t>(*AsInteger(it));
      sawHeader = true;
      return {};
    }
    if (bson_iter_init_find(&it, record, "end")) {
      sawEnd = true;
      return {};
    }
    return ApplyRecord(record);
  });
  if (!snapshot) return std::unexpected(snapshot.error());
  if (snapshot->fileBytes > 0 && (!sawEnd || snapshot->goodBytes != snapshot->fileBytes)) {
    return std::unexpected(CommandError{
        1, "InternalError",
        fmt::format("the snapshot {} is damaged; restore the dbpath from a copy or move it away to start empty",
                    snapshotPath)});
  }

  // The snapshot's journal and any later ones, oldest first: a compaction switches to
  // the next journal before its snapshot is in place.
  std::vector<std::uint64_t> journals{generation_};
  for (const auto& entry : fs::directory_iterator(options_.dbpath, ec)) {
    const auto generation = JournalGeneration(entry.path().filename().string());
    if (generation && *generation > generation_) journals.push_back(*generation);
  }
  std::sort(journals.begin(), journals.end());
  std::uint64_t lastGoodBytes = 0;
  for (const std::uint64_t generation : journals) {
    const std::string journalPath = options_.dbpath + "/" + JournalName(generation);
    auto replay = ReadRecords(journalPath, [&](const bson_t* record) { return ApplyRecord(record); });
    if (!replay) return std::unexpected(replay.error());
    if (replay->goodBytes < replay->fileBytes) {
      std::fprintf(stderr,
                   "devstore: %s ends with %llu bytes that are not a whole record (a write cut off by a crash); "
                   "dropped them and kept the %llu records before\n",
                   journalPath.c_str(), static_cast<unsigned long long>(replay->fileBytes - replay->goodBytes),
                   static_cast<unsigned long long>(replay->records));
      if (generation != journals.back()) fs::resize_file(journalPath, replay->goodBytes, ec);
    }
    lastGoodBytes = replay->goodBytes;
  }
  generation_ = journals.back();
  // Journals older than the snapshot were folded into it before it was renamed.
  for (const auto& entry : fs::directory_iterator(options_.dbpath, ec)) {
    const std::string name = entry.path().filename().string();
    const bool folded = name.starts_with(kJournalPrefix) &&
                        std::find_if(journals.begin(), journals.end(),
                                     [&](std::uint64_t g) { return name == JournalName(g); }) == journals.end();
    if (folded || name.ends_with(".tmp")) fs::remove(entry.path(), ec);
  }
  auto journal = Journal::Open(options_.dbpath + "/" + JournalName(generation_), lastGoodBytes);
  if (!journal) return std::unexpected(journal.error());
  journal_ = std::move(*journal);
  return {};
}

// Replay, from Load: no lock, as there.
Done Store::ApplyRecord(const bson_t* record) VANTREL_NO_THREAD_SAFETY_ANALYSIS {
  const std::string op = Utf8Field(record, "op");
  const std::string db = Utf8Field(record, "db");
  const std::string coll = Utf8Field(record, "coll");
  bool created = false;
  if (op == "put") {
    bson_iter_t it;
    const std::uint8_t* data = nullptr;
    std::uint32_t len = 0;
    if (!bson_iter_init_find(&it, record, "doc") || bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
      return std::unexpected(CorruptRecord("put without a document"));
    }
    bson_iter_document(&it, &len, &data);
    GetOrCreateLocked(db, coll, &created)->Put(Document::Copy(data, len));
  } else if (op == "del") {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, record, "id")) return std::unexpected(CorruptRecord("delete without an id"));
    if (auto c = Get(db, coll)) c->RemoveById(it);
  } else if (op == "create") {
    (void)GetOrCreateLocked(db, coll, &created);
  } else if (op == "drop") {
    auto found = databases_.find(db);
    if (found != databases_.end()) {
      found->second.erase(coll);
      if (found->second.empty()) databases_.erase(found);
    }
  } else if (op == "dropDatabase") {
    databases_.erase(db);
  } else if (op == "index") {
    bson_iter_t it;
    IndexDefinition definition{Utf8Field(record, "name"), Utf8Field(record, "path"), 1, false};
    if (bson_iter_init_find(&it, record, "direction"))
      definition.direction = static_cast<int>(AsInteger(it).value_or(1));
    if (bson_iter_init_find(&it, record, "unique")) definition.unique = IsTruthy(it);
    auto c = GetOrCreateLocked(db, coll, &created);
    if (!c->FindIndex(definition.name)) c->AddIndexUnchecked(definition);
  } else if (op == "dropIndex") {
    if (auto c = Get(db, coll)) c->DropIndex(Utf8Field(record, "name"));
  } else {
    return std::unexpected(CorruptRecord(fmt::format("unknown operation '{}'", op)));
  }
  return {};
}

// ---- catalog ----

std::shared_ptr<Collection> Store::Get(const std::string& db, const std::string& coll) const {
  sync::ReaderLock lock(catalogMutex_);
  auto d = databases_.find(db);
  if (d == databases_.end()) return nullptr;
  auto c = d->second.find(coll);
  return c == d->second.end() ? nullptr : c->second;
}

std::shared_ptr<Collection> Store::GetOrCreateLocked(const std::string& db, const std::string& coll, bool* created) {
  auto& collections = databases_[db];
  auto [it, inserted] = collections.try_emplace(coll);
  if (inserted) it->second = std::make_shared<Collection>();
  *created = inserted;
  return it->second;
}

// Hands the collection's lock to the caller, which the analysis cannot follow.
std::pair<std::shared_ptr<Collection>, std::unique_lock<sync::SharedMutex>> Store::LockForWrite(
    const std::string& db, const std::string& coll, bool* created) VANTREL_NO_THREAD_SAFETY_ANALYSIS {
  while (true) {
    std::shared_ptr<Collection> c = Get(db, coll);
    bool made = false;
    if (!c) {
      sync::WriterLock catalog(catalogMutex_);
      c = GetOrCreateLocked(db, coll, &made);
      if (made) journal_->Write(journal_->Append(SimpleRecord("create", db, &coll)));
    }
    std::unique_lock lock(c->Mutex(), std::defer_lock);
    c->writersAsking.fetch_add(1, std::memory_order_relaxed);
    LockSpinningFirst(lock);
    c->writersAdmitted.fetch_add(1, std::memory_order_relaxed);
    if (c->dropped) continue;  // dropped while we waited: look it up again
    if (created) *created = made;
    return {std::move(c), std::move(lock)};
  }
}

std::int64_t Store::DataBytes() const {
  sync::ReaderLock lock(catalogMutex_);
  std::int64_t total = 0;
  for (const auto& [name, collections] : databases_) {
    for (const auto& [collName, c] : collections) total += c->DataBytes();
  }
  return total;
}

// ---- writes ----

WriteResult Store::Insert(const std::string& db, const std::string& coll, const std::vector<DocSpan>& docs,
                          bool ordered) {
  // Copies and journal records are made before taking the collection's lock, so that
  // concurrent inserters hold it only for the index checks.
  struct Prepared {
    Outcome<DocPtr> doc;
    std::string record;
  };
  std::vector<Prepared> prepared;
  prepared.reserve(docs.size());
  for (const DocSpan& span : docs) {
    const BsonView given = span.View();
    auto built = PrepareInsert(given.get());
    if (!built) {
      prepared.push_back({std::unexpected(built.error()), {}});
      if (ordered) break;
      continue;
    }
    std::string record = PutRecord(db, coll, **built);
    prepared.push_back({std::move(*built), std::move(record)});
  }

  sync::ReaderLock gate(gate_);
  WriteResult result;
  auto [c, lock] = LockForWrite(db, coll);
  c->Mutex().AssertHeld();
  const std::string ns = db + "." + coll;
  std::string records;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    if (!prepared[i].doc) {
      result.errors.push_back({i, prepared[i].doc.error(), std::nullopt});
      if (ordered) break;
      continue;
    }
    auto inserted = c->InsertUnlessDuplicate(std::move(*prepared[i].doc));
    if (!inserted) {
      result.errors.push_back(DuplicateError(i, ns, std::move(inserted.error())));
      if (ordered) break;
      continue;
    }
    if (prepared.size() == 1) {
      records = std::move(prepared[i].record);
    } else {
      records += prepared[i].record;
    }
    ++result.n;
  }
  // The write happens after the collection is unlocked, grouped with other writers'.
  const std::uint64_t end = journal_->Append(std::move(records));
  lock.unlock();
  journal_->Write(end);
  return result;
}

WriteResult Store::UpdateDocuments(const std::string& db, const std::string& coll, std::size_t count,
                                   const UpdateSource& statementAt, bool ordered, bool countEach) {
  sync::ReaderLock gate(gate_);
  WriteResult result;
  // Statements are parsed group by group, as they are applied. Until one parses, nothing
  // is locked and the collection is not created.
  std::size_t next = 0;
  std::optional<Outcome<UpdateStatement>> firstGood;
  for (; next < count && !firstGood; ++next) {
    Outcome<UpdateStatement> statement = statementAt(next);
    if (statement) {
      firstGood.emplace(std::move(statement));
      break;
    }
    result.errors.push_back({next, std::move(statement.error()), std::nullopt});
    if (ordered) return result;
  }
  if (!firstGood) return result;

  bool stopped = false;
  // A long bulk update gives the collection up between groups of statements, as MongoDB
  // yields, so that other writers and readers wait for one group rather than for all of
  // it. Each statement still applies whole, and in order.
  // Each group's records are built in this buffer and handed to the journal without a
  // copy; the journal gives back an emptied buffer of its own, so none has to grow anew.
  std::string records;
  UpdateApplier applier(db, coll, result, records);
  // A group's statements and what was worked out for them stay until the next group
  // takes their places, so that they are freed on the threads that fill those places.
  std::vector<std::optional<Outcome<UpdateStatement>>> parsed;
  std::vector<UpdateApplier::Prepared> prepared;
  std::uint64_t journalEnd = 0;
  std::shared_ptr<Collection> previous;  // the collection the last group locked
  bool writersWaited = false;            // when the last group gave the lock up
  do {
    const std::size_t groupStart = next;
    const std::size_t groupEnd =
        std::min(count, next + (writersWaited ? kUpdatesPerLockWhileWritersWait : kUpdatesPerLock));
    parsed.resize(groupEnd - groupStart);
    const bool firstParsed = firstGood.has_value();
    if (firstParsed) parsed[0] = std::move(firstGood);
    firstGood.reset();
    auto parse = [&](std::size_t k) {
      if (k != 0 || !firstParsed) parsed[k].emplace(statementAt(groupStart + k));
    };
    // A long group is parsed and worked out ahead on several threads, under the lock; the
    // statements still take effect one by one, in order, below. A short one is parsed
    // before the lock is taken.
    const bool ahead = groupEnd - groupStart >= kMinUpdatesWorkedOutAhead && workers_.Threads() > 0;
    if (!ahead) {
      for (std::size_t k = 0; k < parsed.size(); ++k) parse(k);
    }
    if (previous) previous->LetWaitingWritersIn();
    auto [c, lock] = LockForWrite(db, coll);
    c->Mutex().AssertHeld();
    previous = c;
    records.clear();
    applier.StartGroup(*c);
    if (ahead) {
      prepared.resize(groupEnd - groupStart);
      workers_.ForChunks(groupEnd - groupStart, kUpdatesPerChunk, [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
          parse(k);
          prepared[k] = *parsed[k] ? applier.Prepare(**parsed[k]) : UpdateApplier::Prepared();
        }
      });
      applier.WatchFilters(parsed, prepared);
    }
    for (; next < groupEnd && !stopped; ++next) {
      Outcome<UpdateStatement>& statement = *parsed[next - groupStart];
      std::optional<WriteError> failure;
      const std::int64_t nBefore = result.n;
      const std::int64_t modifiedBefore = result.nModified;
      if (!statement) {
        failure = WriteError{next, std::move(statement.error()), std::nullopt};
      } else {
        failure = applier.Apply(next, *statement, ahead ? &prepared[next - groupStart] : nullptr);
      }
      if (failure) {
        result.errors.push_back(std::move(*failure));
        stopped = ordered;
      } else if (countEach) {
        result.applied.push_back({next, result.n - nBefore, result.nModified - modifiedBefore});
      }
    }
    // The write happens after the collection is unlocked, grouped with other writers', on
    // the journal's thread while the next group runs; the command waits for it at the end.
    journalEnd = journal_->Append(std::move(records));
    writersWaited = c->WritersWaiting();
    lock.unlock();
    journal_->WriteSoon(journalEnd);
  } while (next < count && !stopped);
  journal_->Write(journalEnd);
  // The last group's, outside the lock.
  workers_.ForChunks(prepared.size(), kUpdatesPerChunk, [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) prepared[k] = {};
  });
  return result;
}

WriteResult Store::Delete(const std::string& db, const std::string& coll,
                          const std::vector<DeleteStatement>& statements, bool ordered) {
  (void)ordered;  // deletes of supported filters cannot fail one by one
  sync::ReaderLock gate(gate_);
  WriteResult result;
  auto c = Get(db, coll);
  if (!c) return result;
  std::uint64_t end = 0;
  {
    sync::WriterLock lock(c->Mutex());
    if (c->dropped) return result;
    std::string records;
    for (const DeleteStatement& s : statements) {
      for (const Record& record : c->Query(s.filter, {}, 0, s.onlyOne ? 1 : 0)) {
        const BsonView view = record.doc->View();
        records += DeleteRecord(db, coll, Lookup(view.get(), "_id"));
        c->Remove(record.seq);
        ++result.n;
      }
    }
    // The write happens after the collection is unlocked, grouped with other writers'.
    end = journal_->Append(records);
  }
  journal_->Write(end);
  return result;
}

// ---- reads ----

std::vector<DocPtr> Store::Find(const std::string& db, const std::string& coll, const Filter& filter,
                                const SortOrder& sort, std::size_t skip, std::size_t limit) const {
  auto c = Get(db, coll);
  if (!c) return {};
  SpinningReaderLock lock(c->Mutex());
  std::vector<DocPtr> docs;
  if (!sort.empty()) {
    for (auto& record : c->Query(filter, sort, skip, limit)) docs.push_back(std::move(record.doc));
    return docs;
  }
  // A read in natural order gives the collection up after every so many records, so that
  // writers wait for one step of it rather than for all of it: reading far into a large
  // collection, or skipping far along an index (a sealing pass's later pages of pending
  // transactions), took milliseconds, every insert waiting meanwhile. A dropped collection
  // is read to the end as it was: the read then happened before the drop.
  Collection::NaturalScan scan{.skip = skip, .limit = limit};
  while (true) {
    c->ScanStep(filter, scan, kRecordsPerReadStep, docs);
    if (scan.done) return docs;
    lock.Unlock();
    c->LetWaitingWritersIn();
    lock.Lock();
  }
}

std::vector<std::string> Store::ListCollections(const std::string& db) const {
  sync::ReaderLock lock(catalogMutex_);
  std::vector<std::string> names;
  auto d = databases_.find(db);
  if (d == databases_.end()) return names;
  for (const auto& [name, c] : d->second) names.push_back(name);
  return names;
}

std::vector<DatabaseInfo> Store::ListDatabases() const {
  sync::ReaderLock lock(catalogMutex_);
  std::vector<DatabaseInfo> out;
  for (const auto& [name, collections] : databases_) {
    DatabaseInfo info{name, 0};
    for (const auto& [collName, c] : collections) info.sizeOnDisk += c->DataBytes();
    out.push_back(std::move(info));
  }
  return out;
}

Outcome<std::vector<IndexDefinition>> Store::ListIndexes(const std::string& db, const std::string& coll) const {
  auto c = Get(db, coll);
  if (!c) return std::unexpected(codes::NamespaceNotFound(fmt::format("ns does not exist: {}.{}", db, coll)));
  sync::ReaderLock lock(c->Mutex());
  return c->Indexes();
}

// ---- catalog changes ----

Done Store::CreateCollection(const std::string& db, const std::string& coll) {
  sync::ReaderLock gate(gate_);
  sync::WriterLock catalog(catalogMutex_);
  bool created = false;
  (void)GetOrCreateLocked(db, coll, &created);
  if (!created) {
    return std::unexpected(codes::NamespaceExists(fmt::format("Collection already exists. NS: {}.{}", db, coll)));
  }
  journal_->Write(journal_->Append(SimpleRecord("create", db, &coll)));
  return {};
}

Outcome<std::size_t> Store::DropCollection(const std::string& db, const std::string& coll) {
  sync::ReaderLock gate(gate_);
  sync::WriterLock catalog(catalogMutex_);
  auto d = databases_.find(db);
  if (d == databases_.end()) return std::unexpected(codes::NamespaceNotFound("ns not found"));
  auto c = d->second.find(coll);
  if (c == d->second.end()) return std::unexpected(codes::NamespaceNotFound("ns not found"));
  std::size_t indexes = 0;
  {
    sync::WriterLock lock(c->second->Mutex());
    c->second->dropped = true;
    indexes = c->second->Indexes().size();
    journal_->Write(journal_->Append(SimpleRecord("drop", db, &coll)));
  }
  d->second.erase(c);
  if (d->second.empty()) databases_.erase(d);
  return indexes;
}

void Store::DropDatabase(const std::string& db) {
  sync::ReaderLock gate(gate_);
  sync::WriterLock catalog(catalogMutex_);
  auto d = databases_.find(db);
  if (d == databases_.end()) return;
  for (auto& [name, c] : d->second) {
    sync::WriterLock lock(c->Mutex());
    c->dropped = true;
  }
  journal_->Write(journal_->Append(SimpleRecord("dropDatabase", db, nullptr)));
  databases_.erase(d);
}

Outcome<CreateIndexesResult> Store::CreateIndexes(const std::string& db, const std::string& coll,
                                                  const std::vector<IndexDefinition>& definitions) {
  sync::ReaderLock gate(gate_);
  CreateIndexesResult result;
  auto [c, lock] = LockForWrite(db, coll, &result.createdCollectionAutomatically);
  c->Mutex().AssertHeld();
  result.numIndexesBefore = c->Indexes().size();
  const std::string ns = db + "." + coll;
  std::vector<const IndexDefinition*> toBuild;
  for (const IndexDefinition& definition : definitions) {
    const IndexDefinition* sameName = c->FindIndex(definition.name);
    if (sameName && sameName->SameKeyAndOptions(definition)) continue;
    if (sameName) {
      return std::unexpected(codes::IndexOptionsConflict(fmt::format(
          "An existing index has the same name as the requested index. Requested index: {{ key: {{ {}: {} }}, "
          "name: \"{}\"{} }}, existing index: {{ key: {{ {}: {} }}, name: \"{}\"{} }}",
          definition.path, definition.direction, definition.name, definition.unique ? ", unique: true" : "",
          sameName->path, sameName->direction, sameName->name, sameName->unique ? ", unique: true" : "")));
    }
    for (const IndexDefinition& existing : c->Indexes()) {
      if (existing.path == definition.path && existing.direction == definition.direction) {
        return std::unexpected(
            codes::IndexOptionsConflict(fmt::format("Index already exists with a different name: {}", existing.name)));
      }
    }
    toBuild.push_back(&definition);
  }
  std::string records;
  for (const IndexDefinition* definition : toBuild) {
    if (auto built = c->AddIndex(*definition, ns); !built) {
      journal_->Write(journal_->Append(records));
      return std::unexpected(built.error());
    }
    records += IndexRecord(db, coll, *definition);
  }
  journal_->Write(journal_->Append(records));
  result.numIndexesAfter = c->Indexes().size();
  result.allExisted = toBuild.empty();
  return result;
}

Outcome<std::size_t> Store::DropIndexes(const std::string& db, const std::string& coll, const IndexSelector& select) {
  sync::ReaderLock gate(gate_);
  auto c = Get(db, coll);
  if (!c) return std::unexpected(codes::NamespaceNotFound(fmt::format("ns not found {}.{}", db, coll)));
  sync::WriterLock lock(c->Mutex());
  if (c->dropped) return std::unexpected(codes::NamespaceNotFound(fmt::format("ns not found {}.{}", db, coll)));
  const std::size_t before = c->Indexes().size();
  auto names = select(c->Indexes());
  if (!names) return std::unexpected(names.error());
  std::string records;
  for (const std::string& name : *names) {
    c->DropIndex(name);
    records += SimpleRecord("dropIndex", db, &coll, &name);
  }
  journal_->Write(journal_->Append(records));
  return before;
}

// ---- durability ----

void Store::SyncJournal() {
  sync::ReaderLock gate(gate_);
  if (!closed_) journal_->Sync();
}

void Store::FlushLoop() {
  sync::MutexLock lock(flushMutex_);
  while (!stopping_) {
    lock.WaitFor(flushWake_, std::chrono::milliseconds(options_.journalCommitMs));
    if (stopping_) break;
    lock.Unlock();
    {
      sync::ReaderLock gate(gate_);
      if (!closed_) journal_->Sync();
    }
    CompactIfNeeded();
    lock.Lock();
  }
}

void Store::CompactIfNeeded() {
  if (compacting_.load()) return;
  std::uint64_t journalBytes = 0;
  {
    sync::ReaderLock gate(gate_);
    journalBytes = journal_ ? journal_->Size() : 0;
  }
  const auto dataBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(DataBytes(), 0));
  if (journalBytes <= std::max(dataBytes, options_.compactMinBytes)) return;
  if (compactor_.joinable()) compactor_.join();
  compacting_ = true;
  // On a thread of its own, so that the journal is still flushed every interval while a
  // large snapshot is written.
  compactor_ = std::thread([this] {
    if (auto compacted = Compact(); !compacted) {
      std::fprintf(stderr, "devstore: compaction failed, the journal keeps growing: %s\n",
                   compacted.error().message.c_str());
    }
    compacting_ = false;
  });
}

namespace {

// The documents of `records` in natural order. Every writer waits while they are copied,
// and one collection of 900,000 documents took 86 ms to copy on one thread, so a large
// one is copied in parts by record number, on the workers.
std::vector<DocPtr> CopyDocuments(const std::map<std::uint64_t, DocPtr>& records, parallel::Workers& workers) {
  constexpr std::size_t kMinDocumentsPerPart = 32768;
  const std::size_t parts = std::min(records.size() / kMinDocumentsPerPart, workers.Threads() + 1);
  std::vector<DocPtr> docs;
  docs.reserve(records.size());
  if (parts < 2) {
    for (const auto& [seq, doc] : records) docs.push_back(doc);
    return docs;
  }
  const std::uint64_t first = records.begin()->first;
  const std::uint64_t span = (records.rbegin()->first - first) / parts + 1;
  std::vector<std::vector<DocPtr>> copied(parts);
  workers.ForChunks(parts, 1, [&](std::size_t from, std::size_t to) {
    for (std::size_t part = from; part < to; ++part) {
      const auto end = records.lower_bound(first + (part + 1) * span);
      for (auto it = records.lower_bound(first + part * span); it != end; ++it) copied[part].push_back(it->second);
    }
  });
  for (auto& part : copied) std::move(part.begin(), part.end(), std::back_inserter(docs));
  return docs;
}

}  // namespace

Store::CatalogCopy Store::CopyCatalog() {
  CatalogCopy copy;
  sync::ReaderLock catalog(catalogMutex_);
  for (const auto& [db, collections] : databases_) {
    for (const auto& [coll, c] : collections) {
      sync::ReaderLock lock(c->Mutex());
      CollectionCopy& out = copy.emplace_back(CollectionCopy{db, coll, {}, {}});
      out.indexes.assign(c->Indexes().begin() + 1, c->Indexes().end());
      out.docs = CopyDocuments(c->Records(), workers_);
    }
  }
  return copy;
}

namespace {

std::string SerializeSnapshot(const Store::CatalogCopy& catalog, std::uint64_t generation) {
  std::string out;
  std::size_t bytes = 0;
  for (const auto& c : catalog) {
    const std::size_t recordFields = 64 + c.db.size() + c.coll.size();
    for (const auto& doc : c.docs) bytes += recordFields + doc->Size();
  }
  out.reserve(bytes + 4096);
  BsonPtr header = NewBson();
  bson_append_utf8(header.get(), "snapshot", 8, "devstore", 8);
  bson_append_int64(header.get(), "generation", 10, static_cast<std::int64_t>(generation));
  out += EncodeRecord(header.get());
  for (const auto& c : catalog) {
    out += SimpleRecord("create", c.db, &c.coll);
    for (const auto& index : c.indexes) out += IndexRecord(c.db, c.coll, index);
    for (const auto& doc : c.docs) AppendPutRecord(out, c.db, c.coll, doc->Data(), doc->Size());
  }
  BsonPtr end = NewBson();
  bson_append_bool(end.get(), "end", 3, true);
  out += EncodeRecord(end.get());
  return out;
}

}  // namespace

Done Store::Compact() {
  std::uint64_t next = 0;
  CatalogCopy catalog;
  std::unique_ptr<Journal> journal;
  {
    // The next journal is made, and most of the old one flushed, before writers are held
    // up for the rest. Only compaction changes the generation.
    sync::ReaderLock gate(gate_);
    if (closed_) return {};
    next = generation_ + 1;
    const std::string nextPath = options_.dbpath + "/" + JournalName(next);
    auto opened = Journal::Open(nextPath, 0);
    if (!opened) {
      std::error_code ec;
      std::filesystem::remove(nextPath, ec);
      return std::unexpected(opened.error());
    }
    journal = std::move(*opened);
    journal_->Sync();
  }
  {
    // Writers wait only while the journal is switched and the catalog copied: documents
    // are never changed in place, so the copy shares them.
    sync::WriterLock gate(gate_);
    if (closed_) return {};
    // Every record of the old journal is durable before any of the new one is written.
    journal_->Sync();
    journal_ = std::move(journal);
    generation_ = next;
    catalog = CopyCatalog();
  }
  // Until the snapshot is renamed into place, a restart replays the old journal and then
  // the new one.
  if (auto written = WriteFileAtomically(options_.dbpath, std::string(kSnapshotName), SerializeSnapshot(catalog, next));
      !written) {
    return written;
  }
  // Every older journal is in the snapshot now: the one just switched from, and those
  // that earlier compactions which failed to write their snapshot had to keep.
  RemoveJournalsBefore(next);
  return {};
}

void Store::RemoveJournalsBefore(std::uint64_t generation) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(options_.dbpath, ec)) {
    const auto older = JournalGeneration(entry.path().filename().string());
    if (older && *older < generation) std::filesystem::remove(entry.path(), ec);
  }
}

// Takes the gate for good (the store stays closed), which the analysis reports as a lock
// still held.
void Store::Shutdown() VANTREL_NO_THREAD_SAFETY_ANALYSIS {
  {
    sync::MutexLock lock(flushMutex_);
    stopping_ = true;
  }
  flushWake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  if (compactor_.joinable()) compactor_.join();
  gate_.lock();  // waits for writes in progress; never released
  closed_ = true;
  journal_->Sync();
}

}  // namespace vantrel::devstore
