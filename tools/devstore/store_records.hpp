#pragma once

// The payloads of the store's journal records, one BSON document per change: {op, db,
// coll?, ...}, framed by EncodeRecord (journal.hpp). Replay (Store::ApplyRecord) reads them.

#include <string>
#include <string_view>

#include "tools/devstore/collection.hpp"
#include "tools/devstore/command_error.hpp"
#include "tools/devstore/document.hpp"
#include "tools/devstore/values.hpp"

namespace vantrel::devstore {

// {op, db, coll}: the fields every record starts with (no coll when `coll` is null).
[[nodiscard]] BsonPtr RecordFor(std::string_view op, const std::string& db, const std::string* coll);
// The framed record that stores `doc` (insert, or the new version of an update).
[[nodiscard]] std::string PutRecord(const std::string& db, const std::string& coll, const Document& doc);
// The framed record that removes the document whose _id is `id`.
[[nodiscard]] std::string DeleteRecord(const std::string& db, const std::string& coll, const Element& id);
// The framed record that creates the index `definition`.
[[nodiscard]] std::string IndexRecord(const std::string& db, const std::string& coll,
                                      const IndexDefinition& definition);
// A framed record of `op` with only the names it changes (create, drop, dropDatabase, dropIndex).
[[nodiscard]] std::string SimpleRecord(std::string_view op, const std::string& db, const std::string* coll,
                                       const std::string* name = nullptr);

// The UTF-8 field `key` of a record; empty when it is missing or of another type.
[[nodiscard]] std::string Utf8Field(const bson_t* doc, const char* key);
// The error of a record that cannot be replayed, naming `why`.
[[nodiscard]] CommandError CorruptRecord(std::string_view why);

}  // namespace vantrel::devstore
