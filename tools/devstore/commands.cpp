#include "tools/devstore/commands.hpp"

#include "pkg/utils/parallel/parallel.hpp"
#include "tools/devstore/group_stage.hpp"
#include "tools/devstore/inspect_commands.hpp"
#include "tools/devstore/projection.hpp"
#include "tools/devstore/refusals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace vantrel::devstore {
namespace {

constexpr std::size_t kDefaultFirstBatch = 101;
constexpr std::size_t kMaxBatchBytes = 16 * 1024 * 1024;
constexpr int kMaxWireVersion = 13;
constexpr std::int32_t kMaxWriteBatch = 100000;
// The statements a thread parses at a time: a longer write batch is parsed on several
// threads (at most this many).
constexpr std::size_t kStatementsPerParseBatch = 256;
constexpr std::size_t kMaxParseThreads = 8;

// ---- the command being run ----

struct Call {
  const Request& request;
  const bson_t* body;
  std::string name;
  std::string db;
  std::uint64_t connection;
  RunnerState& state;
};

std::optional<bson_iter_t> Field(const bson_t* doc, const char* key) { return FindField(doc, key); }

std::string StringOf(const bson_iter_t& it) {
  std::uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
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
  if (!value) return std::unexpected(WrongType(call.name, key, *it, "long"));
  return *value;
}

bool BoolField(const Call& call, const char* key, bool fallback) {
  auto it = Field(call.body, key);
  return it ? IsTruthy(*it) : fallback;
}

// The collection a command names in its first field.
Outcome<std::string> CollectionArgument(const Call& call) {
  bson_iter_t it;
  bson_iter_init(&it, call.body);
  bson_iter_next(&it);
  if (bson_iter_type(&it) != BSON_TYPE_UTF8) {
    return std::unexpected(codes::InvalidNamespace(
        fmt::format("collection name has invalid type {}", TypeName(bson_iter_type(&it)))));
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
  if (docs.size() > static_cast<std::size_t>(kMaxWriteBatch)) {
    return std::unexpected(codes::InvalidOptions(
        fmt::format("Write batch sizes must be between 1 and {}. Got {} operations.", kMaxWriteBatch, docs.size())));
  }
  return docs;
}

// ---- reply building ----

BsonPtr Ok() {
  BsonPtr reply = NewBson();
  return reply;
}

void FinishOk(bson_t* reply) { bson_append_double(reply, "ok", 2, 1.0); }

BsonPtr ErrorReply(const CommandError& e) {
  BsonPtr reply = NewBson();
  bson_append_double(reply.get(), "ok", 2, 0.0);
  bson_append_utf8(reply.get(), "errmsg", 6, e.message.data(), static_cast<int>(e.message.size()));
  bson_append_int32(reply.get(), "code", 4, e.code);
  bson_append_utf8(reply.get(), "codeName", 8, e.codeName.data(), static_cast<int>(e.codeName.size()));
  return reply;
}

void AppendString(bson_t* doc, const char* key, std::string_view value) {
  bson_append_utf8(doc, key, -1, value.data(), static_cast<int>(value.size()));
}

void AppendWriteErrors(bson_t* reply, const std::vector<WriteError>& errors) {
  if (errors.empty()) return;
  bson_t array;
  bson_append_array_begin(reply, "writeErrors", 11, &array);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const WriteError& e = errors[i];
    const std::string key = std::to_string(i);
    bson_t entry;
    bson_append_document_begin(&array, key.data(), static_cast<int>(key.size()), &entry);
    bson_append_int32(&entry, "index", 5, static_cast<std::int32_t>(e.index));
    bson_append_int32(&entry, "code", 4, e.error.code);
    if (e.duplicate) {
      bson_t pattern, value;
      bson_append_document_begin(&entry, "keyPattern", 10, &pattern);
      bson_append_int32(&pattern, e.duplicate->path.data(), static_cast<int>(e.duplicate->path.size()), 1);
      bson_append_document_end(&entry, &pattern);
      bson_append_document_begin(&entry, "keyValue", 8, &value);
      AppendElement(&value, e.duplicate->path, e.duplicate->key.Get());
      bson_append_document_end(&entry, &value);
    }
    AppendString(&entry, "errmsg", e.error.message);
    bson_append_document_end(&array, &entry);
  }
  bson_append_array_end(reply, &array);
}

// Appends up to `maxDocs` documents from `cursor` as `key`, staying under the batch
// byte limit (always at least one document). Advances cursor.next.
void AppendBatch(bson_t* cursorDoc, const char* key, Cursor& cursor, std::size_t maxDocs) {
  bson_t array;
  bson_append_array_begin(cursorDoc, key, -1, &array);
  std::size_t bytes = 0;
  std::size_t count = 0;
  while (cursor.next < cursor.docs.size() && count < maxDocs) {
    const Document& doc = *cursor.docs[cursor.next];
    if (count > 0 && bytes + doc.Size() > kMaxBatchBytes) break;
    const std::string index = std::to_string(count);
    const BsonView view = doc.View();
    bson_append_document(&array, index.data(), static_cast<int>(index.size()), view.get());
    bytes += doc.Size();
    ++count;
    ++cursor.next;
  }
  bson_append_array_end(cursorDoc, &array);
}

// {cursor: {<batchKey>: [...], id, ns}, ok: 1}; keeps the cursor open when documents remain.
BsonPtr CursorReply(CursorTable& table, Cursor cursor, const char* batchKey, std::size_t maxDocs, bool singleBatch,
                    bool reuseId) {
  // Sized for the batch at once, rather than grown (and copied) as documents are added.
  std::size_t bytes = 128 + cursor.db.size() + cursor.coll.size();
  for (std::size_t i = cursor.next; i < cursor.docs.size() && i - cursor.next < maxDocs && bytes < kMaxBatchBytes; ++i) {
    bytes += cursor.docs[i]->Size() + 16;
  }
  BsonPtr reply(bson_sized_new(std::min(bytes, kMaxBatchBytes + 4096)));
  bson_t cursorDoc;
  bson_append_document_begin(reply.get(), "cursor", 6, &cursorDoc);
  AppendBatch(&cursorDoc, batchKey, cursor, maxDocs);
  std::int64_t id = 0;
  const bool more = cursor.next < cursor.docs.size() && !singleBatch;
  const std::string ns = cursor.db + "." + cursor.coll;
  if (more) {
    if (reuseId) {
      id = cursor.id;
      table.Return(std::move(cursor));
    } else {
      id = table.Open(std::move(cursor));
    }
  }
  bson_append_int64(&cursorDoc, "id", 2, id);
  AppendString(&cursorDoc, "ns", ns);
  bson_append_document_end(reply.get(), &cursorDoc);
  FinishOk(reply.get());
  return reply;
}

// A cursor reply over documents built here (listCollections, listIndexes).
BsonPtr ListReply(std::vector<BsonPtr> docs, const std::string& ns) {
  BsonPtr reply = NewBson();
  bson_t cursorDoc, array;
  bson_append_document_begin(reply.get(), "cursor", 6, &cursorDoc);
  bson_append_int64(&cursorDoc, "id", 2, 0);
  AppendString(&cursorDoc, "ns", ns);
  bson_append_array_begin(&cursorDoc, "firstBatch", 10, &array);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::string key = std::to_string(i);
    bson_append_document(&array, key.data(), static_cast<int>(key.size()), docs[i].get());
  }
  bson_append_array_end(&cursorDoc, &array);
  bson_append_document_end(reply.get(), &cursorDoc);
  FinishOk(reply.get());
  return reply;
}

