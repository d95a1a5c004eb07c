#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devstore/command_error.hpp"
#include "tools/devstore/query.hpp"

namespace vantrel::devstore {

// A parsed update: either a replacement document or a list of $set / $unset
// assignments on (dotted) paths. Holds its own copy of the update's bytes (of a single
// whole-field $set, only of its document).
class Update {
 public:
  enum class Kind { Replacement, Operators };
  enum class Action { Set, Unset };
  struct Assignment {
    std::string_view path;  // points into the owned bytes
    Action action;
    // Where the assignment's element lies in the owned bytes: its modifier's document, and
    // the element's offset and key length in it. Kept instead of an iterator, which is
    // eight times the size; the value is unused for Unset.
    std::uint32_t documentOffset;
    std::uint32_t documentSize;
    std::uint32_t elementOffset;
    std::uint32_t keyLength;
  };

  // Parses the `u` of an update statement. Fails with code 9 on an unknown modifier,
  // code 52 on a $-prefixed field in a replacement, code 14 on a non-document operand.
  [[nodiscard]] static Outcome<Update> Parse(const bson_t* u);

  // The document `old` becomes. Fails with 66 when `_id` would change, 28 when a path
  // runs through a non-container value, 40 when two paths conflict.
  [[nodiscard]] Outcome<DocPtr> Apply(const bson_t* old) const;
  // Apply without its shortcut for a $set that names every field of `old` in order: each
  // assignment applied field by field. Both give the same bytes and the same errors.
  [[nodiscard]] Outcome<DocPtr> ApplyFieldByField(const bson_t* old) const;

  // The document an upsert inserts when `filter` matched nothing: the filter's equality
  // fields, then the update applied to them; `_id` first.
  [[nodiscard]] Outcome<BsonPtr> BuildUpsert(const Filter& filter) const;

 private:
  // Whether `old` has exactly the fields a whole-field $set names, in the same order.
  [[nodiscard]] bool SetsEveryFieldInOrder(const bson_t* old) const;
  // Each assignment's value, positioned in the owned bytes.
  [[nodiscard]] std::vector<bson_iter_t> AssignmentValues() const;

  Kind kind_ = Kind::Operators;
  DocPtr bytes_;
  std::vector<Assignment> assignments_;
  // When the update is a single $set of distinct top-level fields, bytes_ holds only its
  // document, of this size (0 otherwise).
  std::size_t wholeFieldSetSize_ = 0;
};

// A copy of `doc` whose first field is `_id`: the document's own, or a new ObjectId.
[[nodiscard]] BsonPtr WithIdFirst(const bson_t* doc);

}  // namespace vantrel::devstore
