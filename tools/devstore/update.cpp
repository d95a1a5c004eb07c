/*
 * Parses a replacement or a $set/$unset document once, then applies it to stored documents or
 * builds the document an upsert inserts. Parse copies the bytes it needs and notes each assignment
 * by offset; AssignmentValues turns the offsets back into iterators. ApplyLevel and WriteGroup
 * call each other, one path part per level, writing a new document and leaving the old one
 * untouched. Apply first tries a shortcut that returns the kept $set document itself. A changed
 * _id is refused before Apply returns a result.
 */
#include "tools/devstore/update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "tools/devstore/refusals.hpp"

namespace vantrel::devstore {
namespace {

// Counted in dots: 99 dots, which make 100 names, pass, and 100 dots are refused by Parse.
constexpr long kMaxPathDepth = 100;

constexpr std::string_view kImmutableId =
    "Performing an update on the path '_id' would modify the immutable field '_id'";

// One assignment on its way down the levels. It owns nothing: its views and its value pointer
// refer to data the caller holds, which must outlive the descent.
struct PendingAssignment {
  std::string_view rest;  // path below the current level; empty = this field itself
  Update::Action action;
  const bson_iter_t* value;
  // Stays whole while rest loses a part per level, so a conflict can be reported with the path as
  // it was written.
  std::string_view fullPath;
};

// The assignments of one level that go through the same field. GroupByHead never leaves items
// empty, so WriteGroup can take the front one unchecked.
struct FieldGroup {
  std::string_view head;
  std::vector<PendingAssignment> items;
  // Set by WriteGroup, so that ApplyLevel does not append a field again after writing it in place.
  bool used = false;
};

// Splits each path at its first dot and gathers equal heads in order of first appearance. The
// paths 'a.b', 'c' and 'a.d' give group a with the rests 'b' and 'd', then group c with an empty
// rest. New document fields are later appended in this order.
std::vector<FieldGroup> GroupByHead(const std::vector<PendingAssignment>& items) {
  std::vector<FieldGroup> groups;
  for (const auto& item : items) {
    const auto dot = item.rest.find('.');
    const std::string_view head = item.rest.substr(0, dot);
    const std::string_view below = dot == std::string_view::npos ? std::string_view() : item.rest.substr(dot + 1);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const FieldGroup& g) { return g.head == head; });
    if (group == groups.end()) {
      groups.push_back({head, {}, false});
      // The push may have moved the groups, so the iterator is taken again.
      group = groups.end() - 1;
    }
    group->items.push_back({below, item.action, item.value, item.fullPath});
  }
  return groups;
}

// For an update's paths an empty rest can only mean the field itself, because Parse refuses empty
// path parts; 'a.' would otherwise be taken for 'a'.
bool HasWholeFieldAssignment(const FieldGroup& g) {
  return std::any_of(g.items.begin(), g.items.end(), [](const PendingAssignment& a) { return a.rest.empty(); });
}

bool HasAnySet(const FieldGroup& g) {
  return std::any_of(g.items.begin(), g.items.end(),
                     [](const PendingAssignment& a) { return a.action == Update::Action::Set; });
}

// Two assignments conflict when one sets a field and the other a path inside it
// (or the same field twice).
Done CheckConflicts(const std::vector<FieldGroup>& groups) {
  for (const auto& g : groups) {
    // Only this level is judged. 'a.b' with 'a.b.c' passes here under a, and is caught one level
    // down, where the rests under b are empty and 'c'.
    if (g.items.size() < 2 || !HasWholeFieldAssignment(g)) continue;
    const auto whole =
        std::find_if(g.items.begin(), g.items.end(), [](const PendingAssignment& a) { return a.rest.empty(); });
    // For 'a' and 'a.b', in either order, the message names 'a.b' as the updated path and 'a' as
    // the place of the conflict.
    const auto other = whole == g.items.begin() ? g.items.begin() + 1 : g.items.begin();
    return std::unexpected(codes::ConflictingUpdateOperators(
        fmt::format("Updating the path '{}' would create a conflict at '{}'", other->fullPath, whole->fullPath)));
  }
  return {};
}