// ---- handshake and server information ----

BsonPtr Hello(const Call& call) {
  BsonPtr reply = NewBson();
  if (BoolField(call, "helloOk", false)) bson_append_bool(reply.get(), "helloOk", 7, true);
  if (call.name == "hello") {
    bson_append_bool(reply.get(), "isWritablePrimary", 17, true);
  } else {
    bson_append_bool(reply.get(), "ismaster", 8, true);
  }
  bson_append_int32(reply.get(), "maxBsonObjectSize", 17, static_cast<std::int32_t>(kMaxDocumentBytes));
  bson_append_int32(reply.get(), "maxMessageSizeBytes", 19, kMaxMessageBytes);
  bson_append_int32(reply.get(), "maxWriteBatchSize", 17, kMaxWriteBatch);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  bson_append_date_time(reply.get(), "localTime", 9, now.count());
  bson_append_int32(reply.get(), "logicalSessionTimeoutMinutes", 28, 30);
  bson_append_int32(reply.get(), "connectionId", 12, static_cast<std::int32_t>(call.connection));
  bson_append_int32(reply.get(), "minWireVersion", 14, 0);
  bson_append_int32(reply.get(), "maxWireVersion", 14, kMaxWireVersion);
  bson_append_bool(reply.get(), "readOnly", 8, false);
  if (call.state.features.replicaSet) call.state.features.replicaSet->AppendHelloFields(reply.get());
  FinishOk(reply.get());
  return reply;
}

BsonPtr BuildInfo() {
  BsonPtr reply = NewBson();
  AppendString(reply.get(), "version", "5.0.0");
  AppendString(reply.get(), "gitVersion", "devstore");
  bson_t array;
  bson_append_array_begin(reply.get(), "versionArray", 12, &array);
  bson_append_int32(&array, "0", 1, 5);
  bson_append_int32(&array, "1", 1, 0);
  bson_append_int32(&array, "2", 1, 0);
  bson_append_int32(&array, "3", 1, 0);
  bson_append_array_end(reply.get(), &array);
  bson_append_int32(reply.get(), "bits", 4, 64);
  bson_append_bool(reply.get(), "debug", 5, false);
  bson_append_int32(reply.get(), "maxBsonObjectSize", 17, static_cast<std::int32_t>(kMaxDocumentBytes));
  bson_append_array_begin(reply.get(), "storageEngines", 14, &array);
  AppendString(&array, "0", "devstore");
  bson_append_array_end(reply.get(), &array);
  FinishOk(reply.get());
  return reply;
}

// The parts of MongoDB's serverStatus that describe this server: uptime and open cursors.
// When the process started, for serverStatus' uptime.
const auto kStarted = std::chrono::steady_clock::now();

BsonPtr ServerStatus(const CursorTable& cursors) {
  const auto uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - kStarted).count();
  BsonPtr reply = NewBson();
  AppendString(reply.get(), "version", "5.0.0");
  AppendString(reply.get(), "process", "devstore");
  bson_append_double(reply.get(), "uptime", 6, uptime);
  bson_t metrics, cursor, open;
  bson_append_document_begin(reply.get(), "metrics", 7, &metrics);
  bson_append_document_begin(&metrics, "cursor", 6, &cursor);
  bson_append_document_begin(&cursor, "open", 4, &open);
  bson_append_int64(&open, "total", 5, static_cast<std::int64_t>(cursors.Size()));
  bson_append_document_end(&cursor, &open);
  bson_append_document_end(&metrics, &cursor);
  bson_append_document_end(reply.get(), &metrics);
  FinishOk(reply.get());
  return reply;
}

// ---- catalog commands ----

Outcome<BsonPtr> ListCollections(Store& store, const Call& call) {
  auto filterDoc = DocumentField(call, "filter");
  if (!filterDoc) return std::unexpected(filterDoc.error());
  Filter filter = Filter::All();
  if (*filterDoc) {
    const BsonView view = (*filterDoc)->View();
    auto parsed = Filter::Parse(view.get());
    if (!parsed) return std::unexpected(parsed.error());
    filter = std::move(*parsed);
  }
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
      bson_append_document_begin(entry.get(), "idIndex", 7, &sub);
      bson_append_int32(&sub, "v", 1, 2);
      bson_t key;
      bson_append_document_begin(&sub, "key", 3, &key);
      bson_append_int32(&key, "_id", 3, 1);
      bson_append_document_end(&sub, &key);
      AppendString(&sub, "name", "_id_");
      bson_append_document_end(entry.get(), &sub);
    }
    if (filter.Matches(entry.get())) entries.push_back(std::move(entry));
  }
  return ListReply(std::move(entries), call.db + ".$cmd.listCollections");
}

Outcome<BsonPtr> ListDatabases(Store& store, const Call& call) {
  auto filterDoc = DocumentField(call, "filter");
  if (!filterDoc) return std::unexpected(filterDoc.error());
  Filter filter = Filter::All();
  if (*filterDoc) {
    const BsonView view = (*filterDoc)->View();
    auto parsed = Filter::Parse(view.get());
    if (!parsed) return std::unexpected(parsed.error());
    filter = std::move(*parsed);
  }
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
    if (!filter.Matches(entry.get())) continue;
    total += info.sizeOnDisk;
    const std::string key = std::to_string(i++);
    bson_append_document(&array, key.data(), static_cast<int>(key.size()), entry.get());
  }
  bson_append_array_end(reply.get(), &array);
  if (!nameOnly) {
    bson_append_int64(reply.get(), "totalSize", 9, total);
    bson_append_int64(reply.get(), "totalSizeMb", 11, total / (1024 * 1024));
  }
  FinishOk(reply.get());
  return reply;
}

