/*
 * Stores a collection's documents by record number and keeps one sorted entry set per index beside
 * them. indexes_[i] and data_[i] describe the same index, and position 0 is the _id index. Entries
 * hold the address of the document's slot in docs_, so a replacement only has to touch entries
 * whose key changed. Checked writes test every unique key before changing anything. Query answers
 * a read in one go, while ScanStep works in bounded steps that resume by record number. Writers
 * need the collection's lock exclusively; readers may share it, and the mark they leave in an
 * index has its own mutex.
 */
#include "tools/devstore/collection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace vantrel::devstore {
namespace {

// A record with its sort values taken out once, so that comparisons need not search the document
// again. keys[k] belongs to the k-th sort field.
struct SortedRecord {
  std::vector<Element> keys;
  Record record;
};

// A regex selects by pattern, and an array operand can match a whole array or an element of one.
// Neither corresponds to a single run of equal keys in an index.
bool UsableForEquality(const bson_iter_t& operand) {
  const bson_type_t type = bson_iter_type(&operand);
  return type != BSON_TYPE_ARRAY && type != BSON_TYPE_REGEX;
}

}  // namespace

std::string DefaultIndexName(const std::string& path, int direction) { return fmt::format("{}_{}", path, direction); }

// The _id index must come first and stay there: Put and RemoveById read data_[0] directly, and
// DropIndex begins its search at 1.
Collection::Collection() {
  indexes_.push_back({"_id_", "_id", 1, true});
  data_.emplace_back();
}

// Adds a string key to the text lookup, which stores the entry's iterator, so the entry must
// already be in the set. A key that sorts among strings but has no UTF-8 text could be missed by
// that lookup. Once one turns up, the lookup is given up and searches go through the ordered set.
void Collection::IndexData::Track(Entries::const_iterator entry) {
  if (const auto text = entry->key.Utf8Text()) {
    byText.Emplace(*text, entry);
  } else if (entry->key.InStringBracket()) {
    byTextComplete = false;
    byText.Clear();
  }
}

// Has to run before the entry is erased, or the lookup would keep an iterator to a removed entry.
void Collection::IndexData::Untrack(const OwnedValue& key) {
  if (const auto text = key.Utf8Text(); text && byTextComplete) byText.Erase(*text);
}

// Distinguishes two kinds of failure. An empty result means the lookup cannot tell and the ordered
// set must be searched; entries.end() means the key is known to be absent, which callers can use
// as an empty range.
std::optional<Collection::Entries::const_iterator> Collection::IndexData::FindByText(const OwnedValue& key) const {
  const auto text = key.Utf8Text();
  if (!text || !byTextComplete) return std::nullopt;
  const Entries::const_iterator* found = byText.Find(*text);
  return found == nullptr ? entries.end() : *found;
}

// Runs under the collection's exclusive lock, which keeps out every reader that could take
// the mark's mutex: an either-or the analysis cannot express.
void Collection::IndexData::CountIn(const OwnedValue& key, std::uint64_t seq,
                                    int change) VANTREL_NO_THREAD_SAFETY_ANALYSIS {
  // before is the number of entries of the marked key with a smaller record number than the mark.
  // With the mark at record 50 and before at 10, adding the same key for record 20 makes it 11,
  // while adding it for record 60 changes nothing.
  if (mark->valid && seq < mark->place.seq && CompareOwned(key, mark->key) == 0) {
    mark->place.before = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(mark->place.before) + change);
  }
}

std::pair<Collection::Entries::const_iterator, bool> Collection::IndexData::Insert(IndexEntry entry) {
  const auto [at, inserted] = entries.insert(std::move(entry));
  // An entry is identified by key and record number together, so different records may share a
  // key. Only a real insertion may move the mark's count.
  if (inserted) CountIn(at->key, at->seq, +1);
  return {at, inserted};
}

// Counts the entry without asking whether it was new, so the caller must know that this key and
// record number are not yet present. InsertUnlessDuplicate guarantees that with a fresh number.
Collection::Entries::const_iterator Collection::IndexData::InsertAt(Entries::const_iterator hint, IndexEntry entry) {
  const auto at = entries.emplace_hint(hint, std::move(entry));
  CountIn(at->key, at->seq, +1);
  return at;
}

void Collection::IndexData::Erase(Entries::const_iterator entry) {
  // Counted first, because the key and record number are read through the iterator that erase
  // invalidates.
  CountIn(entry->key, entry->seq, -1);
  entries.erase(entry);
}

