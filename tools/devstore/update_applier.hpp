#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devstore/collection.hpp"
#include "tools/devstore/store.hpp"

namespace vantrel::devstore {

// Applies the statements of one update command to a collection, one at a time and in
// order. A statement can also be worked out ahead, on several threads at once, against the
// collection as its group found it; at its turn that result is used only if nothing the
// statement read has changed since.
class UpdateApplier {
 public:
  // What one statement does to one document it matched, worked out without changing the
  // collection.
  struct Change {
    std::optional<CommandError> error;  // the update or the size check failed
    DocPtr doc;                         // the new document; null when the bytes stay the same
    Collection::KeyChanges keys;
    std::string record;  // the new document's journal record
    // Whether the change moves a value the statement's own filter reads (unset when that
    // was not asked).
    std::optional<bool> movesOwnFilterPaths;
  };
  struct Prepared {
    bool usable = false;              // false: the statement runs at its turn as if nothing was prepared
    std::size_t filterPathCount = 0;  // how many paths the statement's filter reads
    std::optional<Record> matched;
    Change change;
  };

  UpdateApplier(const std::string& db, const std::string& coll, WriteResult& result, std::string& records)
      : db_(db), coll_(coll), ns_(db + "." + coll), result_(result), records_(records) {}

  // Starts a group on `c`, locked for writing. Every call until the next group runs under
  // that lock (Prepare on the workers, while the group's thread holds it), which the
  // analysis cannot see through c_: the methods that use c_ assert it.
  void StartGroup(Collection& c);

  // Once statements of the group are worked out ahead: from here on, watches for changes
  // to the values their filters read.
  void WatchFilters(const std::vector<std::optional<Outcome<UpdateStatement>>>& statements,
                    const std::vector<Prepared>& prepared);

  // Works a single-document statement out without changing anything; several threads may
  // call this at once while no statement is applied.
  [[nodiscard]] Prepared Prepare(const UpdateStatement& s) const;

  // Applies statement `i`; returns its failure, if any.
  [[nodiscard]] std::optional<WriteError> Apply(std::size_t i, const UpdateStatement& s, Prepared* prepared);

 private:
  // A statement worked out ahead matches the same document now, in the same stored version,
  // unless an earlier statement of the group changed what some filter reads (or added a
  // document), or replaced that very document.
  [[nodiscard]] bool StillHolds(const Prepared& prepared) const;

  // `ownPaths`, when given, are the paths the statement's filter reads.
  [[nodiscard]] Change WorkOut(const UpdateStatement& s, std::uint64_t seq, const Document& old,
                               const std::vector<std::string_view>* ownPaths = nullptr) const;

  [[nodiscard]] std::optional<WriteError> Commit(std::size_t i, const Record& matched, Change& change);

  [[nodiscard]] std::optional<WriteError> ApplyNow(std::size_t i, const UpdateStatement& s);

  [[nodiscard]] std::optional<WriteError> Upsert(std::size_t i, const UpdateStatement& s);

  const std::string& db_;
  const std::string& coll_;
  const std::string ns_;
  WriteResult& result_;
  std::string& records_;
  Collection* c_ = nullptr;
  std::vector<std::string_view> filterPaths_;
  bool filtersReadTheSamePaths_ = false;
  bool filtersMayMatchOtherwise_ = false;
};

}  // namespace vantrel::devstore