Outcome<BsonPtr> Create(Store& store, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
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

Outcome<BsonPtr> DropDatabase(Store& store, const Call& call) {
  store.DropDatabase(call.db);
  BsonPtr reply = NewBson();
  AppendString(reply.get(), "dropped", call.db);
  FinishOk(reply.get());
  return reply;
}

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
        if (!direction || (*direction != 1 && *direction != -1)) {
          return std::unexpected(codes::CannotCreateIndex(fmt::format(
              "devstore supports ascending (1) or descending (-1) indexes only, not {} on '{}'",
              FormatElement(part), KeyOf(part))));
        }
        definition.path = std::string(KeyOf(part));
        definition.direction = static_cast<int>(*direction);
      }
      if (parts != 1) {
        return std::unexpected(codes::CannotCreateIndex(fmt::format(
            "devstore supports indexes on exactly one key; the key pattern has {} fields", parts)));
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
      return std::unexpected(codes::CannotCreateIndex(
          fmt::format("devstore does not support the index option '{}'; it builds plain and unique indexes", key)));
    }
  }
  if (!haveKey) return std::unexpected(codes::FailedToParse("The 'key' field is required in an index document"));
  definition.name = name.value_or(DefaultIndexName(definition.path, definition.direction));
  if (definition.name.empty()) return std::unexpected(codes::CannotCreateIndex("The index name cannot be empty"));
  return definition;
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
    auto definition = ParseIndexDefinition(entry);
    if (!definition) return std::unexpected(definition.error());
    if (definition->name == "_id_" || definition->path == "_id") continue;  // the _id index always exists
    definitions.push_back(std::move(*definition));
  }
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

BsonPtr IndexDocument(const IndexDefinition& definition) {
  BsonPtr doc = NewBson();
  bson_append_int32(doc.get(), "v", 1, 2);
  bson_t key;
  bson_append_document_begin(doc.get(), "key", 3, &key);
  bson_append_int32(&key, definition.path.data(), static_cast<int>(definition.path.size()), definition.direction);
  bson_append_document_end(doc.get(), &key);
  AppendString(doc.get(), "name", definition.name);
  if (definition.unique && definition.name != "_id_") bson_append_bool(doc.get(), "unique", 6, true);
  return doc;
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
  if (!index) return std::unexpected(codes::FailedToParse("BSON field 'dropIndexes.index' is missing but a required field"));
  const bson_iter_t which = *index;
  IndexSelector select = [which](const std::vector<IndexDefinition>& definitions) -> Outcome<std::vector<std::string>> {
    std::vector<std::string> names;
    auto byName = [&](const std::string& name) -> Done {
      if (name == "_id_") return std::unexpected(codes::InvalidOptions("cannot drop _id index"));
      auto it = std::find_if(definitions.begin(), definitions.end(), [&](const IndexDefinition& s) { return s.name == name; });
      if (it == definitions.end()) return std::unexpected(codes::IndexNotFound(fmt::format("index not found with name [{}]", name)));
      names.push_back(name);
      return {};
    };
    switch (bson_iter_type(&which)) {
      case BSON_TYPE_UTF8: {
        const std::string name = StringOf(which);
        if (name == "*") {
          for (std::size_t i = 1; i < definitions.size(); ++i) names.push_back(definitions[i].name);
          return names;
        }
        if (auto found = byName(name); !found) return std::unexpected(found.error());
        return names;
      }
      case BSON_TYPE_ARRAY: {
        bson_iter_t element;
        bson_iter_recurse(&which, &element);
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
            if (s.path == KeyOf(part) && direction && s.direction == *direction) {
              if (auto found = byName(s.name); !found) return std::unexpected(found.error());
              return names;
            }
          }
        }
        return std::unexpected(codes::IndexNotFound(fmt::format("can't find index with key: {}", FormatElement(which))));
      }
      default:
        return std::unexpected(codes::TypeMismatch("dropIndexes takes an index name, an array of names or a key pattern"));
    }
  };
  auto before = store.DropIndexes(call.db, *coll, select);
  if (!before) return std::unexpected(before.error());
  BsonPtr reply = NewBson();
  bson_append_int32(reply.get(), "nIndexesWas", 11, static_cast<std::int32_t>(*before));
  FinishOk(reply.get());
  return reply;
}

// ---- writes ----

// The retryable write (txnNumber) a command is, on a replica set; a standalone server's
// writes carry none and are run as they come.
Outcome<std::optional<SessionTable::Attempt>> RetryableWriteOf(const Call& call) {
  if (!call.state.features.replicaSet) return std::optional<SessionTable::Attempt>();
  return BeginRetryableWrite(call.state.sessions, call.body);
}

// Fills `applied` for an insert of `count` documents: each that raised no error and came
// before the error that stopped an ordered batch inserted one document.
void CountInsertedStatements(WriteResult& result, std::size_t count, bool ordered) {
  std::size_t end = count;
  if (ordered && !result.errors.empty()) end = result.errors.front().index;
  for (std::size_t i = 0, e = 0; i < end; ++i) {
    while (e < result.errors.size() && result.errors[e].index < i) ++e;
    if (e < result.errors.size() && result.errors[e].index == i) continue;
    result.applied.push_back({i, 1, 0});
  }
}

void SyncIfJournalled(Store& store, const Call& call) {
  auto concern = Field(call.body, "writeConcern");
  if (!concern || bson_iter_type(&*concern) != BSON_TYPE_DOCUMENT) return;
  bson_iter_t j;
  if (bson_iter_recurse(&*concern, &j) && bson_iter_find(&j, "j") && IsTruthy(j)) store.SyncJournal();
}

BsonPtr WriteReply(const WriteResult& result, bool isUpdate) {
  BsonPtr reply = NewBson();
  bson_append_int32(reply.get(), "n", 1, static_cast<std::int32_t>(result.n));
  if (isUpdate) {
    bson_append_int32(reply.get(), "nModified", 9, static_cast<std::int32_t>(result.nModified));
    if (!result.upserted.empty()) {
      bson_t array;
      bson_append_array_begin(reply.get(), "upserted", 8, &array);
      for (std::size_t i = 0; i < result.upserted.size(); ++i) {
        const std::string key = std::to_string(i);
        bson_t entry;
        bson_append_document_begin(&array, key.data(), static_cast<int>(key.size()), &entry);
        bson_append_int32(&entry, "index", 5, static_cast<std::int32_t>(result.upserted[i].first));
        AppendElement(&entry, "_id", result.upserted[i].second.Get());
        bson_append_document_end(&array, &entry);
      }
      bson_append_array_end(reply.get(), &array);
    }
  }
  AppendWriteErrors(reply.get(), result.errors);
  FinishOk(reply.get());
  return reply;
}

// Adds the result of a run over statements [offset, ...) to the total.
void Accumulate(WriteResult& total, WriteResult part, std::size_t offset) {
  total.n += part.n;
  total.nModified += part.nModified;
  for (auto& [index, id] : part.upserted) total.upserted.emplace_back(index + offset, std::move(id));
  for (auto& e : part.errors) {
    e.index += offset;
    total.errors.push_back(std::move(e));
  }
}