// Reads a path part as an array position, using the whole text: '12' gives 12, while an empty
// part, '-1', '1x' and a number too large for size_t give nothing.
std::optional<std::size_t> ArrayIndex(std::string_view text) {
  std::size_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Done ApplyLevel(bson_t* out, const bson_iter_t* existing, bool isArray, const std::vector<PendingAssignment>& items,
                std::string_view containerDescription);

// Writes the group's field into `out`, descending into `existing` (may be null) when the
// assignments go deeper.
Done WriteGroup(bson_t* out, FieldGroup& g, const bson_iter_t* existing) {
  g.used = true;
  const std::string key(g.head);
  // CheckConflicts has already run on this level, so such a group holds exactly one item. For an
  // unset nothing is written, which is how the field drops out of the result.
  if (HasWholeFieldAssignment(g)) {
    const auto& a = g.items.front();
    if (a.action == Update::Action::Set) {
      bson_iter_t copy = *a.value;
      bson_append_iter(out, key.data(), static_cast<int>(key.size()), &copy);
    }
    return {};
  }
  // Unsetting below a missing field must not create it: $unset of 'a.b' on {} gives {}, not {a:
  // {}}.
  if (!existing && !HasAnySet(g)) return {};
  const bson_type_t type = existing ? bson_iter_type(existing) : BSON_TYPE_DOCUMENT;
  if (existing && type != BSON_TYPE_DOCUMENT && type != BSON_TYPE_ARRAY) {
    const auto next = g.items.front().rest.substr(0, g.items.front().rest.find('.'));
    // The path leads into a value that has no fields. Unsets alone find nothing to remove, so the
    // value is copied as it is. With a set among them the group fails: setting 'a.b' on {a: 5}
    // reports that field 'b' cannot be created.
    if (std::all_of(g.items.begin(), g.items.end(),
                    [](const PendingAssignment& a) { return a.action == Update::Action::Unset; })) {
      bson_iter_t copy = *existing;
      bson_append_iter(out, key.data(), static_cast<int>(key.size()), &copy);
      return {};
    }
    return std::unexpected(codes::PathNotViable(
        fmt::format("Cannot create field '{}' in element {}", next, FormatKeyValue(g.head, *existing))));
  }
  bson_t child;
  bool ok;
  if (type == BSON_TYPE_ARRAY) {
    bson_append_array_begin(out, key.data(), static_cast<int>(key.size()), &child);
  } else {
    bson_append_document_begin(out, key.data(), static_cast<int>(key.size()), &child);
  }
  const std::string description = existing ? FormatKeyValue(g.head, *existing) : std::string();
  // The child shares the buffer of out and must be ended before out is used again, so the outcome
  // is held here and returned after the end call, on failure too.
  Done applied;
  if (existing) {
    bson_iter_t children;
    ok = bson_iter_recurse(existing, &children);
    applied = ok ? ApplyLevel(&child, &children, type == BSON_TYPE_ARRAY, g.items, description) : Done{};
  } else {
    applied = ApplyLevel(&child, nullptr, false, g.items, description);
  }
  if (type == BSON_TYPE_ARRAY) {
    bson_append_array_end(out, &child);
  } else {
    bson_append_document_end(out, &child);
  }
  return applied;
}

// Writes one level of the result: first the existing fields in their old order, each copied or
// handed to WriteGroup, then the groups that met no existing field. The iterator in existing
// stands before the first field of the level and is null when the level is new. After an error out
// is left partly written, and the top-level callers discard it.
Done ApplyLevel(bson_t* out, const bson_iter_t* existing, bool isArray, const std::vector<PendingAssignment>& items,
                std::string_view containerDescription) {
  auto groups = GroupByHead(items);
  if (auto conflict = CheckConflicts(groups); !conflict) return conflict;
  std::size_t count = 0;
  if (existing) {
    bson_iter_t it = *existing;
    while (bson_iter_next(&it)) {
      // For an array this ends as the position after the last old element, where filling up
      // starts.
      ++count;
      const std::string_view key = KeyOf(it);
      auto g = std::find_if(groups.begin(), groups.end(), [&](const FieldGroup& f) { return f.head == key; });
      if (g == groups.end()) {
        bson_iter_t copy = it;
        // With a null key libbson keeps the element's own name.
        bson_append_iter(out, nullptr, 0, &copy);
        continue;
      }
      if (auto written = WriteGroup(out, *g, &it); !written) return written;
    }
  }
  if (isArray) {
    // New positions of an array are filled up with nulls, as MongoDB does.
    std::vector<std::pair<std::size_t, FieldGroup*>> positions;
    for (auto& g : groups) {
      // Groups of unsets alone are skipped before the index check, so $unset of 'a.9' or 'a.x' on
      // a short array neither fails nor pads it.
      if (g.used || !HasAnySet(g)) continue;
      const auto index = ArrayIndex(g.head);
      if (!index) {
        return std::unexpected(
            codes::PathNotViable(fmt::format("Cannot create field '{}' in element {}", g.head, containerDescription)));
      }
      positions.emplace_back(*index, &g);
    }
    // Elements can only be appended, so positions must rise. With two old elements and sets at 4
    // and 3, the loop writes null at 2, then 3, then 4; unsorted, 3 would land behind 4.
    std::sort(positions.begin(), positions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [index, group] : positions) {
      while (count < index) {
        const std::string key = std::to_string(count++);
        bson_append_null(out, key.data(), static_cast<int>(key.size()));
      }
      if (auto written = WriteGroup(out, *group, nullptr); !written) return written;
      ++count;
    }
    return {};
  }
  for (auto& g : groups) {
    if (g.used) continue;
    if (auto written = WriteGroup(out, g, nullptr); !written) return written;
  }
  return {};
}

// Compares the finished document with the old one, so a set, an unset or a path below _id is
// caught alike. The type counts too: int32 1 turned into int64 1 is refused, while setting the
// identical value passes. An old document without _id passes with whatever the new one holds.
Done CheckIdUnchanged(const bson_t* before, const bson_t* after) {
  const Element oldId = Lookup(before, "_id");
  const Element newId = Lookup(after, "_id");
  if (!oldId) return {};
  if (!newId || bson_iter_type(&*oldId) != bson_iter_type(&*newId) || !ElementsEqual(oldId, newId)) {
    return std::unexpected(codes::ImmutableField(std::string(kImmutableId)));
  }
  return {};
}

// `values` holds each assignment's value, in the same order.
std::vector<PendingAssignment> Pending(const std::vector<Update::Assignment>& assignments,
                                       const std::vector<bson_iter_t>& values) {
  std::vector<PendingAssignment> items;
  items.reserve(assignments.size());
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    const auto& a = assignments[i];
    // The items point into values, so the caller has to keep that vector until ApplyLevel has
    // returned.
    items.push_back({a.path, a.action, &values[i], a.path});
  }
  return items;
}

