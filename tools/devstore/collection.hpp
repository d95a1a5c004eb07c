#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/utils/sync/mutex.hpp"
#include "tools/devstore/command_error.hpp"
#include "tools/devstore/query.hpp"
#include "tools/devstore/sharded_map.hpp"

namespace vantrel::devstore {

// A single-key index: {path: direction}, unique or not.
struct IndexDefinition {
  std::string name;
  std::string path;
  int direction = 1;
  bool unique = false;

  [[nodiscard]] bool SameKeyAndOptions(const IndexDefinition& other) const {
    return path == other.path && direction == other.direction && unique == other.unique;
  }
};

// The default name MongoDB gives an index: "<path>_<direction>".
[[nodiscard]] std::string DefaultIndexName(const std::string& path, int direction);

struct DuplicateKey {
  std::string indexName;
  std::string path;
  OwnedValue key;
};

// One stored entry: the document and its record number (insertion order).
struct Record {
  std::uint64_t seq;
  DocPtr doc;
  // Where the collection holds the document: valid while the document stays in the
  // collection, for as long as the caller holds the collection's lock.
  const DocPtr* slot = nullptr;
};

// The documents of one collection and their indexes. Not internally synchronised:
// callers hold Mutex() shared to read and exclusive to write, as each method states.
class Collection {
 public:
  Collection();

  // The collection's lock. The store holds it across several calls (and hands it from the
  // function that finds the collection to the command that writes it), so callers take it.
  [[nodiscard]] sync::SharedMutex& Mutex() const VANTREL_RETURN_CAPABILITY(mutex_) { return mutex_; }
  // Set when the collection is dropped; a writer that finds it set looks the collection up
  // again.
  bool dropped VANTREL_GUARDED_BY(mutex_) = false;
  // Writers that have asked for Mutex(), and those of them that got it.
  std::atomic<std::uint64_t> writersAsking{0};
  std::atomic<std::uint64_t> writersAdmitted{0};
  // Called by a long command between its steps, after it gave Mutex() up: waits (briefly)
  // until the writers then waiting have had their turn. Without this, the command takes the
  // lock again before they wake, step after step, and they wait for the whole command.
  void LetWaitingWritersIn() const;
  // Whether writers other than the holder wait for Mutex() now.
  [[nodiscard]] bool WritersWaiting() const {
    return writersAsking.load(std::memory_order_relaxed) > writersAdmitted.load(std::memory_order_relaxed);
  }

  std::uint64_t Insert(DocPtr doc) VANTREL_REQUIRES(mutex_);
  // Inserts `doc` unless a unique index already holds one of its keys; that key is then
  // returned and nothing changes.
  [[nodiscard]] std::expected<std::uint64_t, DuplicateKey> InsertUnlessDuplicate(DocPtr doc) VANTREL_REQUIRES(mutex_);
  // How replacing one document with another changes its index keys (defined below).
  struct KeyChange;
  using KeyChanges = std::vector<KeyChange>;
  // Works out the key changes of replacing the document `seq`, `old`, with `doc`, without
  // changing anything, so that several threads may do it at once under a shared hold;
  // valid while the indexes and that document stay as they are.
  [[nodiscard]] KeyChanges PlanKeyChanges(std::uint64_t seq, const Document& old, const Document& doc) const
      VANTREL_REQUIRES_SHARED(mutex_);

  // Replaces the document `seq` with `doc` unless a unique index holds one of its new keys
  // for another document; that key is then returned and nothing changes.
  [[nodiscard]] std::optional<DuplicateKey> ReplaceUnlessDuplicate(std::uint64_t seq, DocPtr doc)
      VANTREL_REQUIRES(mutex_);
  // The same for the document a query found (under the same hold of the lock), with the
  // key changes planned from the document its slot holds now.
  [[nodiscard]] std::optional<DuplicateKey> ReplaceUnlessDuplicate(const Record& found, DocPtr doc, KeyChanges changes)
      VANTREL_REQUIRES(mutex_);
  void Replace(std::uint64_t seq, DocPtr doc) VANTREL_REQUIRES(mutex_);
  void Remove(std::uint64_t seq) VANTREL_REQUIRES(mutex_);
  // Inserts or replaces the document with the same _id (journal replay).
  void Put(DocPtr doc) VANTREL_REQUIRES(mutex_);
  // Removes the document whose _id equals `id`, if any (journal replay).
  void RemoveById(const Element& id) VANTREL_REQUIRES(mutex_);