// Parses every statement. Parsing reads only the statement, so a long batch is parsed on
// several threads, each taking batches; the statements still run in order.
template <typename Statement>
std::vector<Outcome<Statement>> ParseStatements(const std::vector<DocSpan>& statementDocs,
                                                const std::function<Outcome<Statement>(const bson_t*)>& parse) {
  std::vector<std::optional<Outcome<Statement>>> parsed(statementDocs.size());
  const std::size_t threads = std::min(kMaxParseThreads, parallel::HardwareThreads());
  parallel::ForBatches(statementDocs.size(), threads, kStatementsPerParseBatch, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const BsonView view = statementDocs[i].View();
      parsed[i].emplace(parse(view.get()));
    }
  });
  std::vector<Outcome<Statement>> out;
  out.reserve(parsed.size());
  for (auto& statement : parsed) out.push_back(std::move(*statement));
  return out;
}

// Runs write statements in runs between statements that fail to parse, so that a bad
// statement is reported at its index and an ordered batch stops there.
template <typename Statement>
WriteResult RunStatements(const std::vector<DocSpan>& statementDocs, bool ordered,
                          const std::function<Outcome<Statement>(const bson_t*)>& parse,
                          const std::function<WriteResult(const std::vector<Statement>&)>& run) {
  WriteResult total;
  std::vector<Outcome<Statement>> parsed = ParseStatements(statementDocs, parse);
  std::vector<Statement> pending;
  pending.reserve(parsed.size());
  std::size_t pendingStart = 0;
  auto flush = [&]() {
    if (pending.empty()) return false;
    WriteResult part = run(pending);
    const bool failed = !part.errors.empty();
    Accumulate(total, std::move(part), pendingStart);
    pending.clear();
    return failed && ordered;
  };
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    Outcome<Statement>& statement = parsed[i];
    if (statement) {
      if (pending.empty()) pendingStart = i;
      pending.push_back(std::move(*statement));
      continue;
    }
    if (flush()) return total;
    total.errors.push_back({i, statement.error(), std::nullopt});
    if (ordered) return total;
  }
  flush();
  return total;
}

Outcome<Filter> ParseFilterField(const bson_t* statement, const char* key) {
  const auto found = Field(statement, key);
  if (!found) return Filter::All();
  const bson_iter_t it = *found;
  if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
    return std::unexpected(codes::TypeMismatch(fmt::format("BSON field '{}' is the wrong type '{}', expected type 'object'",
                                                           key, TypeName(bson_iter_type(&it)))));
  }
  const std::uint8_t* data = nullptr;
  std::uint32_t len = 0;
  bson_iter_document(&it, &len, &data);
  const BsonView view(data, len);
  return Filter::Parse(view.get());
}

Outcome<BsonPtr> Insert(Store& store, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  auto docs = DocumentList(call, "documents");
  if (!docs) return std::unexpected(docs.error());
  const bool ordered = BoolField(call, "ordered", true);
  auto retry = RetryableWriteOf(call);
  if (!retry) return std::unexpected(retry.error());
  WriteResult result;
  if (*retry) {
    result = RunStatementsOnce(**retry, docs->size(), [&](const std::vector<std::size_t>& indices) {
      std::vector<DocSpan> pending;
      for (const std::size_t i : indices) pending.push_back((*docs)[i]);
      WriteResult part = store.Insert(call.db, *coll, pending, ordered);
      CountInsertedStatements(part, pending.size(), ordered);
      return part;
    });
  } else {
    result = store.Insert(call.db, *coll, *docs, ordered);
  }
  SyncIfJournalled(store, call);
  return WriteReply(result, false);
}

Outcome<UpdateStatement> ParseUpdateStatement(const bson_t* s) {
  UpdateStatement statement;
  if (auto filters = RefuseArrayFilters("update", s); !filters) return std::unexpected(filters.error());
  if (auto binary = RefuseCollation("update", s); !binary) return std::unexpected(binary.error());
  auto filter = ParseFilterField(s, "q");
  if (!filter) return std::unexpected(filter.error());
  statement.filter = std::move(*filter);
  const auto u = Field(s, "u");
  if (!u) return std::unexpected(codes::FailedToParse("BSON field 'update.updates.u' is missing but a required field"));
  const bson_iter_t it = *u;
  if (bson_iter_type(&it) == BSON_TYPE_ARRAY) {
    return std::unexpected(codes::FailedToParse("devstore does not run pipeline-style updates; send an update document"));
  }
  if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
    return std::unexpected(codes::TypeMismatch("BSON field 'update.updates.u' must be an object"));
  }
  const std::uint8_t* data = nullptr;
  std::uint32_t len = 0;
  bson_iter_document(&it, &len, &data);
  const BsonView updateDoc(data, len);
  auto update = Update::Parse(updateDoc.get());
  if (!update) return std::unexpected(update.error());
  statement.update = std::move(*update);
  if (const auto upsert = Field(s, "upsert")) statement.upsert = IsTruthy(*upsert);
  if (const auto multi = Field(s, "multi")) statement.multi = IsTruthy(*multi);
  return statement;
}

Outcome<BsonPtr> UpdateCommand(Store& store, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  auto statementDocs = DocumentList(call, "updates");
  if (!statementDocs) return std::unexpected(statementDocs.error());
  const bool ordered = BoolField(call, "ordered", true);
  auto retry = RetryableWriteOf(call);
  if (!retry) return std::unexpected(retry.error());
  WriteResult result;
  if (*retry) {
    result = RunStatementsOnce(**retry, statementDocs->size(), [&](const std::vector<std::size_t>& indices) {
      return store.UpdateDocuments(call.db, *coll, indices.size(), [&](std::size_t k) {
        const BsonView view = (*statementDocs)[indices[k]].View();
        return ParseUpdateStatement(view.get());
      }, ordered, true);
    });
  } else {
    result = store.UpdateDocuments(call.db, *coll, statementDocs->size(), [&](std::size_t i) {
      const BsonView view = (*statementDocs)[i].View();
      return ParseUpdateStatement(view.get());
    }, ordered);
  }
  SyncIfJournalled(store, call);
  return WriteReply(result, true);
}

