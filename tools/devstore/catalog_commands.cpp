/*
 * Answers each catalog command in the same order: check the arguments, call the store, then build
 * the reply from what the store returned. An error from an argument or from the store goes
 * straight back as the unexpected value, so the catalog is not changed by a command whose
 * arguments fail. CreateIndexes reads its input through ParseIndexDefinition, and ListIndexes
 * writes definitions back in the same shape through IndexDocument. DropIndexes gives the store a
 * callback that turns the request into index names. Nothing is kept here between calls.
 */
#include "tools/devstore/catalog_commands.hpp"

#include <fmt/format.h>

#include "tools/devstore/command_replies.hpp"
#include "tools/devstore/refusals.hpp"

namespace vantrel::devstore {
namespace {

// Reads one index document in a single pass and stops at the first field it refuses. Fields may
// come in any order, so the name is settled only after the loop, when path and direction are
// known. For example {key: {email: -1}, unique: true} gives path email, direction -1, unique set
// and the name email_-1.
Outcome<IndexDefinition> ParseIndexDefinition(const bson_iter_t& entry) {
  if (bson_iter_type(&entry) != BSON_TYPE_DOCUMENT) {
    return std::unexpected(codes::TypeMismatch("The 'indexes' field must be an array of index documents"));
  }
  IndexDefinition definition;
  bool haveKey = false;
  std::optional<std::string> name;
  bson_iter_t field;
  bson_iter_recurse(&entry, &field);
  while (bson_iter_next(&field)) {
    const std::string_view key = KeyOf(field);
    if (key == "key") {
      bson_iter_t part;
      if (bson_iter_type(&field) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&field, &part)) {
        return std::unexpected(codes::TypeMismatch("The index 'key' field must be an object"));
      }
      int parts = 0;
      while (bson_iter_next(&part)) {
        ++parts;
        const auto direction = AsInteger(part);
        // An element that yields no integer is refused like 0 or 2, so a stored direction is
        // either 1 or -1.
        if (!direction || (*direction != 1 && *direction != -1)) {
          return std::unexpected(codes::CannotCreateIndex(
              fmt::format("devstore supports ascending (1) or descending (-1) indexes only, not {} on '{}'",
                          FormatElement(part), KeyOf(part))));
        }
        definition.path = std::string(KeyOf(part));
        definition.direction = static_cast<int>(*direction);
      }
      // Each part overwrites path and direction, so the values are meaningful only for a count of
      // exactly one. An empty pattern {} ends here too, with a count of 0.
      if (parts != 1) {
        return std::unexpected(codes::CannotCreateIndex(
            fmt::format("devstore supports indexes on exactly one key; the key pattern has {} fields", parts)));
      }
      haveKey = true;
    } else if (key == "name") {
      if (bson_iter_type(&field) != BSON_TYPE_UTF8) {
        return std::unexpected(codes::TypeMismatch("The index 'name' field must be a string"));
      }
      name = StringOf(field);
    } else if (key == "unique") {
      definition.unique = IsTruthy(field);
    } else if (key == "v" || key == "background" || key == "ns") {
      continue;
    } else {
      // Ignoring an option such as sparse would build an index that behaves differently from the
      // one requested, so anything not listed above fails the command.
      return std::unexpected(codes::CannotCreateIndex(
          fmt::format("devstore does not support the index option '{}'; it builds plain and unique indexes", key)));
    }
  }
  if (!haveKey) return std::unexpected(codes::FailedToParse("The 'key' field is required in an index document"));
  definition.name = name.value_or(DefaultIndexName(definition.path, definition.direction));
  // value_or fills in only a missing name. An explicit empty string passes through it and is
  // caught here.
  if (definition.name.empty()) return std::unexpected(codes::CannotCreateIndex("The index name cannot be empty"));
  return definition;
}

BsonPtr IndexDocument(const IndexDefinition& definition) {
  BsonPtr doc = NewBson();
  bson_append_int32(doc.get(), "v", 1, 2);
  bson_t key;
  // From here until the matching end call, key writes into doc's own buffer, so nothing may be
  // appended to doc in between.
  bson_append_document_begin(doc.get(), "key", 3, &key);
  bson_append_int32(&key, definition.path.data(), static_cast<int>(definition.path.size()), definition.direction);
  bson_append_document_end(doc.get(), &key);
  AppendString(doc.get(), "name", definition.name);
  // The collection defines its _id index as unique, but the flag is left out for it, as MongoDB
  // does in its own listing.
  if (definition.unique && definition.name != "_id_") bson_append_bool(doc.get(), "unique", 6, true);
  return doc;
}

}  // namespace