void Collection::IndexData::Erase(OwnedValue key, std::uint64_t seq) {
  const auto entry = entries.find(IndexEntry{std::move(key), seq});
  if (entry != entries.end()) Erase(entry);
}

// An index has one mark, for one key, and a request for another key finds nothing. The place is
// returned by value, so it can be used after the mutex is released.
std::optional<Collection::IndexData::Place> Collection::IndexData::MarkOn(const OwnedValue& key) const {
  sync::MutexLock lock(mark->mutex);
  if (!mark->valid || CompareOwned(key, mark->key) != 0) return std::nullopt;
  return mark->place;
}

// Replaces whatever key was marked before. That loses no data, since the mark is just a shortcut:
// a scan without it walks the entries itself.
void Collection::IndexData::SetMark(const OwnedValue& key, Place place) const {
  sync::MutexLock lock(mark->mutex);
  mark->valid = true;
  mark->key = key;
  mark->place = place;
}

OwnedValue Collection::KeyFor(std::size_t index, const bson_t* doc, bool* sawArray) const {
  return OwnedValue(Lookup(doc, indexes_[index].path, sawArray));
}

// Works in two passes. The first computes all keys and checks the unique ones, so a duplicate
// returns with the collection unchanged and no record number used. The second stores the document
// and adds its entries.
std::expected<std::uint64_t, DuplicateKey> Collection::InsertUnlessDuplicate(DocPtr doc) {
  const BsonView view = doc->View();
  // Each unique index is searched once: where its key would go both tells whether the key
  // is taken and is where the entry is then put.
  struct Placement {
    OwnedValue key;
    bool sawArray = false;
    std::set<IndexEntry, IndexEntryLess>::iterator at;
  };
  std::vector<Placement> placements(indexes_.size());
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    Placement& p = placements[i];
    p.key = KeyFor(i, view.get(), &p.sawArray);
    if (!indexes_[i].unique) continue;
    // Finds the first entry not below the key. With keys 3 and 7 stored, 5 lands on 7, which is a
    // free key and the right insertion hint. The iterator survives until the second pass, because
    // inserting into a std::set invalidates none.
    p.at = data_[i].entries.lower_bound(p.key);
    if (p.at != data_[i].entries.end() && CompareOwned(p.at->key, p.key) == 0) {
      return std::unexpected(DuplicateKey{indexes_[i].name, indexes_[i].path, std::move(p.key)});
    }
  }
  const std::uint64_t seq = nextSeq_++;
  dataBytes_ += static_cast<std::int64_t>(doc->Size());
  // New record numbers are the highest so far, so the end is the right hint. Index entries keep
  // this slot's address for as long as the record exists.
  const DocPtr* slot = &docs_.emplace_hint(docs_.end(), seq, std::move(doc))->second;
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    Placement& p = placements[i];
    if (indexes_[i].unique) {
      data_[i].Track(data_[i].InsertAt(p.at, IndexEntry{std::move(p.key), seq, slot}));
    } else {
      data_[i].Insert({std::move(p.key), seq, slot});
    }
    // Nothing here clears the flag again, even when the document with the array goes away. Index
    // choice passes over such an index from then on.
    if (p.sawArray) data_[i].multikey = true;
  }
  return seq;
}

// slot must be the element inside docs_, not a copy, because its address goes into every entry.
void Collection::AddEntries(std::uint64_t seq, const DocPtr& slot) {
  const BsonView view = slot->View();
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    bool sawArray = false;
    const auto [entry, inserted] = data_[i].Insert({KeyFor(i, view.get(), &sawArray), seq, &slot});
    if (inserted && indexes_[i].unique) data_[i].Track(entry);
    if (sawArray) data_[i].multikey = true;
  }
}

// Recomputes the keys from the document, so it must be given the stored version while that is
// still in place.
void Collection::RemoveEntries(std::uint64_t seq, const Document& doc) {
  const BsonView view = doc.View();
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    OwnedValue key = KeyFor(i, view.get(), nullptr);
    if (indexes_[i].unique) data_[i].Untrack(key);
    data_[i].Erase(std::move(key), seq);
  }
}

// Checks no unique index; InsertUnlessDuplicate is the variant that does.
std::uint64_t Collection::Insert(DocPtr doc) {
  const std::uint64_t seq = nextSeq_++;
  dataBytes_ += static_cast<std::int64_t>(doc->Size());
  AddEntries(seq, docs_.emplace(seq, std::move(doc)).first->second);
  return seq;
}