Outcome<DeleteStatement> ParseDeleteStatement(const bson_t* s) {
  DeleteStatement statement;
  if (auto binary = RefuseCollation("delete", s); !binary) return std::unexpected(binary.error());
  auto filter = ParseFilterField(s, "q");
  if (!filter) return std::unexpected(filter.error());
  statement.filter = std::move(*filter);
  bson_iter_t it;
  if (!bson_iter_init_find(&it, s, "limit")) {
    return std::unexpected(codes::FailedToParse("BSON field 'delete.deletes.limit' is missing but a required field"));
  }
  const auto limit = AsInteger(it);
  if (!limit || (*limit != 0 && *limit != 1)) {
    return std::unexpected(codes::FailedToParse(fmt::format("The limit field in delete objects must be 0 or 1. Got {}", FormatElement(it))));
  }
  statement.onlyOne = *limit == 1;
  return statement;
}

Outcome<BsonPtr> DeleteCommand(Store& store, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  auto statementDocs = DocumentList(call, "deletes");
  if (!statementDocs) return std::unexpected(statementDocs.error());
  const bool ordered = BoolField(call, "ordered", true);
  auto runDeletes = [&](const std::vector<DocSpan>& docs) {
    return RunStatements<DeleteStatement>(
        docs, ordered, ParseDeleteStatement,
        [&](const std::vector<DeleteStatement>& s) { return store.Delete(call.db, *coll, s, ordered); });
  };
  auto retry = RetryableWriteOf(call);
  if (!retry) return std::unexpected(retry.error());
  WriteResult result;
  if (*retry) {
    // One statement at a time, so that what each one deleted is known.
    result = RunStatementsOnce(**retry, statementDocs->size(), [&](const std::vector<std::size_t>& indices) {
      WriteResult part;
      for (std::size_t k = 0; k < indices.size(); ++k) {
        WriteResult one = runDeletes({(*statementDocs)[indices[k]]});
        if (one.errors.empty()) part.applied.push_back({k, one.n, 0});
        Accumulate(part, std::move(one), k);
        if (ordered && !part.errors.empty()) break;
      }
      return part;
    });
  } else {
    result = runDeletes(*statementDocs);
  }
  SyncIfJournalled(store, call);
  return WriteReply(result, false);
}

// ---- reads ----

Outcome<Filter> FilterArgument(const Call& call, const char* key) {
  auto filterDoc = DocumentField(call, key);
  if (!filterDoc) return std::unexpected(filterDoc.error());
  if (!*filterDoc) return Filter::All();
  const BsonView view = (*filterDoc)->View();
  return Filter::Parse(view.get());
}

Outcome<BsonPtr> Find(Store& store, CursorTable& cursors, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  if (auto kept = RefuseOptions("find", call.body, {"showRecordId", "returnKey", "min", "max", "tailable"}); !kept) {
    return std::unexpected(kept.error());
  }
  if (auto binary = RefuseCollation("find", call.body); !binary) return std::unexpected(binary.error());
  auto filter = FilterArgument(call, "filter");
  if (!filter) return std::unexpected(filter.error());
  SortOrder sort;
  auto sortDoc = DocumentField(call, "sort");
  if (!sortDoc) return std::unexpected(sortDoc.error());
  if (*sortDoc) {
    const BsonView view = (*sortDoc)->View();
    auto parsed = ParseSort(view.get());
    if (!parsed) return std::unexpected(parsed.error());
    sort = std::move(*parsed);
  }
  auto projectionDoc = DocumentField(call, "projection");
  if (!projectionDoc) return std::unexpected(projectionDoc.error());
  auto projection = Projection::Parse(*projectionDoc);
  if (!projection) return std::unexpected(projection.error());
  auto skip = IntegerField(call, "skip", 0);
  if (!skip) return std::unexpected(skip.error());
  auto limit = IntegerField(call, "limit", 0);
  if (!limit) return std::unexpected(limit.error());
  auto batchSize = IntegerField(call, "batchSize", static_cast<std::int64_t>(kDefaultFirstBatch));
  if (!batchSize) return std::unexpected(batchSize.error());
  if (*skip < 0) return std::unexpected(codes::BadValue(fmt::format("Skip value must be non-negative, but received: {}", *skip)));
  if (*batchSize < 0) {
    return std::unexpected(codes::BadValue(fmt::format("BatchSize value must be non-negative, but received: {}", *batchSize)));
  }
  bool singleBatch = BoolField(call, "singleBatch", false);
  // A negative limit is the legacy way of asking for one batch.
  if (*limit < 0) {
    *limit = -*limit;
    singleBatch = true;
  }
  Cursor cursor;
  cursor.db = call.db;
  cursor.coll = *coll;
  cursor.connection = call.connection;
  for (DocPtr& doc : store.Find(call.db, *coll, *filter, sort, static_cast<std::size_t>(*skip),
                                static_cast<std::size_t>(*limit))) {
    cursor.docs.push_back(projection->Apply(doc));
  }
  return CursorReply(cursors, std::move(cursor), "firstBatch", static_cast<std::size_t>(*batchSize), singleBatch, false);
}

Outcome<BsonPtr> GetMore(CursorTable& cursors, const Call& call) {
  bson_iter_t it;
  bson_iter_init(&it, call.body);
  bson_iter_next(&it);
  const auto id = AsInteger(it);
  if (!id) return std::unexpected(WrongType("getMore", "getMore", it, "long"));
  auto coll = Field(call.body, "collection");
  if (!coll || bson_iter_type(&*coll) != BSON_TYPE_UTF8) {
    return std::unexpected(codes::FailedToParse("BSON field 'getMore.collection' is missing but a required field"));
  }
  auto batchSize = IntegerField(call, "batchSize", 0);
  if (!batchSize) return std::unexpected(batchSize.error());
  auto cursor = cursors.Checkout(*id);
  if (!cursor) return std::unexpected(codes::CursorNotFound(fmt::format("cursor id {} not found", *id)));
  if (cursor->db != call.db || cursor->coll != StringOf(*coll)) {
    const std::string owner = cursor->db + "." + cursor->coll;
    cursors.Return(std::move(*cursor));
    return std::unexpected(CommandError{13, "Unauthorized",
        fmt::format("Requested getMore on namespace '{}.{}', but cursor belongs to a different namespace {}", call.db,
                    StringOf(*coll), owner)});
  }
  const std::size_t maxDocs = *batchSize > 0 ? static_cast<std::size_t>(*batchSize) : SIZE_MAX;
  return CursorReply(cursors, std::move(*cursor), "nextBatch", maxDocs, false, true);
}