// Puts id first and leaves out the replacement's own _id, so the field is not written twice. With
// a null id the replacement is copied in its own order, including an _id it may have.
BsonPtr ApplyReplacement(const bson_t* replacement, const Element& id) {
  BsonPtr out = NewBson();
  if (id) AppendElement(out.get(), "_id", id);
  bson_iter_t it;
  bson_iter_init(&it, replacement);
  while (bson_iter_next(&it)) {
    if (id && KeyOf(it) == "_id") continue;
    bson_iter_t copy = it;
    bson_append_iter(out.get(), nullptr, 0, &copy);
  }
  return out;
}

// Gives Parse the number of assignments to reserve room for. The quick count is used only when
// that walk reached the end; otherwise counting starts again from zero.
std::size_t CountFields(const bson_iter_t& document) {
  const std::uint8_t* data = nullptr;
  std::uint32_t size = 0;
  bson_iter_document(&document, &size, &data);
  RawElements raw(data, size);
  std::size_t n = 0;
  while (raw.Next()) ++n;
  if (!raw.Stopped()) return n;
  // Bytes the quick walk does not follow: libbson counts.
  bson_iter_t it;
  n = 0;
  if (bson_iter_recurse(&document, &it)) {
    while (bson_iter_next(&it)) ++n;
  }
  return n;
}