Outcome<BsonPtr> ListCollections(Store& store, const Call& call) {
  auto filter = FilterArgument(call, "filter");
  if (!filter) return std::unexpected(filter.error());
  const bool nameOnly = BoolField(call, "nameOnly", false);
  std::vector<BsonPtr> entries;
  for (const std::string& name : store.ListCollections(call.db)) {
    BsonPtr entry = NewBson();
    AppendString(entry.get(), "name", name);
    AppendString(entry.get(), "type", "collection");
    if (!nameOnly) {
      bson_t sub;
      bson_append_document_begin(entry.get(), "options", 7, &sub);
      bson_append_document_end(entry.get(), &sub);
      bson_append_document_begin(entry.get(), "info", 4, &sub);
      bson_append_bool(&sub, "readOnly", 8, false);
      bson_append_document_end(entry.get(), &sub);
      // The key document below is opened inside this one, so it has to be closed first.
      bson_append_document_begin(entry.get(), "idIndex", 7, &sub);
      bson_append_int32(&sub, "v", 1, 2);
      bson_t key;
      bson_append_document_begin(&sub, "key", 3, &key);
      bson_append_int32(&key, "_id", 3, 1);
      bson_append_document_end(&sub, &key);
      AppendString(&sub, "name", "_id_");
      bson_append_document_end(entry.get(), &sub);
    }
    // The filter runs on the reply entry itself, not on the collection. With nameOnly it therefore
    // sees just name and type, and a condition on options or info meets a missing field.
    if (filter->Matches(entry.get())) entries.push_back(std::move(entry));
  }
  return ListReply(std::move(entries), call.db + ".$cmd.listCollections");
}

Outcome<BsonPtr> ListDatabases(Store& store, const Call& call) {
  auto filter = FilterArgument(call, "filter");
  if (!filter) return std::unexpected(filter.error());
  const bool nameOnly = BoolField(call, "nameOnly", false);
  BsonPtr reply = NewBson();
  bson_t array;
  bson_append_array_begin(reply.get(), "databases", 9, &array);
  std::int64_t total = 0;
  std::size_t i = 0;
  for (const DatabaseInfo& info : store.ListDatabases()) {
    BsonPtr entry = NewBson();
    AppendString(entry.get(), "name", info.name);
    if (!nameOnly) {
      bson_append_int64(entry.get(), "sizeOnDisk", 10, info.sizeOnDisk);
      bson_append_bool(entry.get(), "empty", 5, false);
    }
    // Skipping before the total and the counter means that totalSize covers the listed databases
    // alone and that the array keys run 0, 1, 2 without gaps, as BSON arrays expect.
    if (!filter->Matches(entry.get())) continue;
    total += info.sizeOnDisk;
    const std::string key = std::to_string(i++);
    bson_append_document(&array, key.data(), static_cast<int>(key.size()), entry.get());
  }
  bson_append_array_end(reply.get(), &array);
  if (!nameOnly) {
    bson_append_int64(reply.get(), "totalSize", 9, total);
    // Integer division rounds down: 3,500,000 bytes are reported as 3.
    bson_append_int64(reply.get(), "totalSizeMb", 11, total / (1024 * 1024));
  }
  FinishOk(reply.get());
  return reply;
}

Outcome<BsonPtr> Create(Store& store, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  // Options are refused before the store is touched, so a refused create leaves no collection
  // behind.
  if (auto plain = RefuseCreateOptions(call.body); !plain) return std::unexpected(plain.error());
  if (auto created = store.CreateCollection(call.db, *coll); !created) return std::unexpected(created.error());
  BsonPtr reply = Ok();
  FinishOk(reply.get());
  return reply;
}

Outcome<BsonPtr> Drop(Store& store, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  auto indexes = store.DropCollection(call.db, *coll);
  if (!indexes) return std::unexpected(indexes.error());
  BsonPtr reply = NewBson();
  bson_append_int32(reply.get(), "nIndexesWas", 11, static_cast<std::int32_t>(*indexes));
  AppendString(reply.get(), "ns", call.db + "." + *coll);
  FinishOk(reply.get());
  return reply;
}

// There is no error path: the reply names the database whatever the store found to drop.
Outcome<BsonPtr> DropDatabase(Store& store, const Call& call) {
  store.DropDatabase(call.db);
  BsonPtr reply = NewBson();
  AppendString(reply.get(), "dropped", call.db);
  FinishOk(reply.get());
  return reply;
}