// An empty result means no duplicate was found. It is also what a record number no longer stored
// gives, in which case nothing is replaced.
std::optional<DuplicateKey> Collection::ReplaceUnlessDuplicate(std::uint64_t seq, DocPtr doc) {
  auto it = docs_.find(seq);
  if (it == docs_.end()) return std::nullopt;
  KeyChanges changes = PlanKeyChanges(seq, *it->second, *doc);
  return ReplaceChecked(seq, it->second, std::move(doc), std::move(changes), true);
}

// Takes a plan made earlier by PlanKeyChanges. The plan holds index positions and entry iterators,
// so it is valid only while the record and the set of indexes are as they were when it was made.
std::optional<DuplicateKey> Collection::ReplaceUnlessDuplicate(const Record& found, DocPtr doc, KeyChanges changes) {
  // The slot lies in docs_, which this collection owns; queries hand it out read-only.
  return ReplaceChecked(found.seq, const_cast<DocPtr&>(*found.slot), std::move(doc), std::move(changes), true);
}

void Collection::Replace(std::uint64_t seq, DocPtr doc) {
  auto it = docs_.find(seq);
  if (it == docs_.end()) return;
  KeyChanges changes = PlanKeyChanges(seq, *it->second, *doc);
  (void)ReplaceChecked(seq, it->second, std::move(doc), std::move(changes), false);
}

// Compares old and new keys without changing the collection; changes[i] belongs to indexes_[i].
// Cheap byte comparisons come first, and owned keys are built only when those cannot show that the
// value stayed the same.
Collection::KeyChanges Collection::PlanKeyChanges(std::uint64_t seq, const Document& old, const Document& doc) const {
  const BsonView oldView = old.View();
  const BsonView newView = doc.View();
  KeyChanges changes(indexes_.size());
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    KeyChange& u = changes[i];
    // Most updates leave most keys as they were; their entries stay.
    const auto newBytes = FindValueBytes(newView.get(), indexes_[i].path, &u.sawArray);
    const auto oldBytes = FindValueBytes(oldView.get(), indexes_[i].path);
    if (newBytes && oldBytes && *newBytes == *oldBytes) continue;
    const Element newValue = Lookup(newView.get(), indexes_[i].path, &u.sawArray);
    const Element oldValue = Lookup(oldView.get(), indexes_[i].path);
    if (SameTypeAndBytes(newValue, oldValue)) continue;
    u.newKey = OwnedValue(newValue);
    u.oldKey = OwnedValue(oldValue);
    u.changed = u.oldKey.Bytes() != u.newKey.Bytes();
    if (!u.changed) continue;
    // Entries are ordered by key and record number, so the null slot does not affect the search.
    // Keeping the iterator spares ReplaceChecked a second lookup.
    const auto entry = data_[i].entries.find(IndexEntry{u.oldKey, seq, nullptr});
    if (entry != data_[i].entries.end()) u.oldEntry = entry;
  }
  return changes;
}

std::optional<DuplicateKey> Collection::ReplaceChecked(std::uint64_t seq, DocPtr& slot, DocPtr doc, KeyChanges changes,
                                                       bool checkUnique) {
  // Nothing changes until all unique keys are known free. The document holds its own key
  // already, and a unique index holds it once.
  for (std::size_t i = 0; checkUnique && i < indexes_.size(); ++i) {
    KeyChange& u = changes[i];
    if (!u.changed || !indexes_[i].unique) continue;
    const auto& entries = data_[i].entries;
    for (auto e = entries.lower_bound(u.newKey); e != entries.end() && CompareOwned(e->key, u.newKey) == 0; ++e) {
      // The record's own entry can lie in this run when the new key differs in bytes but compares
      // equal to the old one. That is no conflict.
      if (e->seq != seq) return DuplicateKey{indexes_[i].name, indexes_[i].path, std::move(u.newKey)};
    }
  }
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    KeyChange& u = changes[i];
    if (u.sawArray) data_[i].multikey = true;
    if (!u.changed) continue;
    if (indexes_[i].unique) data_[i].Untrack(u.oldKey);
    // The old entry must go before the new one is added. If both keys compare equal, the set would
    // refuse the new entry as already present, and the later erase would leave the record without
    // any.
    if (u.oldEntry) data_[i].Erase(*u.oldEntry);
    const auto [entry, inserted] = data_[i].Insert({std::move(u.newKey), seq, &slot});
    if (inserted && indexes_[i].unique) data_[i].Track(entry);
  }
  // Needs the old document's size, so it comes before the slot is overwritten. Replacing 300 bytes
  // with 250 adds -50, hence the signed casts.
  dataBytes_ += static_cast<std::int64_t>(doc->Size()) - static_cast<std::int64_t>(slot->Size());
  slot = std::move(doc);
  return std::nullopt;
}