// Whether every assignment sets a whole top-level field, each a different one.
bool SetsDistinctTopLevelFields(const std::vector<Update::Assignment>& assignments) {
  // Compares each path with those before it. $set of a and b qualifies; a dotted path, an $unset
  // or a repeated name does not. An empty list qualifies as well.
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    const Update::Assignment& a = assignments[i];
    if (a.action != Update::Action::Set || a.path.find('.') != std::string::npos) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (assignments[j].path == a.path) return false;
    }
  }
  return true;
}

}  // namespace

// The first key decides the kind: a leading $ means modifiers, while any other key or an empty
// document means a replacement. Mixing fails both ways: {a: 1, $set: {}} is refused for its $
// field, {$set: {}, a: 1} for the unknown modifier a.
Outcome<Update> Update::Parse(const bson_t* u) {
  Update update;
  // Read in the caller's bytes; the update keeps its own copy of what it needs at the end.
  const std::uint8_t* given = bson_get_data(u);
  bson_iter_t it;
  bson_iter_init(&it, u);
  if (!bson_iter_next(&it) || bson_iter_key(&it)[0] != '$') {
    update.kind_ = Kind::Replacement;
    bson_iter_init(&it, u);
    while (bson_iter_next(&it)) {
      if (bson_iter_key(&it)[0] == '$') {
        return std::unexpected(codes::DollarPrefixedFieldName(fmt::format(
            "The dollar ($) prefixed field '{0}' in '{0}' is not allowed in a replacement document", KeyOf(it))));
      }
    }
    update.bytes_ = Document::Copy(u);
    return update;
  }
  bson_iter_init(&it, u);
  std::size_t modifiers = 0;
  bson_iter_t set{};
  while (bson_iter_next(&it)) {
    ++modifiers;
    const std::string_view modifier = KeyOf(it);
    Action action;
    if (modifier == "$set")
      action = Action::Set;
    else if (modifier == "$unset")
      action = Action::Unset;
    else if (modifier[0] != '$') {
      return std::unexpected(codes::FailedToParse(fmt::format(
          "Unknown modifier: {}. Expected a valid update modifier or pipeline-style update specified as an array",
          modifier)));
    } else {
      return std::unexpected(codes::FailedToParse(
          fmt::format("Unknown modifier: {}. devstore supports the update modifiers $set and $unset", modifier)));
    }
    bson_iter_t field;
    if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&it, &field)) {
      return std::unexpected(codes::FailedToParse(fmt::format(
          "Modifiers operate on fields but we found type {} instead. For example: {{$mod: {{<field>: ...}}}} "
          "not {{{}: {}}}",
          TypeName(bson_iter_type(&it)), modifier, FormatElement(it))));
    }
    update.assignments_.reserve(update.assignments_.size() + CountFields(it));
    const std::uint8_t* modifierData = nullptr;
    std::uint32_t modifierSize = 0;
    bson_iter_document(&it, &modifierSize, &modifierData);
    const auto modifierOffset = static_cast<std::uint32_t>(modifierData - given);
    while (bson_iter_next(&field)) {
      const std::string_view path = KeyOf(field);
      if (path.empty() || path.front() == '.' || path.back() == '.' || path.find("..") != std::string_view::npos) {
        return std::unexpected(codes::BadValue(fmt::format("The update path '{}' contains an empty field name", path)));
      }
      // Each dot is a level of nesting that applying the update recurses through.
      if (std::count(path.begin(), path.end(), '.') >= kMaxPathDepth) {
        return std::unexpected(codes::BadValue(fmt::format("The update path '{}...' is nested more than {} levels deep",
                                                           path.substr(0, 40), kMaxPathDepth)));
      }
      if (auto stored = RefuseDollarPathPart(path); !stored) return std::unexpected(stored.error());
      // The path still views the caller's bytes here and is moved to the update's own copy at the
      // end. The element offset counts from the start of the modifier's document, not of the whole
      // update.
      update.assignments_.push_back(
          {path, action, modifierOffset, modifierSize, field.off, static_cast<std::uint32_t>(path.size())});
    }
    set = it;
  }
  // A single $set of distinct top-level fields keeps only its document: applied to a
  // document with the same fields in the same order, that document is the result, stored
  // as it is.
  std::size_t keptFrom = 0;
  std::size_t keptSize = u->len;
  if (modifiers == 1 && SetsDistinctTopLevelFields(update.assignments_)) {
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    bson_iter_document(&set, &size, &data);
    keptFrom = static_cast<std::size_t>(data - given);
    keptSize = size;
    // Any document takes at least 5 bytes, so a size of 0 can stand for no shortcut in
    // SetsEveryFieldInOrder.
    update.wholeFieldSetSize_ = size;
  }
  update.bytes_ = Document::Copy(given + keptFrom, keptSize);
  // Moves offsets and paths over to the copy; the 1 skips the element's type byte. In {$set: {a:
  // 1}} the inner document starts at byte 10 and its element at offset 4, so the name is at 15.
  // Once only the inner document is kept, its offset becomes 0 and the name is at 5.
  for (Assignment& a : update.assignments_) {
    a.documentOffset -= static_cast<std::uint32_t>(keptFrom);
    a.path = std::string_view(
        reinterpret_cast<const char*>(update.bytes_->Data()) + a.documentOffset + a.elementOffset + 1, a.keyLength);
  }
  return update;
}