Outcome<BsonPtr> KillCursors(CursorTable& cursors, const Call& call) {
  auto list = Field(call.body, "cursors");
  if (!list || bson_iter_type(&*list) != BSON_TYPE_ARRAY) {
    return std::unexpected(codes::FailedToParse("BSON field 'killCursors.cursors' is missing but a required field"));
  }
  std::vector<std::int64_t> killed, notFound;
  bson_iter_t element;
  bson_iter_recurse(&*list, &element);
  while (bson_iter_next(&element)) {
    const auto id = AsInteger(element);
    if (!id) continue;
    (cursors.Kill(*id) ? killed : notFound).push_back(*id);
  }
  BsonPtr reply = NewBson();
  auto appendIds = [&](const char* key, const std::vector<std::int64_t>& ids) {
    bson_t array;
    bson_append_array_begin(reply.get(), key, -1, &array);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::string index = std::to_string(i);
      bson_append_int64(&array, index.data(), static_cast<int>(index.size()), ids[i]);
    }
    bson_append_array_end(reply.get(), &array);
  };
  appendIds("cursorsKilled", killed);
  appendIds("cursorsNotFound", notFound);
  appendIds("cursorsAlive", {});
  appendIds("cursorsUnknown", {});
  FinishOk(reply.get());
  return reply;
}

Outcome<BsonPtr> Count(Store& store, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  if (auto binary = RefuseCollation("count", call.body); !binary) return std::unexpected(binary.error());
  auto filter = FilterArgument(call, "query");
  if (!filter) return std::unexpected(filter.error());
  auto skip = IntegerField(call, "skip", 0);
  auto limit = IntegerField(call, "limit", 0);
  if (!skip) return std::unexpected(skip.error());
  if (!limit) return std::unexpected(limit.error());
  const auto docs = store.Find(call.db, *coll, *filter, {}, static_cast<std::size_t>(std::max<std::int64_t>(*skip, 0)),
                               static_cast<std::size_t>(std::llabs(*limit)));
  BsonPtr reply = NewBson();
  bson_append_int32(reply.get(), "n", 1, static_cast<std::int32_t>(docs.size()));
  FinishOk(reply.get());
  return reply;
}

// ---- aggregate: the stages drivers use to count and page ----

Outcome<DocSpan> StageDocument(const bson_iter_t& it, std::string_view name) {
  if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
    return std::unexpected(codes::TypeMismatch(fmt::format("the {} stage takes an object", name)));
  }
  DocSpan span;
  std::uint32_t len = 0;
  bson_iter_document(&it, &len, &span.data);
  span.size = len;
  return span;
}

Outcome<Stage> ParseStage(const bson_iter_t& stage) {
  bson_iter_t it;
  if (bson_iter_type(&stage) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&stage, &it) || !bson_iter_next(&it)) {
    return std::unexpected(codes::TypeMismatch("each pipeline stage must be an object with one field"));
  }
  const std::string name(KeyOf(it));
  if (name == "$match") {
    auto body = StageDocument(it, name);
    if (!body) return std::unexpected(body.error());
    const BsonView view = body->View();
    auto filter = Filter::Parse(view.get());
    if (!filter) return std::unexpected(filter.error());
    return Stage([f = std::move(*filter)](std::vector<DocPtr> docs) -> Outcome<std::vector<DocPtr>> {
      std::erase_if(docs, [&](const DocPtr& d) { return !f.Matches(*d); });
      return docs;
    });
  }
  if (name == "$sort") {
    auto body = StageDocument(it, name);
    if (!body) return std::unexpected(body.error());
    const BsonView view = body->View();
    auto sort = ParseSort(view.get());
    if (!sort) return std::unexpected(sort.error());
    return Stage([sort = std::move(*sort)](std::vector<DocPtr> docs) -> Outcome<std::vector<DocPtr>> {
      std::stable_sort(docs.begin(), docs.end(),
                       [&](const DocPtr& a, const DocPtr& b) { return SortsBefore(*a, *b, sort); });
      return docs;
    });
  }
  if (name == "$skip" || name == "$limit") {
    const auto n = AsInteger(it);
    if (!n || *n < 0 || (name == "$limit" && *n == 0)) {
      return std::unexpected(codes::BadValue(fmt::format("invalid argument to {} stage: {}", name, FormatElement(it))));
    }
    const auto count = static_cast<std::size_t>(*n);
    const bool skip = name == "$skip";
    return Stage([count, skip](std::vector<DocPtr> docs) -> Outcome<std::vector<DocPtr>> {
      if (skip) {
        docs.erase(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(std::min(count, docs.size())));
      } else if (docs.size() > count) {
        docs.resize(count);
      }
      return docs;
    });
  }
  if (name == "$project") {
    auto body = StageDocument(it, name);
    if (!body) return std::unexpected(body.error());
    auto projection = Projection::Parse(*body);
    if (!projection) return std::unexpected(projection.error());
    return Stage([p = std::move(*projection)](std::vector<DocPtr> docs) -> Outcome<std::vector<DocPtr>> {
      for (auto& d : docs) d = p.Apply(d);
      return docs;
    });
  }
  if (name == "$count") {
    if (bson_iter_type(&it) != BSON_TYPE_UTF8) return std::unexpected(codes::TypeMismatch("the $count stage takes a field name"));
    const std::string field = StringOf(it);
    return Stage([field](std::vector<DocPtr> docs) -> Outcome<std::vector<DocPtr>> {
      if (docs.empty()) return std::vector<DocPtr>();
      BsonPtr out = NewBson();
      bson_append_int32(out.get(), field.data(), static_cast<int>(field.size()), static_cast<std::int32_t>(docs.size()));
      return std::vector<DocPtr>{Document::Copy(out.get())};
    });
  }
  if (name == "$group") {
    auto body = StageDocument(it, name);
    if (!body) return std::unexpected(body.error());
    return GroupStage(*body);
  }
  return std::unexpected(CommandError{40324, "Location40324", fmt::format(
      "Unrecognized pipeline stage name: '{}' (devstore runs $match, $sort, $skip, $limit, $project, $count, $group "
      "and a first $collStats)", name)});
}

// The options of a $collStats stage; nullopt for any other stage.
std::optional<Outcome<DocSpan>> CollStatsOptions(const bson_iter_t& stage) {
  bson_iter_t it;
  if (bson_iter_type(&stage) != BSON_TYPE_DOCUMENT || !bson_iter_recurse(&stage, &it) || !bson_iter_next(&it) ||
      KeyOf(it) != "$collStats") {
    return std::nullopt;
  }
  return StageDocument(it, "$collStats");
}