void Collection::Remove(std::uint64_t seq) {
  auto it = docs_.find(seq);
  if (it == docs_.end()) return;
  // The entries go first: their keys are computed from the document, and they point at the slot
  // erased below.
  RemoveEntries(seq, *it->second);
  dataBytes_ -= static_cast<std::int64_t>(it->second->Size());
  docs_.erase(it);
}

void Collection::Put(DocPtr doc) {
  const BsonView view = doc->View();
  auto [first, last] = data_[0].entries.equal_range(OwnedValue(Lookup(view.get(), "_id")));
  if (first != last) {
    // A replaced document keeps its record number and so its place in natural order. The number is
    // passed by value, since Replace may erase the entry that first refers to.
    Replace(first->seq, std::move(doc));
  } else {
    Insert(std::move(doc));
  }
}

void Collection::RemoveById(const Element& id) {
  auto [first, last] = data_[0].entries.equal_range(OwnedValue(id));
  if (first != last) Remove(first->seq);
}

// The pointer leads into indexes_ and is good only until an index is added or dropped.
const IndexDefinition* Collection::FindIndex(std::string_view name) const {
  auto it = std::find_if(indexes_.begin(), indexes_.end(), [&](const IndexDefinition& s) { return s.name == name; });
  return it == indexes_.end() ? nullptr : &*it;
}

// Builds the index in a local object and attaches it at the end, so a duplicate key leaves the
// collection as it was.
Done Collection::AddIndex(const IndexDefinition& definition, const std::string& ns) {
  IndexData data;
  for (const auto& [seq, doc] : docs_) {
    const BsonView view = doc->View();
    bool sawArray = false;
    OwnedValue key(Lookup(view.get(), definition.path, &sawArray));
    if (definition.unique && data.entries.contains(key)) {
      return std::unexpected(codes::DuplicateKey(
          fmt::format("Index build failed: E11000 duplicate key error collection: {} index: {} dup key: {}", ns,
                      definition.name, FormatKeyValue(definition.path, key.Get()))));
    }
    // doc is bound by reference, so &doc is the slot in docs_ itself.
    const auto [entry, inserted] = data.Insert({std::move(key), seq, &doc});
    if (inserted && definition.unique) data.Track(entry);
    data.multikey = data.multikey || sawArray;
  }
  indexes_.push_back(definition);
  // Pushed together with the definition to keep positions matched. Moving a std::set keeps its
  // nodes, so iterators already stored in the text lookup remain valid.
  data_.push_back(std::move(data));
  return {};
}

// Same build as AddIndex without the duplicate test, so even a unique index may end up with
// several records under one key.
void Collection::AddIndexUnchecked(const IndexDefinition& definition) {
  IndexData data;
  for (const auto& [seq, doc] : docs_) {
    const BsonView view = doc->View();
    bool sawArray = false;
    const auto [entry, inserted] = data.Insert({OwnedValue(Lookup(view.get(), definition.path, &sawArray)), seq, &doc});
    if (inserted && definition.unique) data.Track(entry);
    data.multikey = data.multikey || sawArray;
  }
  indexes_.push_back(definition);
  data_.push_back(std::move(data));
}

