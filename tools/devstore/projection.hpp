#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tools/devstore/command_error.hpp"
#include "tools/devstore/document.hpp"

namespace vantrel::devstore {

// An inclusion or exclusion projection on field paths ("header.txnId"), as find's
// `projection` and the $project stage take it: documents inside arrays are projected
// element by element, and _id is kept unless it is excluded.
class Projection {
 public:
  // Parses `fields` (none: every field is kept). Refuses a mix of inclusion and exclusion
  // (31254 / 31253), two paths where one lies inside the other (31250), and what the store
  // does not implement: operators ($slice, $elemMatch, ...), positional paths, expressions.
  [[nodiscard]] static Outcome<Projection> Parse(const std::optional<DocSpan>& fields);

  // `doc` with only the projected fields; the document itself when nothing is projected.
  [[nodiscard]] DocPtr Apply(const DocPtr& doc) const;

 private:
  // The paths below one level: a leaf ends a path; a node goes on.
  struct Node {
    bool leaf = false;
    std::map<std::string, Node, std::less<>> children;
  };

  void ProjectLevel(bson_t* out, const bson_t* in, const Node& node, bool top) const;
  void ProjectArray(bson_t* out, const bson_iter_t& array, const Node& node) const;
  // Appends `value` under `key` with the paths of `node` applied inside it; a value without
  // fields is kept whole by an exclusion and dropped by an inclusion. False when dropped.
  bool AppendProjected(bson_t* out, std::string_view key, const bson_iter_t& value, const Node& node) const;

  bool active_ = false;
  bool inclusion_ = false;
  bool includeId_ = true;
  Node root_;
};

}  // namespace vantrel::devstore
