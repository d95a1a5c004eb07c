#include "tools/devstore/update_applier.hpp"

#include "tools/devstore/store_records.hpp"
#include "tools/devstore/write_checks.hpp"

namespace vantrel::devstore {
namespace {

// Whether `doc` holds other values than `old` at any of `paths`, so that a filter on them
// may match it differently. A path crossing an array counts as changed: a filter looks at
// every element of the array.
bool ChangesAnyPath(const Document& old, const Document& doc, const std::vector<std::string_view>& paths) {
  if (paths.empty()) return false;
  const BsonView oldView = old.View();
  const BsonView newView = doc.View();
  for (const std::string_view path : paths) {
    bool crossedArray = false;
    const auto was = FindValueBytes(oldView.get(), path, &crossedArray);
    const auto now = FindValueBytes(newView.get(), path, &crossedArray);
    if (crossedArray || !was || !now || !(*was == *now)) return true;
  }
  return false;
}

}  // namespace

void UpdateApplier::StartGroup(Collection& c) {
  c_ = &c;
  filterPaths_.clear();
  filtersReadTheSamePaths_ = false;
  filtersMayMatchOtherwise_ = false;
}

void UpdateApplier::WatchFilters(const std::vector<std::optional<Outcome<UpdateStatement>>>& statements,
                                 const std::vector<Prepared>& prepared) {
  for (const auto& statement : statements) {
    if (statement && *statement) (*statement)->filter.CollectPaths(filterPaths_);
  }
  // Each filter's paths are among the group's, so the same count means the same paths:
  // what a statement found for its own filter then holds for all of them.
  filtersReadTheSamePaths_ = true;
  for (std::size_t k = 0; k < statements.size(); ++k) {
    if (*statements[k] && prepared[k].filterPathCount != filterPaths_.size()) filtersReadTheSamePaths_ = false;
  }
}

UpdateApplier::Prepared UpdateApplier::Prepare(const UpdateStatement& s) const {
  c_->Mutex().AssertReaderHeld();
  Prepared prepared;
  std::vector<std::string_view> ownPaths;
  s.filter.CollectPaths(ownPaths);
  prepared.filterPathCount = ownPaths.size();
  if (s.multi || s.upsert) return prepared;
  auto matched = c_->Query(s.filter, {}, 0, 1);
  prepared.usable = true;
  if (matched.empty()) return prepared;
  prepared.matched = std::move(matched.front());
  prepared.change = WorkOut(s, prepared.matched->seq, *prepared.matched->doc, &ownPaths);
  return prepared;
}

std::optional<WriteError> UpdateApplier::Apply(std::size_t i, const UpdateStatement& s, Prepared* prepared) {
  if (!prepared || !StillHolds(*prepared)) return ApplyNow(i, s);
  if (!prepared->matched) return std::nullopt;
  return Commit(i, *prepared->matched, prepared->change);
}

bool UpdateApplier::StillHolds(const Prepared& prepared) const {
  if (!prepared.usable || filtersMayMatchOtherwise_) return false;
  return !prepared.matched || *prepared.matched->slot == prepared.matched->doc;
}

UpdateApplier::Change UpdateApplier::WorkOut(const UpdateStatement& s, std::uint64_t seq, const Document& old,
                                             const std::vector<std::string_view>* ownPaths) const {
  c_->Mutex().AssertReaderHeld();
  Change change;
  const BsonView oldView = old.View();
  auto updated = s.update.Apply(oldView.get());
  if (!updated) {
    change.error = std::move(updated.error());
    return change;
  }
  if ((*updated)->Bytes() == old.Bytes()) return change;
  const BsonView view = (*updated)->View();
  if (auto size = CheckStoredSize(view.get()); !size) {
    change.error = std::move(size.error());
    return change;
  }
  change.keys = c_->PlanKeyChanges(seq, old, **updated);
  AppendPutRecord(change.record, db_, coll_, (*updated)->Data(), (*updated)->Size());
  // Asked here, on the thread that has both documents at hand.
  if (ownPaths) change.movesOwnFilterPaths = ChangesAnyPath(old, **updated, *ownPaths);
  change.doc = std::move(*updated);
  return change;
}

std::optional<WriteError> UpdateApplier::Commit(std::size_t i, const Record& matched, Change& change) {
  c_->Mutex().AssertHeld();
  if (change.error) return WriteError{i, std::move(*change.error), std::nullopt};
  if (!change.doc) {
    ++result_.n;
    return std::nullopt;
  }
  // The group's filters are known only once all its statements are parsed; unless they
  // all read the same paths, this is asked here rather than when the change was worked out.
  const bool movesFilterPaths =
      !filtersMayMatchOtherwise_ && (filtersReadTheSamePaths_ && change.movesOwnFilterPaths
                                         ? *change.movesOwnFilterPaths
                                         : ChangesAnyPath(*matched.doc, *change.doc, filterPaths_));
  if (auto dup = c_->ReplaceUnlessDuplicate(matched, std::move(change.doc), std::move(change.keys))) {
    return DuplicateError(i, ns_, std::move(*dup));
  }
  records_ += change.record;
  ++result_.n;
  ++result_.nModified;
  if (movesFilterPaths) filtersMayMatchOtherwise_ = true;
  return std::nullopt;
}

std::optional<WriteError> UpdateApplier::ApplyNow(std::size_t i, const UpdateStatement& s) {
  c_->Mutex().AssertHeld();
  const auto matched = c_->Query(s.filter, {}, 0, s.multi ? 0 : 1);
  if (matched.empty() && s.upsert) return Upsert(i, s);
  for (const Record& record : matched) {
    Change change = WorkOut(s, record.seq, *record.doc);
    if (auto failure = Commit(i, record, change)) return failure;
  }
  return std::nullopt;
}

std::optional<WriteError> UpdateApplier::Upsert(std::size_t i, const UpdateStatement& s) {
  c_->Mutex().AssertHeld();
  auto built = s.update.BuildUpsert(s.filter);
  if (!built) return WriteError{i, built.error(), std::nullopt};
  if (auto size = CheckStoredSize(built->get()); !size) return WriteError{i, size.error(), std::nullopt};
  DocPtr doc = Document::Copy(built->get());
  std::string record = PutRecord(db_, coll_, *doc);
  const BsonView view = doc->View();
  OwnedValue id(Lookup(view.get(), "_id"));
  if (auto inserted = c_->InsertUnlessDuplicate(std::move(doc)); !inserted) {
    return DuplicateError(i, ns_, std::move(inserted.error()));
  }
  result_.upserted.emplace_back(i, std::move(id));
  records_ += record;
  ++result_.n;
  // A new document may match any later filter.
  filtersMayMatchOtherwise_ = true;
  return std::nullopt;
}

}  // namespace vantrel::devstore