void Collection::DropIndex(std::string_view name) {
  for (std::size_t i = 1; i < indexes_.size(); ++i) {
    if (indexes_[i].name == name) {
      indexes_.erase(indexes_.begin() + static_cast<std::ptrdiff_t>(i));
      data_.erase(data_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

// Takes the first equality predicate that has a usable index, in filter order, without weighing
// alternatives. The range has a start but no end: callers walk on until the key differs.
std::optional<Collection::IndexRange> Collection::CandidatesFromIndex(const Filter& filter) const {
  for (const auto& p : filter.Predicates()) {
    if (p.op != Filter::Op::Eq || !UsableForEquality(p.operand)) continue;
    for (std::size_t i = 0; i < indexes_.size(); ++i) {
      // A document has one entry per index, so a document with tags ["a", "b"] could not be found
      // by looking up "a". Indexes that have seen arrays are therefore left out.
      if (indexes_[i].path != p.path || data_[i].multikey) continue;
      OwnedValue key(p.operand);
      // Only unique indexes are tracked by text. Any other has to be searched in order.
      const auto byText = indexes_[i].unique ? data_[i].FindByText(key) : std::nullopt;
      const auto first = byText ? *byText : data_[i].entries.lower_bound(key);
      // Without arrays on the path, an index entry equals the operand exactly when the
      // document matches the predicate.
      const bool exact = filter.Predicates().size() == 1 && !filter.HasGroups();
      // For a filter on a and b with an index on a, exact is false: the range fixes a, and b must
      // still be tested on each document.
      return IndexRange{i, first, std::move(key), exact};
    }
  }
  return std::nullopt;
}

// The index's own direction does not matter, because Query can walk the entries from either end.
std::optional<std::size_t> Collection::OrderingIndex(const SortOrder& sort) const {
  if (sort.size() != 1) return std::nullopt;
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    if (indexes_[i].path == sort[0].path && !data_[i].multikey) return i;
  }
  return std::nullopt;
}

// Waits until the writers already asking at the time of the call have been admitted, but no longer
// than about 2 ms. With 12 asked and 10 admitted it waits for two more; later arrivals do not
// extend the wait. The first 64 rounds spin without reading the clock, later ones yield the
// thread.
void Collection::LetWaitingWritersIn() const {
  constexpr auto kLongestWait = std::chrono::milliseconds(2);
  const std::uint64_t waiting = writersAsking.load(std::memory_order_relaxed);
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  for (int spins = 0; writersAdmitted.load(std::memory_order_relaxed) < waiting; ++spins) {
    if (spins < 64) continue;
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::yield();
  }
}

namespace {

// Counts one matching record of a scan in steps: skipped, kept, or kept as the last one.
void TakeMatch(Collection::NaturalScan& scan, const DocPtr& doc, std::vector<DocPtr>& out) {
  if (scan.skip > 0) {
    --scan.skip;
    return;
  }
  out.push_back(doc);
  // A limit of 0 means none. The limit is compared with all of out, so steps working towards one
  // limit must share the same vector.
  if (scan.limit != 0 && out.size() >= scan.limit) scan.done = true;
}

}  // namespace

void Collection::IndexScanStep(const IndexRange& range, const Filter& filter, NaturalScan& scan, std::size_t visits,
                               std::vector<DocPtr>& out) const {
  const IndexData& data = data_[range.index];
  // The scan goes on at the first entry of the key from record nextSeq on. Where it
  // starts, and while it stays under this hold, the count of the key's entries before it
  // is known when every entry is a match; the mark then keeps it for the next step or read.
  auto it = range.first;
  std::optional<std::size_t> before;
  if (scan.nextSeq != 0) {
    // Resumes by key and record number instead of a kept iterator, since the entry may have been
    // removed between steps. The search then lands on the next one.
    it = data.entries.lower_bound(IndexEntry{range.key, scan.nextSeq});
    if (const auto mark = range.exact ? data.MarkOn(range.key) : std::nullopt; mark && mark->seq == scan.nextSeq) {
      before = mark->before;
    }
  } else if (range.exact) {
    before = 0;
    // Lets a deep page start near its place. With a mark that has 1000 entries before it and a
    // skip of 1200, the scan starts at the mark and has 200 left to skip. A mark beyond the skip
    // would pass over wanted records.
    if (const auto mark = scan.skip > 0 ? data.MarkOn(range.key) : std::nullopt; mark && mark->before <= scan.skip) {
      it = data.entries.lower_bound(IndexEntry{range.key, mark->seq});
      before = mark->before;
      scan.skip -= mark->before;
    }
  }
  for (; it != data.entries.end() && CompareOwned(it->key, range.key) == 0; ++it, --visits) {
    // Checked before the entry is handled, so nextSeq names the first entry not yet looked at.
    if (visits == 0) {
      scan.nextSeq = it->seq;
      if (before) data.SetMark(range.key, {it->seq, *before});
      return;
    }
    if (!range.exact && !filter.Matches(**it->doc)) continue;
    TakeMatch(scan, *it->doc, out);
    if (before) ++*before;
    if (scan.done) {
      // Marks the place just after the last record taken. After a first page of 100, a read with
      // skip 100 finds before equal to its skip and starts right there.
      if (before) data.SetMark(range.key, {it->seq + 1, *before});
      return;
    }
  }
  scan.done = true;
}

// Chooses the index anew at each step. nextSeq has the same meaning on both paths, because equal
// keys lie in record order. visits bounds the records examined, not the matches, so a step with a
// rare match still ends.
void Collection::ScanStep(const Filter& filter, NaturalScan& scan, std::size_t visits, std::vector<DocPtr>& out) const {
  if (const auto range = CandidatesFromIndex(filter)) return IndexScanStep(*range, filter, scan, visits, out);
  auto it = docs_.lower_bound(scan.nextSeq);
  for (; it != docs_.end() && visits > 0; ++it, --visits) {
    if (!filter.Matches(*it->second)) continue;
    TakeMatch(scan, it->second, out);
    if (scan.done) return;
  }
  if (it == docs_.end()) {
    scan.done = true;
  } else {
    scan.nextSeq = it->first;
  }
}

std::vector<Record> Collection::Query(const Filter& filter, const SortOrder& sort, std::size_t skip,
                                      std::size_t limit) const {
  std::vector<Record> out;
  // Skipped records are collected too and cut off at the end, so skip 20 with limit 10 needs 30.
  std::size_t wanted = limit == 0 ? SIZE_MAX : skip + limit;
  // Returns false only when enough records are collected; a document that does not match returns
  // true so the walk goes on.
  auto keep = [&](std::uint64_t seq, const DocPtr& doc) {
    if (!filter.Matches(*doc)) return true;
    out.push_back({seq, doc, &doc});
    return out.size() < wanted;
  };

  const auto candidates = CandidatesFromIndex(filter);
  const auto orderingIndex = candidates ? std::nullopt : OrderingIndex(sort);
  bool sorted = sort.empty();
  if (candidates) {
    // Equal keys are ordered by record number: the range is in natural order.
    auto it = candidates->first;
    const Entries& entries = data_[candidates->index].entries;
    auto inRange = [&] { return it != entries.end() && CompareOwned(it->key, candidates->key) == 0; };
    // Skipping early is right only when the range is already in final order. With a sort still to
    // come, it would drop the wrong records.
    if (sorted && candidates->exact) {
      // Every entry matches, so the skipped ones need not be looked at.
      for (; skip > 0 && inRange(); --skip) ++it;
      wanted = limit == 0 ? SIZE_MAX : limit;
    }
    for (; inRange(); ++it) {
      const DocPtr& doc = *it->doc;
      if (candidates->exact) {
        // The entry's key is the operand, so the document matches without being read.
        out.push_back({it->seq, doc, &doc});
        // Before a pending sort the walk cannot stop early, as a later record may belong at the
        // front.
        if (out.size() >= wanted && sorted) break;
      } else if (!keep(it->seq, doc) && sorted) {
        break;
      }
    }
  } else if (orderingIndex) {
    sorted = true;
    const auto& entries = data_[*orderingIndex].entries;
    auto visit = [&](const IndexEntry& entry) { return keep(entry.seq, *entry.doc); };
    // Entries are kept in ascending key order whatever the index's direction.
    if (sort[0].direction > 0) {
      for (const auto& entry : entries) {
        if (!visit(entry)) break;
      }
    } else {
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!visit(*it)) break;
      }
    }
  } else {
    const bool earlyStop = sort.empty();
    for (const auto& [seq, doc] : docs_) {
      if (!keep(seq, doc) && earlyStop) break;
    }
  }

  if (!sorted) {
    std::vector<SortedRecord> keyed;
    keyed.reserve(out.size());
    for (auto& record : out) {
      const BsonView view = record.doc->View();
      SortedRecord entry{{}, std::move(record)};
      for (const auto& key : sort) entry.keys.push_back(SortValue(view.get(), key));
      keyed.push_back(std::move(entry));
    }
    auto before = [&](const SortedRecord& a, const SortedRecord& b) {
      for (std::size_t k = 0; k < sort.size(); ++k) {
        const int c = CompareElements(a.keys[k], b.keys[k]);
        if (c != 0) return sort[k].direction > 0 ? c < 0 : c > 0;
      }
      // Ties fall back to the record number, which makes the result repeatable although neither
      // sort used below is stable.
      return a.record.seq < b.record.seq;
    };
    if (wanted < keyed.size()) {
      // Puts just the needed front in order: for 30 wanted out of 5000, the rest is cut off
      // unsorted.
      std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(wanted), keyed.end(), before);
      keyed.resize(wanted);
    } else {
      std::sort(keyed.begin(), keyed.end(), before);
    }
    out.clear();
    for (auto& entry : keyed) out.push_back(std::move(entry.record));
  }
  // Also keeps the erase below within bounds when the skip reaches past the last match.
  if (skip >= out.size()) return {};
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
  if (limit != 0 && out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace vantrel::devstore