// Gives one iterator per assignment, in the same order. They point into bytes_ and are valid only
// as long as it is.
std::vector<bson_iter_t> Update::AssignmentValues() const {
  std::vector<bson_iter_t> values(assignments_.size());
  for (std::size_t i = 0; i < assignments_.size(); ++i) {
    const Assignment& a = assignments_[i];
    // The element was found where it is when the update was parsed, so this finds it again.
    (void)bson_iter_init_from_data_at_offset(&values[i], bytes_->Data() + a.documentOffset, a.documentSize,
                                             a.elementOffset, a.keyLength);
  }
  return values;
}

// Whether old has the same field names in the same order as the kept $set document. {_id: 1, a: 2}
// matches $set {_id: 1, a: 3}. It does not match $set {a: 3}, which would lose _id, nor {a: 3,
// _id: 1}, whose order differs from the proper result.
bool Update::SetsEveryFieldInOrder(const bson_t* old) const {
  if (wholeFieldSetSize_ == 0) return false;
  RawElements hadRaw(bson_get_data(old), old->len);
  RawElements setRaw(bytes_->Data(), wholeFieldSetSize_);
  while (true) {
    const bool more = hadRaw.Next();
    if (more != setRaw.Next()) break;
    if (!more) {
      // Next also returns false when a walk gives up early, so two false answers mean a match only
      // if neither walk stopped.
      if (hadRaw.Stopped() || setRaw.Stopped()) break;
      return true;
    }
    if (hadRaw.Key() != setRaw.Key()) return false;
  }
  // The walk stopped on bytes it does not follow, or one document ended first.
  if (!hadRaw.Stopped() && !setRaw.Stopped()) return false;
  bson_iter_t had;
  bson_iter_t set;
  if (!bson_iter_init(&had, old) || !bson_iter_init_from_data(&set, bytes_->Data(), wholeFieldSetSize_)) {
    return false;
  }
  while (true) {
    const bool more = bson_iter_next(&had);
    if (more != bson_iter_next(&set)) return false;
    if (!more) return true;
    if (KeyOf(had) != KeyOf(set)) return false;
  }
}

Outcome<DocPtr> Update::Apply(const bson_t* old) const {
  if (SetsEveryFieldInOrder(old)) {
    // Each field is replaced where it stands and none is added: the result is the $set
    // document itself.
    DocPtr out = bytes_;
    const BsonView view = out->View();
    // Only names were compared so far; the value given for _id can still differ.
    if (auto same = CheckIdUnchanged(old, view.get()); !same) return std::unexpected(same.error());
    return out;
  }
  return ApplyFieldByField(old);
}

