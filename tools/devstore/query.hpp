#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devstore/command_error.hpp"
#include "tools/devstore/values.hpp"

namespace vantrel::devstore {

// A parsed query filter: equality on top-level or dotted keys, the comparison operators
// $eq $ne $gt $gte $lt $lte $in $nin $exists, and $and / $or / $nor. Holds its own copy
// of the filter's bytes. Immutable once parsed, so safe to share between threads.
class Filter {
 public:
  enum class Op { Eq, Ne, Gt, Gte, Lt, Lte, In, Nin, Exists };
  struct Predicate {
    std::string path;
    Op op;
    bson_iter_t operand;  // points into the owned filter bytes
  };

  // Parses `filter`; fails with code 2 (BadValue) on an unknown operator or a bad operand.
  [[nodiscard]] static Outcome<Filter> Parse(const bson_t* filter);
  // The filter that matches every document.
  [[nodiscard]] static Filter All();

  [[nodiscard]] bool Matches(const bson_t* doc) const;
  [[nodiscard]] bool Matches(const Document& doc) const {
    const BsonView view = doc.View();
    return Matches(view.get());
  }

  // The top-level predicates that every match must satisfy (for index selection).
  [[nodiscard]] const std::vector<Predicate>& Predicates() const { return predicates_; }
  [[nodiscard]] bool Empty() const { return predicates_.empty() && groups_.empty(); }
  // Whether $and / $or / $nor clauses take part besides the predicates.
  [[nodiscard]] bool HasGroups() const { return !groups_.empty(); }
  // Adds to `paths` every path the filter reads, in its clauses too, each once: whether a
  // document matches depends only on its values at these paths.
  void CollectPaths(std::vector<std::string_view>& paths) const;

 private:
  enum class Logic { And, Or, Nor };
  struct Group {
    Logic logic;
    std::vector<Filter> clauses;
  };

  [[nodiscard]] static Done ParseInto(Filter& out, const bson_iter_t& docIter);
  [[nodiscard]] static Done ParseField(Filter& out, std::string path, const bson_iter_t& value);
  [[nodiscard]] bool MatchesPredicate(const Predicate& p, const bson_t* doc) const;

  std::shared_ptr<const Document> bytes_;
  std::vector<Predicate> predicates_;
  std::vector<Group> groups_;
};

// A sort order: keys with direction 1 or -1.
struct SortKey {
  std::string path;
  int direction;
};
using SortOrder = std::vector<SortKey>;

// Parses {"a": 1, "b.c": -1}; fails with code 2 on a direction other than 1 / -1.
[[nodiscard]] Outcome<SortOrder> ParseSort(const bson_t* sort);

// The value a document sorts by on `key`: for arrays, the smallest element ascending
// and the largest descending; missing sorts as null.
[[nodiscard]] Element SortValue(const bson_t* doc, const SortKey& key);

// Whether `a` sorts strictly before `b`.
[[nodiscard]] bool SortsBefore(const Document& a, const Document& b, const SortOrder& order);

}  // namespace vantrel::devstore
