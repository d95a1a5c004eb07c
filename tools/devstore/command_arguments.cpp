/*
 * Reads a command's arguments from its BSON body, turning each field into a plain value, a span or
 * an error for the client. Most readers look their field up by key; CollectionArgument goes by
 * position instead. Failures travel back as the unexpected side of an Outcome, so callers pass
 * them on rather than catch them. Spans taken from the body point into its bytes without copying,
 * so the body must outlive them.
 */
#include "tools/devstore/command_arguments.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "tools/devstore/store.hpp"

namespace vantrel::devstore {

std::optional<bson_iter_t> Field(const bson_t* doc, const char* key) { return FindField(doc, key); }

std::string StringOf(const bson_iter_t& it) {
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  // Built from the length as well as the pointer, so a string with a zero byte inside is kept
  // whole.
  return std::string(s, len);
}

CommandError WrongType(std::string_view command, std::string_view field, const bson_iter_t& it,
                       std::string_view expected) {
  return codes::TypeMismatch(fmt::format("BSON field '{}.{}' is the wrong type '{}', expected type '{}'", command,
                                         field, TypeName(bson_iter_type(&it)), expected));
}

// A sub-document field: nullopt-free; absent gives an empty view.
Outcome<std::optional<DocSpan>> DocumentField(const Call& call, const char* key) {
  auto it = Field(call.body, key);
  // Null counts as absent and is a success holding an empty optional, so callers test twice: first
  // for an error, then for a document.
  if (!it || bson_iter_type(&*it) == BSON_TYPE_NULL) return std::optional<DocSpan>();
  if (bson_iter_type(&*it) != BSON_TYPE_DOCUMENT) return std::unexpected(WrongType(call.name, key, *it, "object"));
  DocSpan span;
  std::uint32_t len = 0;
  bson_iter_document(&*it, &len, &span.data);
  span.size = len;
  return std::optional<DocSpan>(span);
}

Outcome<std::int64_t> IntegerField(const Call& call, const char* key, std::int64_t fallback) {
  auto it = Field(call.body, key);
  if (!it || bson_iter_type(&*it) == BSON_TYPE_NULL) return fallback;
  auto value = AsInteger(*it);
  // A present 0 is returned as 0; the fallback covers only absent and null.
  if (!value) return std::unexpected(WrongType(call.name, key, *it, "long"));
  return *value;
}

bool BoolField(const Call& call, const char* key, bool fallback) {
  auto it = Field(call.body, key);
  // Unlike the readers above, an explicit null does not give the fallback here: it goes to
  // IsTruthy.
  return it ? IsTruthy(*it) : fallback;
}

// The collection a command names in its first field.
Outcome<std::string> CollectionArgument(const Call& call) {
  bson_iter_t it;
  bson_iter_init(&it, call.body);
  // A fresh iterator stands before the first element, so this step lands on the command's own
  // field, such as "orders" in {find: "orders", filter: {}}.
  bson_iter_next(&it);
  if (bson_iter_type(&it) != BSON_TYPE_UTF8) {
    return std::unexpected(
        codes::InvalidNamespace(fmt::format("collection name has invalid type {}", TypeName(bson_iter_type(&it)))));
  }
  std::string coll = StringOf(it);
  if (auto valid = ValidateNamespace(call.db, coll); !valid) return std::unexpected(valid.error());
  return coll;
}

// The documents of a write command: a kind-1 section or an array in the body.
Outcome<std::vector<DocSpan>> DocumentList(const Call& call, const char* key) {
  std::vector<DocSpan> docs;
  for (const auto& sequence : call.request.sequences) {
    if (sequence.identifier == key) docs.insert(docs.end(), sequence.documents.begin(), sequence.documents.end());
  }
  auto it = Field(call.body, key);
  if (it) {
    if (bson_iter_type(&*it) != BSON_TYPE_ARRAY) return std::unexpected(WrongType(call.name, key, *it, "array"));
    bson_iter_t element;
    bson_iter_recurse(&*it, &element);
    while (bson_iter_next(&element)) {
      if (bson_iter_type(&element) != BSON_TYPE_DOCUMENT) {
        return std::unexpected(WrongType(call.name, key, element, "object"));
      }
      DocSpan span;
      std::uint32_t len = 0;
      bson_iter_document(&element, &len, &span.data);
      span.size = len;
      docs.push_back(span);
    }
  }
  // Checked on the total of both sources: 60000 from sections plus 50000 from the body make
  // 110000, which is refused.
  if (docs.size() > static_cast<std::size_t>(kMaxWriteBatch)) {
    return std::unexpected(codes::InvalidOptions(
        fmt::format("Write batch sizes must be between 1 and {}. Got {} operations.", kMaxWriteBatch, docs.size())));
  }
  return docs;
}

Outcome<Filter> FilterArgument(const Call& call, const char* key) {
  auto filterDoc = DocumentField(call, key);
  if (!filterDoc) return std::unexpected(filterDoc.error());
  // An empty document is not absent: {} still goes through Filter::Parse.
  if (!*filterDoc) return Filter::All();
  const BsonView view = (*filterDoc)->View();
  return Filter::Parse(view.get());
}

}  // namespace vantrel::devstore
