// Collection::InsertMany: one ordered insert, and how many of its documents are known to be
// stored when it fails.
#include <mongoc/mongoc.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/datastore/mongodb/document_size_checks.hpp"
#include "pkg/repos/datastore/mongodb/driver_errors.hpp"
#include "pkg/repos/datastore/mongodb/driver_handles.hpp"
#include "pkg/repos/datastore/mongodb/store_errors.hpp"

namespace vantrel::mongodb {
namespace {

// {"_id": {"$in": [the documents' ids]}}.
Document idsOf(const std::vector<Document>& docs) {
  Document filter;
  bson_t id;
  bson_t in;
  BSON_APPEND_DOCUMENT_BEGIN(filter.Raw(), "_id", &id);
  BSON_APPEND_ARRAY_BEGIN(&id, "$in", &in);
  uint32_t n = 0;
  for (const Document& doc : docs) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc.Raw(), "_id")) continue;
    char digits[16];
    const char* key = nullptr;
    const size_t keyLength = bson_uint32_to_string(n++, &key, digits, sizeof digits);
    bson_append_iter(&in, key, static_cast<int>(keyLength), &it);
  }
  bson_append_array_end(&id, &in);
  bson_append_document_end(filter.Raw(), &id);
  return filter;
}

// How many documents match `filter`, counted on the primary with read concern "local", so
// that a write the primary has applied counts whatever the connection string asks of reads.
Result<int64_t> countOnPrimary(mongoc_collection_t* coll, const Document& filter) {
  ReadPrefsPtr primary(mongoc_read_prefs_new(MONGOC_READ_PRIMARY));
  Document opts;
  bson_t readConcern;
  BSON_APPEND_DOCUMENT_BEGIN(opts.Raw(), "readConcern", &readConcern);
  BSON_APPEND_UTF8(&readConcern, "level", "local");
  bson_append_document_end(opts.Raw(), &readConcern);
  bson_error_t error;
  const int64_t n = mongoc_collection_count_documents(coll, filter.Raw(), opts.Raw(), primary.get(), nullptr, &error);
  if (n < 0) return driverFailure(error);
  return n;
}

bool holdsNonEmptyArray(const bson_t& doc, const char* key) {
  bson_iter_t it;
  bson_iter_t inner;
  return bson_iter_init_find(&it, &doc, key) && BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &inner) &&
         bson_iter_next(&inner);
}

// The reply's count of the documents the commands answered so far stored.
int64_t insertedSoFar(const bson_t& reply) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &reply, "nInserted") || !BSON_ITER_HOLDS_NUMBER(&it)) return 0;
  return bson_iter_as_int64(&it);
}

// The count a failed bulk write's reply gives of the documents it stored, when the reply
// says what the server did: it refused a document (the ordered write stopped there), or
// it wrote and could not satisfy the write concern. Otherwise the outcome of the last
// command sent is unknown.
std::optional<int64_t> insertedByServersWord(const bson_t& reply) {
  if (!holdsNonEmptyArray(reply, "writeErrors") && !holdsNonEmptyArray(reply, "writeConcernErrors")) {
    return std::nullopt;
  }
  return insertedSoFar(reply);
}

}  // namespace

std::expected<void, Collection::InsertManyFailure> Collection::InsertMany(const Context& ctx,
                                                                          std::vector<Document> docs) const {
  auto inserted = insertMany(ctx, std::move(docs));
  if (!inserted) CountStoreError("insert_many", inserted.error().Cause);
  return inserted;
}

std::expected<void, Collection::InsertManyFailure> Collection::insertMany(const Context& ctx,
                                                                          std::vector<Document> docs) const {
  const auto unsent = [](Error cause) { return std::unexpected(InsertManyFailure{std::move(cause), 0, true}); };
  if (docs.empty()) return unsent(Error("no documents to insert"));
  if (auto s = checkDeadline(ctx); !s) return unsent(s.error());
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return unsent(noConnection(checkout).error());
  if (auto s = checkDocumentSizes(checkout.Get(), docs); !s) return unsent(s.error());
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), name_.c_str()));
  Document opts;
  BSON_APPEND_BOOL(opts.Raw(), "ordered", true);
  BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(coll.get(), opts.Raw()));
  const Document ids = idsOf(docs);
  bson_error_t error;
  for (Document& doc : docs) {
    if (!mongoc_bulk_operation_insert_with_opts(bulk.get(), doc.Raw(), nullptr, &error)) {
      return unsent(driverFailure(error).error());
    }
    const Document released = std::move(doc);  // the driver holds its own copy now
  }
  Reply reply;
  if (mongoc_bulk_operation_execute(bulk.get(), &reply.doc, &error) != 0) return {};
  Error cause = driverFailure(error).error();
  if (auto inserted = insertedByServersWord(reply.doc)) {
    return std::unexpected(InsertManyFailure{cause, *inserted, true});
  }
  // The commands before the one whose outcome is unknown stored all their documents.
  const int64_t confirmed = insertedSoFar(reply.doc);
  // The documents are stored in order, so the count of those stored is the stored prefix.
  auto stored = countOnPrimary(coll.get(), ids);
  if (!stored) {
    return std::unexpected(InsertManyFailure{
        Error(cause.Message() + "; counting the stored documents failed too: " + stored.error().Message()), confirmed,
        false});
  }
  const auto total = static_cast<int64_t>(docs.size());
  return std::unexpected(InsertManyFailure{cause, std::max(confirmed, *stored), *stored == total});
}

}  // namespace vantrel::mongodb