Outcome<BsonPtr> CreateIndexes(Store& store, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  auto indexes = Field(call.body, "indexes");
  if (!indexes || bson_iter_type(&*indexes) != BSON_TYPE_ARRAY) {
    return std::unexpected(codes::FailedToParse("BSON field 'createIndexes.indexes' is missing but a required field"));
  }
  std::vector<IndexDefinition> definitions;
  bson_iter_t entry;
  bson_iter_recurse(&*indexes, &entry);
  while (bson_iter_next(&entry)) {
    // All definitions are parsed before the store is called. If the third of three is malformed,
    // the first two are not built either.
    auto definition = ParseIndexDefinition(entry);
    if (!definition) return std::unexpected(definition.error());
    if (definition->name == "_id_" || definition->path == "_id") continue;  // the _id index always exists
    definitions.push_back(std::move(*definition));
  }
  // A request for the _id index alone leaves the list empty. The store is still called, because
  // the index counts in the reply come from its result.
  auto result = store.CreateIndexes(call.db, *coll, definitions);
  if (!result) return std::unexpected(result.error());
  BsonPtr reply = NewBson();
  bson_append_bool(reply.get(), "createdCollectionAutomatically", 30, result->createdCollectionAutomatically);
  bson_append_int32(reply.get(), "numIndexesBefore", 16, static_cast<std::int32_t>(result->numIndexesBefore));
  bson_append_int32(reply.get(), "numIndexesAfter", 15, static_cast<std::int32_t>(result->numIndexesAfter));
  if (result->allExisted) AppendString(reply.get(), "note", "all indexes already exist");
  FinishOk(reply.get());
  return reply;
}

Outcome<BsonPtr> ListIndexes(Store& store, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  auto definitions = store.ListIndexes(call.db, *coll);
  if (!definitions) return std::unexpected(definitions.error());
  std::vector<BsonPtr> docs;
  for (const IndexDefinition& definition : *definitions) docs.push_back(IndexDocument(definition));
  return ListReply(std::move(docs), call.db + "." + *coll);
}

Outcome<BsonPtr> DropIndexes(Store& store, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  auto index = Field(call.body, "index");
  if (!index)
    return std::unexpected(codes::FailedToParse("BSON field 'dropIndexes.index' is missing but a required field"));
  // The copy is captured by the selector and still points into the command's body, so the selector
  // must not outlive this call.
  const bson_iter_t which = *index;
  // Names are resolved against the definitions the store passes in, not against a list fetched
  // beforehand that could be out of date by the time of the drop.
  IndexSelector select = [which](const std::vector<IndexDefinition>& definitions) -> Outcome<std::vector<std::string>> {
    std::vector<std::string> names;
    // Adds a name to the result or explains why it cannot be dropped. Single names, arrays and key
    // patterns all end here, so the pattern {_id: 1} is refused just like the name _id_.
    auto byName = [&](const std::string& name) -> Done {
      if (name == "_id_") return std::unexpected(codes::InvalidOptions("cannot drop _id index"));
      auto it = std::find_if(definitions.begin(), definitions.end(),
                             [&](const IndexDefinition& s) { return s.name == name; });
      if (it == definitions.end())
        return std::unexpected(codes::IndexNotFound(fmt::format("index not found with name [{}]", name)));
      names.push_back(name);
      return {};
    };
    switch (bson_iter_type(&which)) {
      case BSON_TYPE_UTF8: {
        const std::string name = StringOf(which);
        if (name == "*") {
          // Starts at 1 because a collection keeps its _id index at position 0. Dropping
          // everything passes over that index without an error.
          for (std::size_t i = 1; i < definitions.size(); ++i) names.push_back(definitions[i].name);
          return names;
        }
        if (auto found = byName(name); !found) return std::unexpected(found.error());
        return names;
      }
      case BSON_TYPE_ARRAY: {
        bson_iter_t element;
        bson_iter_recurse(&which, &element);
        // One bad element fails the whole selection, even if earlier names were found. The star
        // has no special meaning inside an array and is looked up as an ordinary name.
        while (bson_iter_next(&element)) {
          if (bson_iter_type(&element) != BSON_TYPE_UTF8) {
            return std::unexpected(codes::TypeMismatch("dropIndexes takes an array of index names"));
          }
          if (auto found = byName(StringOf(element)); !found) return std::unexpected(found.error());
        }
        return names;
      }
      case BSON_TYPE_DOCUMENT: {
        bson_iter_t part;
        bson_iter_recurse(&which, &part);
        if (bson_iter_next(&part)) {
          const auto direction = AsInteger(part);
          for (const IndexDefinition& s : definitions) {
            // The direction has to agree as well: {email: -1} does not select an index built as
            // {email: 1}, and a direction that is no integer selects nothing.
            if (s.path == KeyOf(part) && direction && s.direction == *direction) {
              if (auto found = byName(s.name); !found) return std::unexpected(found.error());
              return names;
            }
          }
        }
        return std::unexpected(
            codes::IndexNotFound(fmt::format("can't find index with key: {}", FormatElement(which))));
      }
      default:
        return std::unexpected(
            codes::TypeMismatch("dropIndexes takes an index name, an array of names or a key pattern"));
    }
  };
  auto before = store.DropIndexes(call.db, *coll, select);
  if (!before) return std::unexpected(before.error());
  BsonPtr reply = NewBson();
  bson_append_int32(reply.get(), "nIndexesWas", 11, static_cast<std::int32_t>(*before));
  FinishOk(reply.get());
  return reply;
}

}  // namespace vantrel::devstore