  // The matching records: sorted by `sort` (natural order when empty), then `skip`
  // skipped and at most `limit` kept (0 = no limit).
  [[nodiscard]] std::vector<Record> Query(const Filter& filter, const SortOrder& sort, std::size_t skip,
                                          std::size_t limit) const VANTREL_REQUIRES_SHARED(mutex_);

  // A read of the matching records in natural order, done in steps so that a reader can
  // give the lock up between them, as MongoDB's reads yield. It walks the whole collection,
  // or the entries of an index whose key an equality of the filter names (entries with
  // equal keys are in natural order too), so a read that skips far into a large collection
  // holds the lock for one step at a time. Each step goes on from the first record after
  // the last one it visited: records inserted meanwhile (their numbers are higher) are seen
  // once the scan reaches them, removed ones are not, and a replaced one is read as it is
  // when the scan gets there.
  struct NaturalScan {
    std::uint64_t nextSeq = 0;  // the record the next step starts at (or the first after it)
    std::size_t skip = 0;       // matches still to be skipped
    std::size_t limit = 0;      // matches to keep at most (0 = no limit)
    bool done = false;
  };
  // Visits at most `visits` records of `scan`, appending the matches it keeps to `out`,
  // which holds what the scan's earlier steps kept; sets scan.done once it is complete.
  // Run to the end without changes between steps, it keeps what Query(filter, {}, skip,
  // limit) finds.
  void ScanStep(const Filter& filter, NaturalScan& scan, std::size_t visits, std::vector<DocPtr>& out) const
      VANTREL_REQUIRES_SHARED(mutex_);

  [[nodiscard]] const std::vector<IndexDefinition>& Indexes() const VANTREL_REQUIRES_SHARED(mutex_) { return indexes_; }
  [[nodiscard]] const IndexDefinition* FindIndex(std::string_view name) const VANTREL_REQUIRES_SHARED(mutex_);
  // Builds the index over the stored documents; fails with 11000 when a unique index
  // finds two documents with the same key (missing keys count as null).
  [[nodiscard]] Done AddIndex(const IndexDefinition& definition, const std::string& ns) VANTREL_REQUIRES(mutex_);
  // Adds without checking uniqueness (journal replay of an index that was valid).
  void AddIndexUnchecked(const IndexDefinition& definition) VANTREL_REQUIRES(mutex_);
  void DropIndex(std::string_view name) VANTREL_REQUIRES(mutex_);

  [[nodiscard]] std::size_t Count() const VANTREL_REQUIRES_SHARED(mutex_) { return docs_.size(); }
  [[nodiscard]] std::int64_t DataBytes() const { return dataBytes_.load(std::memory_order_relaxed); }
  // Every record in natural order (snapshots).
  [[nodiscard]] const std::map<std::uint64_t, DocPtr>& Records() const VANTREL_REQUIRES_SHARED(mutex_) { return docs_; }

 private:
  // One index entry. Entries with equal keys are ordered by record number, so one
  // document's entry is found (and removed) in logarithmic time however many documents
  // share its key.
  struct IndexEntry {
    OwnedValue key;
    std::uint64_t seq;
    // The document's slot in docs_ (stable until the document is removed): a query reads
    // the document without a second search, of docs_.
    const DocPtr* doc = nullptr;
  };
  struct IndexEntryLess {
    using is_transparent = void;
    bool operator()(const IndexEntry& a, const IndexEntry& b) const {
      const int c = CompareOwned(a.key, b.key);
      return c != 0 ? c < 0 : a.seq < b.seq;
    }
    bool operator()(const IndexEntry& a, const OwnedValue& key) const { return CompareOwned(a.key, key) < 0; }
    bool operator()(const OwnedValue& key, const IndexEntry& b) const { return CompareOwned(key, b.key) < 0; }
  };
  using Entries = std::set<IndexEntry, IndexEntryLess>;

 public:
  struct KeyChange {
    bool sawArray = false;
    bool changed = false;
    OwnedValue oldKey;
    OwnedValue newKey;
    // The document's entry under oldKey, found while planning (a replacement then does not
    // search for it again).
    std::optional<Entries::const_iterator> oldEntry;
  };

