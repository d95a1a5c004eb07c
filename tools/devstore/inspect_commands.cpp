/*
 * Answers MongoDB commands that inspect data or the server, together with distinct and
 * findAndModify. The data commands check their arguments first, then work through the Store and
 * build a BSON reply; the others read the process, the operating system or fixed values. Errors
 * travel back as CommandError in an Outcome, and finished command replies end with ok: 1.
 * findAndModify takes several separate Store calls, so it searches, writes under a filter that
 * still demands the same match, and starts again if another writer got in between. The size
 * commands share SizesOf, which reads the whole collection.
 */
#include "tools/devstore/inspect_commands.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tools/devstore/projection.hpp"
#include "tools/devstore/refusals.hpp"
#include "tools/devstore/values.hpp"

namespace vantrel::devstore {
namespace {

// How many times findAndModify looks again when a concurrent writer changed or removed the
// document it found before it could modify it.
constexpr int kFindAndModifyAttempts = 16;

// Called last by the functions that build a command reply. The $collStats document does not get
// it, being a pipeline document and not a reply.
void AppendOk(bson_t* reply) { bson_append_double(reply, "ok", 2, 1.0); }

// Passes both lengths explicitly, so neither view has to be null-terminated.
void AppendText(bson_t* doc, std::string_view key, std::string_view value) {
  bson_append_utf8(doc, key.data(), static_cast<int>(key.size()), value.data(), static_cast<int>(value.size()));
}

// The element must be a string: bson_iter_utf8 returns null for other types. Callers check the
// type first.
std::string TextOf(const bson_iter_t& it) {
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return std::string(text, length);
}

// A sub-document field of a command: none when absent or null.
Outcome<std::optional<DocSpan>> OptionalDocument(std::string_view command, const bson_t* body, std::string_view key) {
  const Element it = FindField(body, key);
  if (!it || bson_iter_type(&*it) == BSON_TYPE_NULL) return std::optional<DocSpan>();
  if (bson_iter_type(&*it) != BSON_TYPE_DOCUMENT) {
    return std::unexpected(
        codes::TypeMismatch(fmt::format("BSON field '{}.{}' is the wrong type '{}', expected type 'object'", command,
                                        key, TypeName(bson_iter_type(&*it)))));
  }
  // The span points into the command body and copies nothing, so the body must outlive it.
  DocSpan span;
  std::uint32_t size = 0;
  bson_iter_document(&*it, &size, &span.data);
  span.size = size;
  return std::optional<DocSpan>(span);
}

// An absent query matches all documents, just as an empty one does in MongoDB.
Outcome<Filter> FilterOf(const std::optional<DocSpan>& doc) {
  if (!doc) return Filter::All();
  const BsonView view = doc->View();
  return Filter::Parse(view.get());
}

// The value of the command's first field, {getLog: <this>}.
bson_iter_t CommandValue(const bson_t* body) {
  // The body needs at least one field, because the iterator is returned without a check that it
  // found one.
  bson_iter_t it;
  bson_iter_init(&it, body);
  bson_iter_next(&it);
  return it;
}

bool Flag(const bson_t* body, std::string_view key) {
  const Element it = FindField(body, key);
  return it && IsTruthy(*it);
}

// Lets distinct keep its values in a map; two values are duplicates when CompareOwned finds them
// equal.
struct ValueOrder {
  bool operator()(const OwnedValue& a, const OwnedValue& b) const { return CompareOwned(a, b) < 0; }
};

// The values distinct counts at `path` in `doc`: an array's elements one by one, through
// arrays of documents on the way.
void CollectDistinct(const bson_t* doc, std::string_view path, const std::function<void(const bson_iter_t&)>& visit) {
  // Handles one path component per call and recurses with the rest. For "a.b" and {a: [{b: [1,
  // 2]}, {b: 3}, 5]} it visits 1, 2 and 3; the 5 is passed over because it has no fields. A number
  // in the path is a field name here, not an array position. Without a dot, head is the whole
  // path.
  const std::size_t dot = path.find('.');
  const std::string_view head = path.substr(0, dot);
  const Element found = FindField(doc, head);
  if (!found) return;
  const bson_type_t type = bson_iter_type(&*found);
  const auto eachElement = [&](const std::function<void(const bson_iter_t&)>& each) {
    bson_iter_t element;
    bson_iter_recurse(&*found, &element);
    while (bson_iter_next(&element)) each(element);
  };
  const auto descend = [&](const bson_iter_t& container, std::string_view rest) {
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    bson_iter_document(&container, &size, &data);
    const BsonView inner(data, size);
    CollectDistinct(inner.get(), rest, visit);
  };
  if (dot == std::string_view::npos) {
    // Only one level is opened: [[1, 2], 3] yields the array [1, 2] and the number 3.
    if (type == BSON_TYPE_ARRAY) {
      eachElement(visit);
    } else {
      visit(*found);
    }
    return;
  }
  const std::string_view rest = path.substr(dot + 1);
  if (type == BSON_TYPE_DOCUMENT) {
    descend(*found, rest);
  } else if (type == BSON_TYPE_ARRAY) {
    eachElement([&](const bson_iter_t& element) {
      // Scalars and arrays directly inside an array are skipped, since the rest of the path can
      // only be followed in a document.
      if (bson_iter_type(&element) == BSON_TYPE_DOCUMENT) descend(element, rest);
    });
  }
}

// ---- findAndModify ----

struct FindAndModifyRequest {
  // This span and the one for update point into the command body, so a request must not outlive
  // it.
  std::optional<DocSpan> query;
  SortOrder sort;
  bool remove = false;
  // Makes the reply carry the document as it is after the update; otherwise it carries the one
  // found before it.
  bool returnNew = false;
  bool upsert = false;
  std::optional<DocSpan> update;
  // Shapes the returned document only; it has no effect on what is stored.
  Projection fields;
};

// Does all the checking that needs no stored data, so that a bad request fails before the Store is
// touched. Absent or null query, sort, fields and update count as not given; the rules on how the
// options combine come after the parsing because they need all of them.
Outcome<FindAndModifyRequest> ParseFindAndModify(const bson_t* body) {
  constexpr std::string_view kCommand = "findAndModify";
  if (auto binary = RefuseCollation(kCommand, body); !binary) return std::unexpected(binary.error());
  if (auto filters = RefuseArrayFilters(kCommand, body); !filters) return std::unexpected(filters.error());
  FindAndModifyRequest r;
  auto query = OptionalDocument(kCommand, body, "query");
  if (!query) return std::unexpected(query.error());
  r.query = *query;
  auto sort = OptionalDocument(kCommand, body, "sort");
  if (!sort) return std::unexpected(sort.error());
  if (*sort) {
    const BsonView view = (*sort)->View();
    auto parsed = ParseSort(view.get());
    if (!parsed) return std::unexpected(parsed.error());
    r.sort = std::move(*parsed);
  }
  auto fields = OptionalDocument(kCommand, body, "fields");
  if (!fields) return std::unexpected(fields.error());
  auto projection = Projection::Parse(*fields);
  if (!projection) return std::unexpected(projection.error());
  r.fields = std::move(*projection);
  r.remove = Flag(body, "remove");
  r.returnNew = Flag(body, "new");
  r.upsert = Flag(body, "upsert");
  const Element update = FindField(body, "update");
  // Looked at before OptionalDocument, which would report an array merely as a wrong type.
  if (update && bson_iter_type(&*update) == BSON_TYPE_ARRAY) {
    return std::unexpected(
        codes::FailedToParse("devstore does not run pipeline-style updates; send an update document"));
  }
  auto updateDoc = OptionalDocument(kCommand, body, "update");
  if (!updateDoc) return std::unexpected(updateDoc.error());
  r.update = *updateDoc;
  if (r.remove && r.update)
    return std::unexpected(codes::FailedToParse("Cannot specify both an update and remove=true"));
  if (r.remove && r.upsert)
    return std::unexpected(codes::FailedToParse("Cannot specify both upsert=true and remove=true"));
  if (r.remove && r.returnNew)
    return std::unexpected(codes::FailedToParse(
        "Cannot specify both new=true and remove=true; 'remove' always returns the deleted document"));
  if (!r.remove && !r.update)
    return std::unexpected(codes::FailedToParse("Either an update or remove=true must be specified"));
  // Parsed here only to see whether it is valid; StatementFor parses it again for the write.
  // Without this a malformed update would go unnoticed when no document matches and upsert is off.
  if (r.update) {
    const BsonView view = r.update->View();
    if (auto valid = Update::Parse(view.get()); !valid) return std::unexpected(valid.error());
  }
  return r;
}

// {_id: id, $and: [query]}: the found document, as long as it still matches (by _id first,
// so that the store looks it up through the _id index).
BsonPtr SameDocumentFilter(const std::optional<DocSpan>& query, const Element& id) {
  BsonPtr filter = NewBson();
  AppendElement(filter.get(), "_id", id);
  if (query) {
    // The query goes into an $and clause of its own because it may have an _id condition too. With
    // id 7 and the query {_id: {$gt: 5}, s: "new"} the filter is {_id: 7, $and: [{_id: {$gt: 5},
    // s: "new"}]}, which no longer matches once another writer has changed s.
    bson_t clauses;
    const BsonView view = query->View();
    bson_append_array_begin(filter.get(), "$and", 4, &clauses);
    bson_append_document(&clauses, "0", 1, view.get());
    bson_append_array_end(filter.get(), &clauses);
  }
  return filter;
}

// Builds the statement from scratch at each call. FindAndModify and Upsert hand it to
// UpdateDocuments inside a callback, so a parse error comes back through the callback's Outcome.
Outcome<UpdateStatement> StatementFor(const bson_t* filter, const DocSpan& update, bool upsert) {
  auto parsedFilter = Filter::Parse(filter);
  if (!parsedFilter) return std::unexpected(parsedFilter.error());
  const BsonView view = update.View();
  auto parsedUpdate = Update::Parse(view.get());
  if (!parsedUpdate) return std::unexpected(parsedUpdate.error());
  UpdateStatement statement;
  statement.filter = std::move(*parsedFilter);
  statement.update = std::move(*parsedUpdate);
  statement.upsert = upsert;
  return statement;
}

// The arguments tell the outcomes apart. updatedExisting is nullopt for a remove and is then left
// out, upserted is set only after an insert, and a null value becomes value: null. The projection
// is applied here, so callers pass whole documents.
BsonPtr FindAndModifyReply(const FindAndModifyRequest& r, std::int32_t n, std::optional<bool> updatedExisting,
                           const Element& upserted, const DocPtr& value) {
  BsonPtr reply = NewBson();
  bson_t last;
  bson_append_document_begin(reply.get(), "lastErrorObject", 15, &last);
  bson_append_int32(&last, "n", 1, n);
  if (updatedExisting) bson_append_bool(&last, "updatedExisting", 15, *updatedExisting);
  if (upserted) AppendElement(&last, "upserted", upserted);
  bson_append_document_end(reply.get(), &last);
  if (value) {
    const DocPtr projected = r.fields.Apply(value);
    const BsonView view = projected->View();
    bson_append_document(reply.get(), "value", 5, view.get());
  } else {
    bson_append_null(reply.get(), "value", 5);
  }
  AppendOk(reply.get());
  return reply;
}

// Reads the document back after a write. This is a read of its own, so it can already show a later
// change by another writer, and it gives null if the document has been removed since.
DocPtr FindById(Store& store, const std::string& db, const std::string& coll, const Element& id) {
  BsonPtr byId = NewBson();
  AppendElement(byId.get(), "_id", id);
  auto filter = Filter::Parse(byId.get());
  if (!filter) return nullptr;
  auto docs = store.Find(db, coll, *filter, {}, 0, 1);
  return docs.empty() ? nullptr : docs.front();
}

// Runs when the search found nothing. The filter is the query alone, or an empty document without
// one, as there is no found _id to narrow it to. It still has to handle a match, because a
// document may have arrived after the search.
Outcome<BsonPtr> Upsert(Store& store, const std::string& db, const std::string& coll, const FindAndModifyRequest& r) {
  BsonPtr filter = NewBson();
  if (r.query) {
    const BsonView view = r.query->View();
    bson_concat(filter.get(), view.get());
  }
  const WriteResult result = store.UpdateDocuments(
      db, coll, 1, [&](std::size_t) { return StatementFor(filter.get(), *r.update, true); }, true);
  if (!result.errors.empty()) return std::unexpected(result.errors.front().error);
  if (result.upserted.empty()) {
    // A document that matches came in from another writer after the search, and the update
    // went to it; what it held before is not known here.
    DocPtr now;
    // Searches by the query again, since the result names no _id in this case. The value stays
    // null if new was not requested or if nothing matches any more, for example when the update
    // changed a field the query tests.
    if (r.returnNew) {
      auto query = FilterOf(r.query);
      if (!query) return std::unexpected(query.error());
      auto found = store.Find(db, coll, *query, r.sort, 0, 1);
      if (!found.empty()) now = found.front();
    }
    return FindAndModifyReply(r, static_cast<std::int32_t>(result.n), true, {}, now);
  }
  // An Element is an iterator into bytes held elsewhere, so result has to stay alive until the
  // reply is built.
  const Element id = result.upserted.front().second.Get();
  // n is 1 and updatedExisting false because the document was inserted. Without new the value is
  // null, there being no earlier version to return.
  return FindAndModifyReply(r, 1, false, id, r.returnNew ? FindById(store, db, coll, id) : nullptr);
}

// ---- sizes ----

struct CollectionSizes {
  std::int64_t count = 0;
  // Sum of the document sizes in bytes, not yet divided by a scale.
  std::int64_t size = 0;
  std::int64_t indexes = 0;
};

// The index list comes first because it is what reveals a missing collection; Find returns a plain
// list without an error. Indexes and documents are read in two calls, so under concurrent writes
// they need not reflect the same moment. The cost grows with the number of documents.
Outcome<CollectionSizes> SizesOf(Store& store, const std::string& db, const std::string& coll) {
  auto indexes = store.ListIndexes(db, coll);
  if (!indexes) {
    return std::unexpected(codes::NamespaceNotFound(fmt::format("Collection [{}.{}] not found.", db, coll)));
  }
  CollectionSizes sizes;
  sizes.indexes = static_cast<std::int64_t>(indexes->size());
  for (const DocPtr& doc : store.Find(db, coll, Filter::All(), {}, 0, 0)) {
    ++sizes.count;
    sizes.size += static_cast<std::int64_t>(doc->Size());
  }
  return sizes;
}

// The result is at least 1, which lets callers divide by it unchecked. An absent or null scale
// means 1, that is, plain bytes.
Outcome<std::int64_t> ScaleOf(const bson_t* options) {
  const Element scale = FindField(options, "scale");
  if (!scale || bson_iter_type(&*scale) == BSON_TYPE_NULL) return 1;
  const auto value = AsInteger(*scale);
  if (!value || *value < 1) return std::unexpected(codes::BadValue("Scale factor must be a positive integer"));
  return *value;
}

// size, count, avgObjSize, storageSize, nindexes and scaleFactor, as collStats and
// $collStats's storageStats give them.
void AppendStorageStats(bson_t* out, const CollectionSizes& sizes, std::int64_t scale) {
  // Whole-number division drops the remainder: 1500 bytes at scale 1024 give 1. avgObjSize is not
  // scaled, so with 4 documents it is 375 whatever the scale. storageSize repeats size, as no
  // separate figure is kept.
  bson_append_int64(out, "size", 4, sizes.size / scale);
  bson_append_int64(out, "count", 5, sizes.count);
  bson_append_int64(out, "avgObjSize", 10, sizes.count == 0 ? 0 : sizes.size / sizes.count);
  bson_append_int64(out, "storageSize", 11, sizes.size / scale);
  bson_append_int32(out, "nindexes", 8, static_cast<std::int32_t>(sizes.indexes));
  bson_append_int32(out, "scaleFactor", 11, static_cast<std::int32_t>(scale));
  bson_append_bool(out, "capped", 6, false);
}

std::string HostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zero-filled last byte ends the string even if
  // the name is cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

std::string OsName() {
  std::ifstream release("/etc/os-release");
  std::string line;
  while (std::getline(release, line)) {
    if (line.starts_with("PRETTY_NAME=")) {
      // 12 is the length of "PRETTY_NAME=". The quotes around the value are removed only as a
      // pair, and the size test keeps a single quote character from counting as both.
      std::string value = line.substr(12);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return "Linux";
}

std::vector<std::string> CommandLine() {
  // Linux separates the arguments in this file by null bytes, hence the delimiter below. Empty
  // arguments are kept, and if the file cannot be opened the list is empty.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> argv;
  std::string arg;
  while (std::getline(file, arg, '\0')) argv.push_back(arg);
  return argv;
}

}  // namespace

// Replies with each value once, in the order of its first appearance among the documents found. A
// document that lacks the path contributes nothing, and without matches the values array is empty.
Outcome<BsonPtr> Distinct(Store& store, const std::string& db, const std::string& coll, const bson_t* body) {
  if (auto binary = RefuseCollation("distinct", body); !binary) return std::unexpected(binary.error());
  const Element key = FindField(body, "key");
  if (!key) {
    return std::unexpected(
        CommandError{40414, "Location40414", "BSON field 'distinct.key' is missing but a required field"});
  }
  if (bson_iter_type(&*key) != BSON_TYPE_UTF8) {
    return std::unexpected(codes::TypeMismatch(fmt::format(
        "BSON field 'distinct.key' is the wrong type '{}', expected type 'string'", TypeName(bson_iter_type(&*key)))));
  }
  const std::string path = TextOf(*key);
  auto query = OptionalDocument("distinct", body, "query");
  if (!query) return std::unexpected(query.error());
  auto filter = FilterOf(*query);
  if (!filter) return std::unexpected(filter.error());
  std::vector<OwnedValue> values;
  // Only used to recognise repeats. The map is sorted by value, so the separate vector is what
  // preserves the order: 3, 1, 3 is returned as [3, 1].
  std::map<OwnedValue, bool, ValueOrder> seen;
  for (const DocPtr& doc : store.Find(db, coll, *filter, {}, 0, 0)) {
    const BsonView view = doc->View();
    CollectDistinct(view.get(), path, [&](const bson_iter_t& value) {
      OwnedValue owned{Element(value)};
      // emplace copies owned into the map, which leaves it intact for the move into values.
      if (seen.emplace(owned, true).second) values.push_back(std::move(owned));
    });
  }
  BsonPtr reply = NewBson();
  bson_t array;
  bson_append_array_begin(reply.get(), "values", 6, &array);
  for (std::size_t i = 0; i < values.size(); ++i) AppendElement(&array, std::to_string(i), values[i].Get());
  bson_append_array_end(reply.get(), &array);
  AppendOk(reply.get());
  return reply;
}

// Search and write are separate steps with no lock held between them. Each attempt picks the first
// match in sort order, then writes only if that same document still matches the query. If it does
// not, the next attempt searches anew and may settle on a different document.
Outcome<BsonPtr> FindAndModify(Store& store, const std::string& db, const std::string& coll, const bson_t* body) {
  auto request = ParseFindAndModify(body);
  if (!request) return std::unexpected(request.error());
  const FindAndModifyRequest& r = *request;
  auto filter = FilterOf(r.query);
  if (!filter) return std::unexpected(filter.error());
  for (int attempt = 0; attempt < kFindAndModifyAttempts; ++attempt) {
    const auto found = store.Find(db, coll, *filter, r.sort, 0, 1);
    if (found.empty()) {
      // Nothing matched and nothing is to be inserted, which is a success with n: 0 and value:
      // null. updatedExisting: false is reported for an update and omitted for a remove.
      if (!r.upsert) return FindAndModifyReply(r, 0, r.remove ? std::nullopt : std::optional<bool>(false), {}, nullptr);
      return Upsert(store, db, coll, r);
    }
    // Kept for the whole attempt: id points into this document, and it is also the value returned
    // for a remove or when new is not set.
    const DocPtr old = found.front();
    const BsonView oldView = old->View();
    const Element id = FindField(oldView.get(), "_id");
    const BsonPtr same = SameDocumentFilter(r.query, id);
    if (r.remove) {
      auto target = Filter::Parse(same.get());
      if (!target) return std::unexpected(target.error());
      std::vector<DeleteStatement> statements(1);
      statements[0].filter = std::move(*target);
      const WriteResult result = store.Delete(db, coll, statements, true);
      if (!result.errors.empty()) return std::unexpected(result.errors.front().error);
      // Returning here would report that nothing was deleted although another document may still
      // match the query.
      if (result.n == 0) continue;  // removed or changed by another writer meanwhile
      return FindAndModifyReply(r, 1, std::nullopt, {}, old);
    }
    const WriteResult result = store.UpdateDocuments(
        db, coll, 1, [&](std::size_t) { return StatementFor(same.get(), *r.update, false); }, true);
    if (!result.errors.empty()) return std::unexpected(result.errors.front().error);
    if (result.n == 0) continue;
    // n is 1 as the filter names a single _id. With new set the document is read again, since the
    // write result does not carry it.
    return FindAndModifyReply(r, 1, true, {}, r.returnNew ? FindById(store, db, coll, id) : old);
  }
  // Reached only after all attempts lost to other writers. This is an error rather than n: 0,
  // because a match was found each time.
  return std::unexpected(CommandError{
      112, "WriteConflict",
      fmt::format(
          "devstore's findAndModify found a document but other writers changed it {} times before it could modify it; "
          "retry the command",
          kFindAndModifyAttempts)});
}

// The scale is checked before SizesOf, so a bad one is refused without reading the collection.
Outcome<BsonPtr> CollStats(Store& store, const std::string& db, const std::string& coll, const bson_t* body) {
  auto scale = ScaleOf(body);
  if (!scale) return std::unexpected(scale.error());
  auto sizes = SizesOf(store, db, coll);
  if (!sizes) return std::unexpected(sizes.error());
  BsonPtr reply = NewBson();
  AppendText(reply.get(), "ns", db + "." + coll);
  AppendStorageStats(reply.get(), *sizes, *scale);
  AppendOk(reply.get());
  return reply;
}

// Adds up the collections in bytes and divides only at the end, so that rounding does not pile up:
// two collections of 600 bytes at scale 1000 give 1, where scaling each first would give 0. Unlike
// in collStats, avgObjSize is a double.
Outcome<BsonPtr> DbStats(Store& store, const std::string& db, const bson_t* body) {
  auto scale = ScaleOf(body);
  if (!scale) return std::unexpected(scale.error());
  CollectionSizes total;
  std::int64_t collections = 0;
  for (const std::string& coll : store.ListCollections(db)) {
    auto sizes = SizesOf(store, db, coll);
    // The collection was listed a moment ago, so its absence is no error for the database; it is
    // left out of the collections count too.
    if (!sizes) continue;  // dropped meanwhile
    ++collections;
    total.count += sizes->count;
    total.size += sizes->size;
    total.indexes += sizes->indexes;
  }
  BsonPtr reply = NewBson();
  AppendText(reply.get(), "db", db);
  bson_append_int32(reply.get(), "collections", 11, static_cast<std::int32_t>(collections));
  bson_append_int32(reply.get(), "views", 5, 0);
  bson_append_int64(reply.get(), "objects", 7, total.count);
  bson_append_double(reply.get(), "avgObjSize", 10,
                     total.count == 0 ? 0.0 : static_cast<double>(total.size) / static_cast<double>(total.count));
  bson_append_int64(reply.get(), "dataSize", 8, total.size / *scale);
  bson_append_int64(reply.get(), "storageSize", 11, total.size / *scale);
  bson_append_int32(reply.get(), "indexes", 7, static_cast<std::int32_t>(total.indexes));
  bson_append_int32(reply.get(), "scaleFactor", 11, static_cast<std::int32_t>(*scale));
  AppendOk(reply.get());
  return reply;
}

// Builds the one document that $collStats yields. ns, host and localTime are there even without
// options; the requested parts follow in the order of the options. A missing collection is noticed
// only when an option needs the sizes.
Outcome<DocPtr> CollStatsStageDocument(Store& store, const std::string& db, const std::string& coll,
                                       const DocSpan& options) {
  const BsonView view = options.View();
  bson_iter_t it;
  bson_iter_init(&it, view.get());
  BsonPtr out = NewBson();
  AppendText(out.get(), "ns", db + "." + coll);
  AppendText(out.get(), "host", HostName());
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  bson_append_date_time(out.get(), "localTime", 9, now.count());
  while (bson_iter_next(&it)) {
    const std::string_view option = KeyOf(it);
    if (option != "storageStats" && option != "count") {
      return std::unexpected(codes::NotImplemented(
          fmt::format("devstore's $collStats gives storageStats and count only, not '{}'", option)));
    }
    if (bson_iter_type(&it) != BSON_TYPE_DOCUMENT) {
      return std::unexpected(codes::TypeMismatch(fmt::format("$collStats' '{}' takes an object", option)));
    }
    // Read afresh for each option, so count and storageStats requested together scan the
    // collection twice and may differ under concurrent writes.
    auto sizes = SizesOf(store, db, coll);
    if (!sizes) return std::unexpected(sizes.error());
    // The content of the count option is not looked at; it only has to be a document.
    if (option == "count") {
      bson_append_int64(out.get(), "count", 5, sizes->count);
      continue;
    }
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    bson_iter_document(&it, &size, &data);
    const BsonView storageOptions(data, size);
    auto scale = ScaleOf(storageOptions.get());
    if (!scale) return std::unexpected(scale.error());
    bson_t stats;
    bson_append_document_begin(out.get(), "storageStats", 12, &stats);
    AppendStorageStats(&stats, *sizes, *scale);
    bson_append_document_end(out.get(), &stats);
  }
  return Document::Copy(out.get());
}

// Reports no users and no roles whatever the connection. The privileges array, empty as well,
// appears only if showPrivileges is set.
BsonPtr ConnectionStatus(const bson_t* body) {
  BsonPtr reply = NewBson();
  bson_t info, empty;
  bson_append_document_begin(reply.get(), "authInfo", 8, &info);
  // One variable serves for all the arrays because each is closed before the next begins; libbson
  // sets it up again at every begin.
  bson_append_array_begin(&info, "authenticatedUsers", 18, &empty);
  bson_append_array_end(&info, &empty);
  bson_append_array_begin(&info, "authenticatedUserRoles", 22, &empty);
  bson_append_array_end(&info, &empty);
  if (Flag(body, "showPrivileges")) {
    bson_append_array_begin(&info, "authenticatedUserPrivileges", 27, &empty);
    bson_append_array_end(&info, &empty);
  }
  bson_append_document_end(reply.get(), &info);
  AppendOk(reply.get());
  return reply;
}

BsonPtr HostInfo() {
  struct utsname names {};
  ::uname(&names);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 for a value it cannot give, and the size is then reported as 0. Otherwise
  // 2097152 pages of 4096 bytes make 8192 MB. The widening comes before the multiplication so that
  // the product is computed in 64 bits.
  const std::int64_t memMb =
      pages > 0 && pageSize > 0 ? static_cast<std::int64_t>(pages) * pageSize / (1024 * 1024) : 0;
  BsonPtr reply = NewBson();
  bson_t system, os, extra;
  bson_append_document_begin(reply.get(), "system", 6, &system);
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  bson_append_date_time(&system, "currentTime", 11, now.count());
  AppendText(&system, "hostname", HostName());
  bson_append_int32(&system, "cpuAddrSize", 11, static_cast<std::int32_t>(sizeof(void*) * 8));
  bson_append_int64(&system, "memSizeMB", 9, memMb);
  // The same figure as memSizeMB; no separate limit is looked up.
  bson_append_int64(&system, "memLimitMB", 10, memMb);
  // hardware_concurrency may return 0 if the number is not known.
  bson_append_int32(&system, "numCores", 8, static_cast<std::int32_t>(std::thread::hardware_concurrency()));
  AppendText(&system, "cpuArch", names.machine);
  bson_append_bool(&system, "numaEnabled", 11, false);
  bson_append_document_end(reply.get(), &system);
  bson_append_document_begin(reply.get(), "os", 2, &os);
  AppendText(&os, "type", names.sysname);
  AppendText(&os, "name", OsName());
  AppendText(&os, "version", names.release);
  bson_append_document_end(reply.get(), &os);
  bson_append_document_begin(reply.get(), "extra", 5, &extra);
  AppendText(&extra, "versionString", fmt::format("{} {} {}", names.sysname, names.release, names.version));
  bson_append_int64(&extra, "pageSize", 8, pageSize);
  bson_append_document_end(reply.get(), &extra);
  AppendOk(reply.get());
  return reply;
}

// The first field is either "*" for everything or any other value, in which case the wanted
// parameter must be present as a field, as in {getParameter: 1, featureCompatibilityVersion: 1}.
// Both forms give the same reply, since there is one parameter.
Outcome<BsonPtr> GetParameter(const bson_t* body) {
  const bson_iter_t it = CommandValue(body);
  const bool all = bson_iter_type(&it) == BSON_TYPE_UTF8 && TextOf(it) == "*";
  if (!all && !FindField(body, "featureCompatibilityVersion")) {
    return std::unexpected(
        codes::InvalidOptions("no option found to get (devstore has the parameter featureCompatibilityVersion only)"));
  }
  BsonPtr reply = NewBson();
  bson_t version;
  bson_append_document_begin(reply.get(), "featureCompatibilityVersion", 27, &version);
  AppendText(&version, "version", "5.0");
  bson_append_document_end(reply.get(), &version);
  AppendOk(reply.get());
  return reply;
}

BsonPtr GetCmdLineOpts() {
  const std::vector<std::string> argv = CommandLine();
  BsonPtr reply = NewBson();
  bson_t args, parsed, net, storage;
  bson_append_array_begin(reply.get(), "argv", 4, &args);
  for (std::size_t i = 0; i < argv.size(); ++i) AppendText(&args, std::to_string(i), argv[i]);
  bson_append_array_end(reply.get(), &args);
  // Each flag as `--flag value` or `--flag=value`, as the command line takes them.
  std::map<std::string, std::string, std::less<>> flags;
  // Starts at 1 to pass over the program name.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (!arg.starts_with("--")) continue;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      // Split at the first '=', so "--dbpath=/x=y" keeps "/x=y" as its value. A flag given twice
      // keeps the later value.
      flags[arg.substr(0, eq)] = arg.substr(eq + 1);
    } else if (i + 1 < argv.size()) {
      // Steps over the value as well, so that it is not examined as a flag itself. A last flag
      // with nothing after it is not recorded.
      flags[arg] = argv[++i];
    }
  }
  // The map's std::less<> allows a lookup by string_view without building a string.
  const auto flag = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = flags.find(name);
    return found == flags.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  bson_append_document_begin(reply.get(), "parsed", 6, &parsed);
  bson_append_document_begin(&parsed, "net", 3, &net);
  if (auto port = flag("--port")) bson_append_int32(&net, "port", 4, std::atoi(port->c_str()));
  if (auto bind = flag("--bind")) AppendText(&net, "bindIp", *bind);
  if (auto bind = flag("--bind_ip")) AppendText(&net, "bindIp", *bind);
  bson_append_document_end(&parsed, &net);
  bson_append_document_begin(&parsed, "storage", 7, &storage);
  if (auto dbpath = flag("--dbpath")) AppendText(&storage, "dbPath", *dbpath);
  bson_append_document_end(&parsed, &storage);
  // replication appears only with this flag, whereas net and storage are present even when empty.
  if (auto set = flag("--replSet")) {
    bson_t replication;
    bson_append_document_begin(&parsed, "replication", 11, &replication);
    AppendText(&replication, "replSet", *set);
    bson_append_document_end(&parsed, &replication);
  }
  bson_append_document_end(reply.get(), &parsed);
  AppendOk(reply.get());
  return reply;
}

// "*" asks for the names of the logs, any other string for the log of that name, and an unknown
// name is a BadValue error.
Outcome<BsonPtr> GetLog(const bson_t* body) {
  const bson_iter_t it = CommandValue(body);
  if (bson_iter_type(&it) != BSON_TYPE_UTF8) {
    return std::unexpected(codes::TypeMismatch("Argument to getLog must be of type String"));
  }
  const std::string name = TextOf(it);
  BsonPtr reply = NewBson();
  if (name == "*") {
    bson_t names;
    bson_append_array_begin(reply.get(), "names", 5, &names);
    AppendText(&names, "0", "global");
    AppendText(&names, "1", "startupWarnings");
    bson_append_array_end(reply.get(), &names);
  } else if (name == "global" || name == "startupWarnings") {
    // The store writes its log to standard error only: the logs it keeps for this command
    // are empty.
    bson_append_int32(reply.get(), "totalLinesWritten", 17, 0);
    bson_t lines;
    bson_append_array_begin(reply.get(), "log", 3, &lines);
    bson_append_array_end(reply.get(), &lines);
  } else {
    return std::unexpected(codes::BadValue(fmt::format("No log named '{}'", name)));
  }
  AppendOk(reply.get());
  return reply;
}

}  // namespace vantrel::devstore