Outcome<BsonPtr> Aggregate(Store& store, CursorTable& cursors, const Call& call) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  if (auto run = RefuseOptions("aggregate", call.body, {"explain"}); !run) return std::unexpected(run.error());
  if (auto binary = RefuseCollation("aggregate", call.body); !binary) return std::unexpected(binary.error());
  auto pipeline = Field(call.body, "pipeline");
  if (!pipeline || bson_iter_type(&*pipeline) != BSON_TYPE_ARRAY) {
    return std::unexpected(codes::FailedToParse("BSON field 'aggregate.pipeline' is missing but a required field"));
  }
  std::size_t batchSize = kDefaultFirstBatch;
  if (auto cursor = Field(call.body, "cursor"); cursor && bson_iter_type(&*cursor) == BSON_TYPE_DOCUMENT) {
    bson_iter_t size;
    if (bson_iter_recurse(&*cursor, &size) && bson_iter_find(&size, "batchSize")) {
      const auto n = AsInteger(size);
      if (!n || *n < 0) return std::unexpected(codes::BadValue("cursor.batchSize must be a non-negative number"));
      batchSize = static_cast<std::size_t>(*n);
    }
  }
  std::vector<Stage> stages;
  std::optional<DocSpan> collStats;
  bson_iter_t stage;
  bson_iter_recurse(&*pipeline, &stage);
  for (bool first = true; bson_iter_next(&stage); first = false) {
    if (auto options = CollStatsOptions(stage)) {
      if (!*options) return std::unexpected(options->error());
      if (!first) {
        return std::unexpected(CommandError{40602, "Location40602",
                                            "$collStats is only valid as the first stage in a pipeline"});
      }
      collStats = **options;
      continue;
    }
    auto parsed = ParseStage(stage);
    if (!parsed) return std::unexpected(parsed.error());
    stages.push_back(std::move(*parsed));
  }
  Cursor cursor;
  cursor.db = call.db;
  cursor.coll = *coll;
  cursor.connection = call.connection;
  if (collStats) {
    auto stats = CollStatsStageDocument(store, call.db, *coll, *collStats);
    if (!stats) return std::unexpected(stats.error());
    cursor.docs = {*stats};
  } else {
    cursor.docs = store.Find(call.db, *coll, Filter::All(), {}, 0, 0);
  }
  for (const Stage& s : stages) {
    auto next = s(std::move(cursor.docs));
    if (!next) return std::unexpected(next.error());
    cursor.docs = std::move(*next);
  }
  return CursorReply(cursors, std::move(cursor), "firstBatch", batchSize, false, false);
}

// ---- dispatch ----

using CollectionCommand = Outcome<BsonPtr> (*)(Store&, const std::string&, const std::string&, const bson_t*);

// A command of inspect_commands.hpp on the collection it names; a write is made durable
// when its write concern asks for the journal.
Outcome<BsonPtr> OnCollection(Store& store, const Call& call, CollectionCommand run) {
  auto coll = CollectionArgument(call);
  if (!coll) return std::unexpected(coll.error());
  auto reply = run(store, call.db, *coll, call.body);
  if (reply) SyncIfJournalled(store, call);
  return reply;
}

// findAndModify on a replica set is a retryable write of one statement: a retry of one
// that executed answers with the reply it had, without modifying another document.
Outcome<BsonPtr> FindAndModifyCommand(Store& store, const Call& call) {
  auto retry = RetryableWriteOf(call);
  if (!retry) return std::unexpected(retry.error());
  if (*retry) {
    if (const StatementOutcome* done = (*retry)->Executed(0); done && done->reply) {
      return BsonPtr(bson_new_from_data(done->reply->Data(), done->reply->Size()));
    }
  }
  auto reply = OnCollection(store, call, FindAndModify);
  if (reply && *retry) (*retry)->Record(0, {0, 0, std::nullopt, Document::Copy(reply->get())});
  return reply;
}

using Handler = std::function<Outcome<BsonPtr>(Store&, CursorTable&, const Call&)>;

const std::unordered_map<std::string_view, Handler>& Handlers() {
  static const std::unordered_map<std::string_view, Handler> handlers = {
      {"hello", [](Store&, CursorTable&, const Call& c) -> Outcome<BsonPtr> { return Hello(c); }},
      {"isMaster", [](Store&, CursorTable&, const Call& c) -> Outcome<BsonPtr> { return Hello(c); }},
      {"ismaster", [](Store&, CursorTable&, const Call& c) -> Outcome<BsonPtr> { return Hello(c); }},
      {"ping", [](Store&, CursorTable&, const Call&) -> Outcome<BsonPtr> { BsonPtr r = Ok(); FinishOk(r.get()); return r; }},
      {"buildInfo", [](Store&, CursorTable&, const Call&) -> Outcome<BsonPtr> { return BuildInfo(); }},
      {"buildinfo", [](Store&, CursorTable&, const Call&) -> Outcome<BsonPtr> { return BuildInfo(); }},
      {"serverStatus", [](Store&, CursorTable& t, const Call&) -> Outcome<BsonPtr> { return ServerStatus(t); }},
      {"endSessions", [](Store&, CursorTable&, const Call&) -> Outcome<BsonPtr> { BsonPtr r = Ok(); FinishOk(r.get()); return r; }},
      {"listCollections", [](Store& s, CursorTable&, const Call& c) { return ListCollections(s, c); }},
      {"listDatabases", [](Store& s, CursorTable&, const Call& c) { return ListDatabases(s, c); }},
      {"create", [](Store& s, CursorTable&, const Call& c) { return Create(s, c); }},
      {"drop", [](Store& s, CursorTable&, const Call& c) { return Drop(s, c); }},
      {"dropDatabase", [](Store& s, CursorTable&, const Call& c) { return DropDatabase(s, c); }},
      {"createIndexes", [](Store& s, CursorTable&, const Call& c) { return CreateIndexes(s, c); }},
      {"listIndexes", [](Store& s, CursorTable&, const Call& c) { return ListIndexes(s, c); }},
      {"dropIndexes", [](Store& s, CursorTable&, const Call& c) { return DropIndexes(s, c); }},
      {"insert", [](Store& s, CursorTable&, const Call& c) { return Insert(s, c); }},
      {"update", [](Store& s, CursorTable&, const Call& c) { return UpdateCommand(s, c); }},
      {"delete", [](Store& s, CursorTable&, const Call& c) { return DeleteCommand(s, c); }},
      {"find", [](Store& s, CursorTable& t, const Call& c) { return Find(s, t, c); }},
      {"getMore", [](Store&, CursorTable& t, const Call& c) { return GetMore(t, c); }},
      {"killCursors", [](Store&, CursorTable& t, const Call& c) { return KillCursors(t, c); }},
      {"count", [](Store& s, CursorTable&, const Call& c) { return Count(s, c); }},
      {"aggregate", [](Store& s, CursorTable& t, const Call& c) { return Aggregate(s, t, c); }},
      {"distinct", [](Store& s, CursorTable&, const Call& c) { return OnCollection(s, c, Distinct); }},
      {"findAndModify", [](Store& s, CursorTable&, const Call& c) { return FindAndModifyCommand(s, c); }},
      {"findandmodify", [](Store& s, CursorTable&, const Call& c) { return FindAndModifyCommand(s, c); }},
      {"collStats", [](Store& s, CursorTable&, const Call& c) { return OnCollection(s, c, CollStats); }},
      {"dbStats", [](Store& s, CursorTable&, const Call& c) { return DbStats(s, c.db, c.body); }},
      {"dbstats", [](Store& s, CursorTable&, const Call& c) { return DbStats(s, c.db, c.body); }},
      {"connectionStatus", [](Store&, CursorTable&, const Call& c) -> Outcome<BsonPtr> { return ConnectionStatus(c.body); }},
      {"hostInfo", [](Store&, CursorTable&, const Call&) -> Outcome<BsonPtr> { return HostInfo(); }},
      {"getParameter", [](Store&, CursorTable&, const Call& c) { return GetParameter(c.body); }},
      {"getCmdLineOpts", [](Store&, CursorTable&, const Call&) -> Outcome<BsonPtr> { return GetCmdLineOpts(); }},
      {"getLog", [](Store&, CursorTable&, const Call& c) { return GetLog(c.body); }},
  };
  return handlers;
}