 private:
  struct IndexData {
    Entries entries;
    // True once a document held an array on the path: equality and order over such an
    // index no longer follow MongoDB's array rules, so queries stop using it.
    bool multikey = false;
    // A unique index's entries with UTF-8 string keys, by their text (which points into
    // the entry): an equality lookup of a string finds its entry without walking the tree.
    // Symbols compare equal to strings of the same text, so once one is indexed the lookup
    // goes back to the tree.
    ShardedMap<std::string_view, Entries::const_iterator> byText;
    bool byTextComplete = true;

    // Keep byText in step with a unique index: called with every entry added, and with
    // the key of every entry about to leave.
    void Track(Entries::const_iterator entry);
    void Untrack(const OwnedValue& key);
    // The entry of a unique index whose key is `key` (end() when none); nullopt when only
    // the tree can tell.
    [[nodiscard]] std::optional<Entries::const_iterator> FindByText(const OwnedValue& key) const;

    // Where a read along the entries of one key last stopped, and how many entries of the
    // key lie before that place: a later read of the key that skips at least as many starts
    // there instead of walking them again. A sealing pass reads its pending transactions
    // page after page, each page skipping all the pages before it; walking them took
    // tens of milliseconds a page in a large pass.
    struct Place {
      std::uint64_t seq = 0;   // before the entry of record `seq`, or where it would be
      std::size_t before = 0;  // entries of the key with a lower record number
    };
    struct SkipMark {
      // Readers set the mark under a shared hold of the collection, so they take this too;
      // a writer holding the collection exclusively needs not.
      sync::Mutex mutex;
      bool valid VANTREL_GUARDED_BY(mutex) = false;
      OwnedValue key VANTREL_GUARDED_BY(mutex);
      Place place VANTREL_GUARDED_BY(mutex);
    };
    std::unique_ptr<SkipMark> mark = std::make_unique<SkipMark>();

    // Every change of `entries` goes through these, which keep the mark's count exact.
    std::pair<Entries::const_iterator, bool> Insert(IndexEntry entry);
    Entries::const_iterator InsertAt(Entries::const_iterator hint, IndexEntry entry);
    void Erase(Entries::const_iterator entry);
    void Erase(OwnedValue key, std::uint64_t seq);
    void CountIn(const OwnedValue& key, std::uint64_t seq, int change);
    // The mark's place, when it stands among the entries of `key`.
    [[nodiscard]] std::optional<Place> MarkOn(const OwnedValue& key) const;
    void SetMark(const OwnedValue& key, Place place) const;
  };

  [[nodiscard]] OwnedValue KeyFor(std::size_t index, const bson_t* doc, bool* sawArray) const
      VANTREL_REQUIRES_SHARED(mutex_);
  void AddEntries(std::uint64_t seq, const DocPtr& slot) VANTREL_REQUIRES(mutex_);
  [[nodiscard]] std::optional<DuplicateKey> ReplaceChecked(std::uint64_t seq, DocPtr& slot, DocPtr doc,
                                                           KeyChanges changes, bool checkUnique)
      VANTREL_REQUIRES(mutex_);
  void RemoveEntries(std::uint64_t seq, const Document& doc) VANTREL_REQUIRES(mutex_);
  // The entries whose key equals `key`: from `first` while the key stays equal.
  struct IndexRange {
    std::size_t index;
    Entries::const_iterator first;
    OwnedValue key;
    bool exact;  // every entry in the range matches the whole filter
  };
  [[nodiscard]] std::optional<IndexRange> CandidatesFromIndex(const Filter& filter) const
      VANTREL_REQUIRES_SHARED(mutex_);
  // ScanStep along the entries of `range`.
  void IndexScanStep(const IndexRange& range, const Filter& filter, NaturalScan& scan, std::size_t visits,
                     std::vector<DocPtr>& out) const VANTREL_REQUIRES_SHARED(mutex_);
  [[nodiscard]] std::optional<std::size_t> OrderingIndex(const SortOrder& sort) const VANTREL_REQUIRES_SHARED(mutex_);

  mutable sync::SharedMutex mutex_;
  std::map<std::uint64_t, DocPtr> docs_ VANTREL_GUARDED_BY(mutex_);
  std::vector<IndexDefinition> indexes_ VANTREL_GUARDED_BY(mutex_);  // [0] is _id_
  std::vector<IndexData> data_ VANTREL_GUARDED_BY(mutex_);
  std::uint64_t nextSeq_ VANTREL_GUARDED_BY(mutex_) = 1;
  std::atomic<std::int64_t> dataBytes_{0};
};

}  // namespace vantrel::devstore