Outcome<DocPtr> Update::ApplyFieldByField(const bson_t* old) const {
  BsonPtr out;
  if (kind_ == Kind::Replacement) {
    const BsonView replacement = bytes_->View();
    const Element newId = Lookup(replacement.get(), "_id");
    const Element oldId = Lookup(old, "_id");
    // Has to come before ApplyReplacement, which writes the old _id and would silently drop a
    // different one.
    if (newId && oldId && (bson_iter_type(&*newId) != bson_iter_type(&*oldId) || !ElementsEqual(newId, oldId))) {
      return std::unexpected(codes::ImmutableField(fmt::format(
          "After applying the update, the (immutable) field '_id' was found to have been altered to _id: {}",
          FormatElement(newId))));
    }
    out = ApplyReplacement(replacement.get(), oldId);
  } else {
    out = NewBson();
    bson_iter_t children;
    bson_iter_init(&children, old);
    const std::vector<bson_iter_t> values = AssignmentValues();
    if (auto applied = ApplyLevel(out.get(), &children, false, Pending(assignments_, values), ""); !applied) {
      return std::unexpected(applied.error());
    }
  }
  // This matters for modifiers; a replacement already carries the old _id by now if there was one.
  if (auto same = CheckIdUnchanged(old, out.get()); !same) return std::unexpected(same.error());
  return Document::Copy(out.get());
}

// Builds a document from the filter's equality predicates, then applies the update to it; other
// predicates add nothing. Filter {_id: 7, 's.t': 1} with $set {'s.u': 2} gives {_id: 7, s: {t: 1,
// u: 2}}. Equalities that conflict, such as on 's' and 's.t', fail as they would in an update.
Outcome<BsonPtr> Update::BuildUpsert(const Filter& filter) const {
  std::vector<PendingAssignment> fromFilter;
  for (const auto& p : filter.Predicates()) {
    if (p.op == Filter::Op::Eq) fromFilter.push_back({p.path, Action::Set, &p.operand, p.path});
  }
  BsonPtr base = NewBson();
  if (auto applied = ApplyLevel(base.get(), nullptr, false, fromFilter, ""); !applied) {
    return std::unexpected(applied.error());
  }
  BsonPtr result;
  if (kind_ == Kind::Replacement) {
    const BsonView replacement = bytes_->View();
    Element id = Lookup(replacement.get(), "_id");
    // The replacement's own _id wins. The filter's is only a fallback, and its other equalities do
    // not enter the result.
    if (!id) id = Lookup(base.get(), "_id");
    result = ApplyReplacement(replacement.get(), id);
  } else {
    result = NewBson();
    bson_iter_t children;
    bson_iter_init(&children, base.get());
    const std::vector<bson_iter_t> values = AssignmentValues();
    if (auto applied = ApplyLevel(result.get(), &children, false, Pending(assignments_, values), ""); !applied) {
      return std::unexpected(applied.error());
    }
  }
  return WithIdFirst(result.get());
}

// Returns a copy with _id as its first field: {a: 1, _id: 5} becomes {_id: 5, a: 1}. A document
// without _id gets a newly generated ObjectId, so two calls on the same input give different ids.
BsonPtr WithIdFirst(const bson_t* doc) {
  bson_iter_t it;
  bson_iter_init(&it, doc);
  if (bson_iter_next(&it) && KeyOf(it) == "_id") return BsonPtr(bson_copy(doc));
  BsonPtr out = NewBson();
  const Element id = Lookup(doc, "_id");
  if (id) {
    AppendElement(out.get(), "_id", id);
  } else {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    bson_append_oid(out.get(), "_id", 3, &oid);
  }
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) {
    if (KeyOf(it) == "_id") continue;
    bson_iter_t copy = it;
    bson_append_iter(out.get(), nullptr, 0, &copy);
  }
  return out;
}

}  // namespace vantrel::devstore