// OP_QUERY commands may come wrapped as {$query: {...}, $readPreference: ...}.
DocSpan UnwrapLegacyQuery(const DocSpan& body) {
  const BsonView view = body.View();
  bson_iter_t it;
  if (bson_iter_init(&it, view.get()) && bson_iter_next(&it) &&
      (KeyOf(it) == "$query" || KeyOf(it) == "query") && bson_iter_type(&it) == BSON_TYPE_DOCUMENT) {
    DocSpan inner;
    std::uint32_t len = 0;
    bson_iter_document(&it, &len, &inner.data);
    inner.size = len;
    return inner;
  }
  return body;
}

// ---- commands for driver tests ----

// The handshake's client.application.name, which a fail point may be limited to.
void RememberApplicationName(const Call& call) {
  if (call.name != "isMaster" && call.name != "ismaster" && call.name != "hello") return;
  const auto client = Field(call.body, "client");
  bson_iter_t name;
  if (client && bson_iter_type(&*client) == BSON_TYPE_DOCUMENT && bson_iter_recurse(&*client, &name) &&
      bson_iter_find_descendant(&name, "application.name", &name) && bson_iter_type(&name) == BSON_TYPE_UTF8) {
    call.state.clientNames.Remember(call.connection, StringOf(name));
  }
}

bool IsRetryableWrite(const Call& call) {
  const bool write = call.name == "insert" || call.name == "update" || call.name == "delete" ||
                     call.name == "findAndModify";
  return write && Field(call.body, "txnNumber") && !Field(call.body, "autocommit");
}

std::vector<std::string> LabelsOf(const FailAction& failure, int code, const Call& call) {
  if (failure.errorLabels) return *failure.errorLabels;
  return DerivedErrorLabels(code, IsRetryableWrite(call));
}

// The commands offered under --setParameter enableTestCommands=1 only.
bool IsTestCommand(std::string_view name) { return name == "configureFailPoint" || name == "devstoreReadPreferences"; }

// MongoDB's answer to a command it does not know, and what the dev store has to say on it.
CommandError UnknownCommand(const std::string& name) {
  const std::string_view why = IsTestCommand(name)
                                   ? "devstore runs it only when started with --setParameter enableTestCommands=1"
                                   : "devstore does not implement this command; its README lists the ones it runs";
  return codes::CommandNotFound(fmt::format("no such command: '{}'. {}", name, why));
}

// configureFailPoint and devstoreReadPreferences, run against the admin database only.
std::optional<BsonPtr> RunTestCommand(const Call& call) {
  if (!IsTestCommand(call.name)) return std::nullopt;
  if (call.db != "admin") {
    return ErrorReply({13, "Unauthorized", fmt::format("{} may only be run against the admin database.", call.name)});
  }
  if (call.name == "devstoreReadPreferences") return call.state.readPreferences.Reply(BoolField(call, "reset", false));
  auto reply = call.state.failCommand.Configure(call.body);
  if (!reply) return ErrorReply(reply.error());
  return std::move(*reply);
}

}  // namespace

BsonPtr CommandRunner::Run(const Request& request, std::uint64_t connection) {
  if (request.tooDeep) return ErrorReply(NestingTooDeep(kMaxNestingLevels));
  const DocSpan bodySpan = request.legacy ? UnwrapLegacyQuery(request.body) : request.body;
  const BsonView body = bodySpan.View();
  bson_iter_t first;
  if (!bson_iter_init(&first, body.get()) || !bson_iter_next(&first)) {
    return ErrorReply(codes::FailedToParse("the command document is empty; send {<command>: ...}"));
  }
  Call call{request, body.get(), std::string(KeyOf(first)), {}, connection, *state_};
  if (request.legacy) {
    if (!request.legacyCommand) {
      return ErrorReply({352, "UnsupportedOpQueryCommand",
                         "Unsupported OP_QUERY command: the legacy query form is not supported; use OP_MSG commands"});
    }
    call.db = request.legacyDatabase;
  } else {
    auto db = Field(body.get(), "$db");
    if (!db || bson_iter_type(&*db) != BSON_TYPE_UTF8) {
      return ErrorReply(codes::FailedToParse("OP_MSG requests require a $db argument"));
    }
    call.db = StringOf(*db);
  }
  if (auto valid = ValidateDatabaseName(call.db); !valid) return ErrorReply(valid.error());
  if (state_->features.testCommands) {
    RememberApplicationName(call);
    state_->readPreferences.Count(call.db, call.name, call.body);
    if (auto reply = RunTestCommand(call)) return std::move(*reply);
  }
  if (auto alone = RefuseTransaction(call.name, call.body); !alone) return ErrorReply(alone.error());
  const auto& handlers = Handlers();
  auto handler = handlers.find(call.name);
  if (handler == handlers.end()) {
    return ErrorReply(UnknownCommand(call.name));
  }
  std::optional<FailAction> failure;
  if (state_->features.testCommands) {
    failure = state_->failCommand.Activate(call.name, state_->clientNames.Get(connection));
  }
  if (failure) {
    if (failure->closeConnection) return nullptr;
    if (failure->blockTimeMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(failure->blockTimeMs));
    if (failure->errorCode) {
      return FailPointErrorReply(*failure->errorCode, LabelsOf(*failure, *failure->errorCode, call));
    }
  }
  auto reply = handler->second(store_, cursors_, call);
  if (!reply) return ErrorReply(reply.error());
  if (failure && failure->writeConcernError) {
    const auto code = FindField(failure->writeConcernError.get(), "code");
    const int wceCode = code ? static_cast<int>(AsInteger(*code).value_or(0)) : 0;
    AppendWriteConcernError(reply->get(), failure->writeConcernError.get(), LabelsOf(*failure, wceCode, call));
  }
  return std::move(*reply);
}

}  // namespace vantrel::devstore
