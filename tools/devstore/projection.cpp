/*
 * Turns a projection document into a tree of path parts and copies from each document the fields
 * that tree lets through. Parse checks each key, settles on inclusion or exclusion for the whole
 * projection and adds the path to the tree. Apply then walks the document and the tree together:
 * ProjectLevel decides field by field, and AppendProjected and ProjectArray carry the paths down
 * into nested documents and arrays. Apply changes neither the projection nor its input.
 */
#include "tools/devstore/projection.hpp"

#include <fmt/format.h>

#include "tools/devstore/values.hpp"

namespace vantrel::devstore {
namespace {

CommandError Unsupported(std::string_view key, std::string_view why) {
  return codes::BadValue(fmt::format(
      "devstore projects fields by path with 1/true or 0/false only; it does not implement {} ('{}')", why, key));
}

// Why the store refuses a projection key or value, if it does.
std::optional<CommandError> RefusedField(std::string_view key, const bson_iter_t& value) {
  // The test for an empty key must come first, since front() and back() are undefined on an empty
  // view.
  if (key.empty() || key.front() == '.' || key.back() == '.' || key.find("..") != std::string_view::npos) {
    return codes::BadValue(fmt::format("FieldPath field names may not be empty strings: '{}'", key));
  }
  if (key.front() == '$') return Unsupported(key, "projection operators such as $meta");
  if (key.find(".$") != std::string_view::npos) return Unsupported(key, "positional projections");
  const bson_type_t type = bson_iter_type(&value);
  if (type == BSON_TYPE_DOCUMENT) return Unsupported(key, "projection operators such as $slice and $elemMatch");
  if (type != BSON_TYPE_BOOL && !IsNumber(type)) return Unsupported(key, "computed fields");
  return std::nullopt;
}

// With a null key, bson_append_iter reuses the iterator's own key, so the field keeps its name.
void AppendCopy(bson_t* out, const bson_iter_t& it) {
  bson_iter_t copy = it;
  bson_append_iter(out, nullptr, 0, &copy);
}

}  // namespace

Outcome<Projection> Projection::Parse(const std::optional<DocSpan>& fields) {
  Projection p;
  if (!fields) return p;
  const BsonView view = fields->View();
  bson_iter_t it;
  bson_iter_init(&it, view.get());
  // Set by the first key other than _id; later keys have to agree with it. _id is left out of
  // this, so {_id: 0, a: 1} is a valid inclusion.
  std::optional<bool> mode;
  while (bson_iter_next(&it)) {
    const std::string_view key = KeyOf(it);
    if (auto refused = RefusedField(key, it)) return std::unexpected(*refused);
    const bool include = IsTruthy(it);
    if (key == "_id") {
      p.includeId_ = include;
      continue;
    }
    if (mode && *mode != include) {
      return std::unexpected(
          include ? CommandError{31253, "Location31253",
                                 fmt::format("Cannot do inclusion on field {} in exclusion projection", key)}
                  : CommandError{31254, "Location31254",
                                 fmt::format("Cannot do exclusion on field {} in inclusion projection", key)});
    }
    mode = include;
    Node* node = &p.root_;
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = key.find('.', start);
      const std::string part(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      Node& child = node->children[part];
      const bool last = dot == std::string_view::npos;
      // A path may neither pass through a leaf nor end on a node that has children. After "a.b",
      // the key "a" ends on a node with the child "b"; after "a", the key "a.b" passes through a
      // leaf. Both are refused, and so is the same path given twice.
      if (child.leaf || (last && !child.children.empty())) {
        return std::unexpected(CommandError{31250, "Location31250", fmt::format("Path collision at {}", key)});
      }
      if (last) {
        child.leaf = true;
        break;
      }
      node = &child;
      start = dot + 1;
    }
  }
  p.active_ = true;
  // {_id: 1} alone keeps only _id; {_id: 0} alone drops only _id.
  p.inclusion_ = mode.value_or(p.includeId_);
  return p;
}

// Called for a value that has longer paths below it. With "a.b" included, {a: 5} loses `a`, while
// {a: {c: 1}} keeps it as an empty document.
bool Projection::AppendProjected(bson_t* out, std::string_view key, const bson_iter_t& value, const Node& node) const {
  const int keyLength = static_cast<int>(key.size());
  const bson_type_t type = bson_iter_type(&value);
  bson_t child;
  if (type == BSON_TYPE_DOCUMENT) {
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    bson_iter_document(&value, &size, &data);
    const BsonView inner(data, size);
    bson_append_document_begin(out, key.data(), keyLength, &child);
    // `top` is false here, so an _id inside a nested document is treated like any other field.
    ProjectLevel(&child, inner.get(), node, false);
    bson_append_document_end(out, &child);
  } else if (type == BSON_TYPE_ARRAY) {
    bson_append_array_begin(out, key.data(), keyLength, &child);
    ProjectArray(&child, value, node);
    bson_append_array_end(out, &child);
  } else if (!inclusion_) {
    bson_iter_t copy = value;
    bson_append_iter(out, key.data(), keyLength, &copy);
  } else {
    return false;
  }
  return true;
}

// Array positions are not path parts: each element is projected with the same node.
void Projection::ProjectArray(bson_t* out, const bson_iter_t& array, const Node& node) const {
  bson_iter_t element;
  bson_iter_recurse(&array, &element);
  std::size_t index = 0;
  while (bson_iter_next(&element)) {
    // The index advances only for elements that were kept, so the keys of the new array run 0, 1,
    // 2 without gaps. Including "a.b" turns {a: [7, {b: 1, c: 2}]} into {a: [{b: 1}]}, with the
    // document moved from index 1 to 0.
    if (AppendProjected(out, std::to_string(index), element, node)) ++index;
  }
}

// Walks the input rather than the tree, so fields keep the document's order whatever order the
// projection names them in, and a projected path the document lacks adds nothing.
void Projection::ProjectLevel(bson_t* out, const bson_t* in, const Node& node, bool top) const {
  bson_iter_t it;
  bson_iter_init(&it, in);
  while (bson_iter_next(&it)) {
    const std::string_view key = KeyOf(it);
    if (top && key == "_id") {
      if (includeId_) AppendCopy(out, it);
      continue;
    }
    const auto found = node.children.find(key);
    // A field the projection does not name is kept by an exclusion and dropped by an inclusion;
    // for a leaf it is the other way round.
    if (found == node.children.end()) {
      if (!inclusion_) AppendCopy(out, it);
    } else if (found->second.leaf) {
      if (inclusion_) AppendCopy(out, it);
    } else {
      AppendProjected(out, key, it, found->second);
    }
  }
}

DocPtr Projection::Apply(const DocPtr& doc) const {
  if (!active_) return doc;
  BsonPtr out = NewBson();
  const BsonView view = doc->View();
  ProjectLevel(out.get(), view.get(), root_, true);
  return Document::Copy(out.get());
}

}  // namespace vantrel::devstore
