/*
 * Turns a store change into a framed string: RecordFor starts a BSON document, the caller appends
 * what its change needs, and EncodeRecord frames it. PutRecord instead hands the document's raw
 * bytes to AppendPutRecord. Utf8Field and CorruptRecord serve the reading of such records.
 */
#include "tools/devstore/store_records.hpp"

#include <fmt/format.h>

#include "tools/devstore/journal.hpp"

namespace vantrel::devstore {

BsonPtr RecordFor(std::string_view op, const std::string& db, const std::string* coll) {
  BsonPtr r = NewBson();
  bson_append_utf8(r.get(), "op", 2, op.data(), static_cast<int>(op.size()));
  bson_append_utf8(r.get(), "db", 2, db.data(), static_cast<int>(db.size()));
  // Only a null pointer leaves the field out; an empty name is still written as an empty string.
  if (coll) bson_append_utf8(r.get(), "coll", 4, coll->data(), static_cast<int>(coll->size()));
  return r;
}

std::string PutRecord(const std::string& db, const std::string& coll, const Document& doc) {
  std::string record;
  AppendPutRecord(record, db, coll, doc.Data(), doc.Size());
  return record;
}

std::string DeleteRecord(const std::string& db, const std::string& coll, const Element& id) {
  BsonPtr r = RecordFor("del", db, &coll);
  // The value goes under the key id, not _id, so a reader has to look up that name.
  AppendElement(r.get(), "id", id);
  return EncodeRecord(r.get());
}

std::string IndexRecord(const std::string& db, const std::string& coll, const IndexDefinition& definition) {
  BsonPtr r = RecordFor("index", db, &coll);
  bson_append_utf8(r.get(), "name", 4, definition.name.data(), static_cast<int>(definition.name.size()));
  bson_append_utf8(r.get(), "path", 4, definition.path.data(), static_cast<int>(definition.path.size()));
  bson_append_int32(r.get(), "direction", 9, definition.direction);
  bson_append_bool(r.get(), "unique", 6, definition.unique);
  return EncodeRecord(r.get());
}

std::string SimpleRecord(std::string_view op, const std::string& db, const std::string* coll, const std::string* name) {
  BsonPtr r = RecordFor(op, db, coll);
  if (name) bson_append_utf8(r.get(), "name", 4, name->data(), static_cast<int>(name->size()));
  return EncodeRecord(r.get());
}

std::string Utf8Field(const bson_t* doc, const char* key) {
  bson_iter_t it;
  // A missing field and one holding an empty string look the same to the caller.
  if (!bson_iter_init_find(&it, doc, key) || bson_iter_type(&it) != BSON_TYPE_UTF8) return {};
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  // Copying by length keeps embedded zero bytes and lets the result outlive the record.
  return std::string(s, len);
}

CommandError CorruptRecord(std::string_view why) {
  return {1, "InternalError", fmt::format("damaged record in the data files: {}", why)};
}

}  // namespace vantrel::devstore
