/*
 * Decides what an insert stores, and words the errors for an oversized document or a duplicate
 * key. PrepareInsert judges the type of _id, then the field order, and measures the size last, on
 * the very bytes it copies.
 */
#include "tools/devstore/write_checks.hpp"

#include <fmt/format.h>

#include "tools/devstore/update.hpp"
#include "tools/devstore/values.hpp"

namespace vantrel::devstore {
namespace {

Done CheckInsertSize(std::uint32_t size) {
  // The limit is inclusive: a document of exactly kMaxDocumentBytes passes.
  if (size > kMaxDocumentBytes) {
    return std::unexpected(codes::BsonObjectTooLarge(
        fmt::format("object to insert too large. size in bytes: {}, max size: {}", size, kMaxDocumentBytes)));
  }
  return {};
}

}  // namespace

WriteError DuplicateError(std::size_t index, const std::string& ns, DuplicateKey dup) {
  WriteError e;
  e.index = index;
  e.error = codes::DuplicateKey(fmt::format("E11000 duplicate key error collection: {} index: {} dup key: {}", ns,
                                            dup.indexName, FormatKeyValue(dup.path, dup.key.Get())));
  // Moved last, because the message above still reads the index name, path and key from dup.
  e.duplicate = std::move(dup);
  return e;
}

Outcome<DocPtr> PrepareInsert(const bson_t* doc) {
  const Element id = Lookup(doc, "_id");
  if (id) {
    const bson_type_t type = bson_iter_type(&*id);
    if (type == BSON_TYPE_ARRAY || type == BSON_TYPE_REGEX || type == BSON_TYPE_UNDEFINED) {
      return std::unexpected(
          codes::InvalidIdField(fmt::format("The '_id' value cannot be of type {}", TypeName(type))));
    }
  }
  // Lookup finds _id at any position, so the first key is read too: {a: 1, _id: 2} has an _id but
  // still goes through WithIdFirst.
  bson_iter_t first;
  if (id && bson_iter_init(&first, doc) && bson_iter_next(&first) && KeyOf(first) == "_id") {
    // Already in stored form: kept as sent.
    if (auto size = CheckInsertSize(doc->len); !size) return std::unexpected(size.error());
    return Document::Copy(doc);
  }
  BsonPtr prepared = WithIdFirst(doc);
  // The limit applies to the rebuilt document, not to doc, whose length may differ.
  if (auto size = CheckInsertSize(prepared->len); !size) return std::unexpected(size.error());
  return Document::Copy(prepared.get());
}

Done CheckStoredSize(const bson_t* doc) {
  if (doc->len > kMaxDocumentBytes) {
    return std::unexpected(codes::BsonObjectTooLarge(fmt::format(
        "Resulting document after update is larger than {} (size in bytes: {})", kMaxDocumentBytes, doc->len)));
  }
  return {};
}

}  // namespace vantrel::devstore
