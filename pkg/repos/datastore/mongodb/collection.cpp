// The single-document operations of a collection, its finds and its index creation; the
// ordered bulk writes are in bulk_update.cpp and insert_many.cpp.
#include <mongoc/mongoc.h>

#include <optional>
#include <string>

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/datastore/mongodb/document_size_checks.hpp"
#include "pkg/repos/datastore/mongodb/driver_errors.hpp"
#include "pkg/repos/datastore/mongodb/driver_handles.hpp"
#include "pkg/repos/datastore/mongodb/driver_setup.hpp"
#include "pkg/repos/datastore/mongodb/store_errors.hpp"

namespace vantrel::mongodb {
namespace {

// The find's options.
Document findOptions(const FindOptions& options) {
  // A key is appended only for an option that is set, so the server's default holds for the rest;
  // options with nothing set give an empty document.
  Document opts;
  if (options.Limit) BSON_APPEND_INT64(opts.Raw(), "limit", *options.Limit);
  if (options.Skip) BSON_APPEND_INT64(opts.Raw(), "skip", *options.Skip);
  if (options.Sort) BSON_APPEND_DOCUMENT(opts.Raw(), "sort", options.Sort->Raw());
  if (options.Projection) BSON_APPEND_DOCUMENT(opts.Raw(), "projection", options.Projection->Raw());
  return opts;
}

// A find of at most one document as one command, in the connection's read preference
// and read concern: the driver's find makes a collection handle and a cursor for it,
// which cost more than the rest of the round trip's work in the driver. The server
// closes the cursor of a single batch itself.
Document findOneCommand(mongoc_client_t* conn, const std::string& collection, const Document& filter,
                        const FindOptions& options) {
  Document command;
  // The server takes the first key of a command document as the command's name, so "find" must be
  // appended before anything else. The -1 lets libbson measure the key, while the collection name
  // is passed with its own length.
  bson_append_utf8(command.Raw(), "find", -1, collection.data(), static_cast<int>(collection.size()));
  BSON_APPEND_DOCUMENT(command.Raw(), "filter", filter.Raw());
  if (options.Sort) BSON_APPEND_DOCUMENT(command.Raw(), "sort", options.Sort->Raw());
  if (options.Projection) BSON_APPEND_DOCUMENT(command.Raw(), "projection", options.Projection->Raw());
  if (options.Skip) BSON_APPEND_INT64(command.Raw(), "skip", *options.Skip);
  // Fixed at one whatever options.Limit holds; that field is not read here.
  BSON_APPEND_INT64(command.Raw(), "limit", 1);
  BSON_APPEND_BOOL(command.Raw(), "singleBatch", true);
  // mongoc_client_command_simple does not apply the client's read concern by itself, so one that
  // is not the default has to be written into the command. It is copied first because the client's
  // own is const and the append function takes a mutable pointer.
  if (!mongoc_read_concern_is_default(mongoc_client_get_read_concern(conn))) {
    ReadConcernPtr readConcern(mongoc_read_concern_copy(mongoc_client_get_read_concern(conn)));
    mongoc_read_concern_append(readConcern.get(), command.Raw());
  }
  return command;
}

// The first document of a find reply's first batch, copied out of the reply, or
// std::nullopt when the batch is empty; an error when the reply has no such batch.
Result<std::optional<Document>> firstOfBatch(const bson_t& reply) {
  bson_iter_t it;
  bson_iter_t batch;
  // The iterator is reused: once the batch is found, it is moved into the array and stands before
  // the first element. The checks must run in this order, since each one relies on the iterator
  // the previous one set up.
  if (!bson_iter_init(&it, &reply) || !bson_iter_find_descendant(&it, "cursor.firstBatch", &batch) ||
      !BSON_ITER_HOLDS_ARRAY(&batch) || !bson_iter_recurse(&batch, &it)) {
    return Fail("Invalid reply to find command.");
  }
  // A batch without elements means that no document matched. That is a success holding
  // std::nullopt, unlike the failures around it, which mean the reply has the wrong shape.
  if (!bson_iter_next(&it)) return std::optional<Document>();
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return Fail("Invalid reply to find command.");
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &length, &data);
  bson_t first;
  // This only lays a bson_t over the reply's bytes. The copy below is needed because the caller's
  // reply is destroyed before the document is used.
  if (!bson_init_static(&first, data, length)) return Fail("Invalid reply to find command.");
  return std::optional<Document>(Document::CopyOf(DocumentView(&first)));
}

// Runs a findOneCommand. Its outcome, unless the command failed after a server was
// selected (a broken connection, a server's error, a reply without a batch): then
// std::nullopt, and the caller runs the driver's own find, whose retry and error texts
// stand. The command is not retried by the driver, and a selection that fails has
// waited the full server-selection time already, so that failure is final.
std::optional<Result<std::optional<Document>>> findOneByCommand(mongoc_client_t* conn, const std::string& database,
                                                                const Document& command) {
  Reply reply;
  bson_error_t error;
  // The two optionals mean different things. An empty outer one asks the caller to run the
  // driver's find; a filled outer one with an empty inner one is the final answer that nothing
  // matched.
  if (!mongoc_client_command_simple(conn, database.c_str(), command.Raw(), primaryReads(), &reply.doc, &error)) {
    if (error.domain == MONGOC_ERROR_SERVER_SELECTION) return driverFailure(error);
    return std::nullopt;
  }
  auto first = firstOfBatch(reply.doc);
  if (!first) return std::nullopt;
  return first;
}

}  // namespace

Collection::Collection(std::shared_ptr<Client> client, std::string database, std::string name)
    : client_(std::move(client)), database_(std::move(database)), name_(std::move(name)) {}

Result<Cursor> Collection::Find(const Context& ctx, const Document& filter, const FindOptions& options) const {
  return CountedErrors("find", find(ctx, filter, options));
}

// The connection is checked out as the cursor's own, not as the thread's, because it stays in use
// after this call returns, while the same thread may run other operations between two reads.
Result<Cursor> Collection::find(const Context& ctx, const Document& filter, const FindOptions& options) const {
  if (auto s = checkDeadline(ctx); !s) return Fail(s.error());
  auto checkout = std::make_unique<Checkout>(*client_, Checkout::Use::Own);
  if (checkout->Get() == nullptr) return noConnection(*checkout);
  CollectionPtr coll(mongoc_client_get_collection(checkout->Get(), database_.c_str(), name_.c_str()));
  Document opts = findOptions(options);
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.Raw(), opts.Raw(), primaryReads()));
  const bson_t* first = nullptr;
  // The driver sends the query only at the first mongoc_cursor_next. Fetching one document here
  // makes a bad filter or a broken connection fail in Find itself instead of at the first read.
  if (!mongoc_cursor_next(cursor.get(), &first)) {
    // Null tells the Cursor that the result is empty, so it is set again here whatever the failed
    // call left in the pointer.
    first = nullptr;
    bson_error_t error;
    if (mongoc_cursor_error(cursor.get(), &error)) return cursorFailure(cursor.get(), error);
  }
  // The Cursor takes over the driver's cursor together with its checkout. The first document still
  // belongs to the driver's cursor and is handed on as a pointer, not copied.
  return Cursor(client_, std::move(checkout), cursor.release(), first);
}

Result<std::optional<Document>> Collection::FindOne(const Context& ctx, const Document& filter,
                                                    const FindOptions& options) const {
  return CountedErrors("find_one", findOne(ctx, filter, options));
}

Result<std::optional<Document>> Collection::findOne(const Context& ctx, const Document& filter,
                                                    const FindOptions& options) const {
  if (auto s = checkDeadline(ctx); !s) return Fail(s.error());
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  // A filled result is final, be it a document, no match or a failed server selection. Otherwise
  // the code below repeats the query through the driver's find on the same checkout.
  if (auto found =
          findOneByCommand(checkout.Get(), database_, findOneCommand(checkout.Get(), name_, filter, options))) {
    return std::move(*found);
  }
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), name_.c_str()));
  Document opts = findOptions(options);
  BSON_APPEND_INT64(opts.Raw(), "limit", 1);
  CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), filter.Raw(), opts.Raw(), primaryReads()));
  const bson_t* first = nullptr;
  // Copied because the driver's cursor owns the document and is destroyed on return.
  if (mongoc_cursor_next(cursor.get(), &first)) return std::optional<Document>(Document::CopyOf(DocumentView(first)));
  bson_error_t error;
  // mongoc_cursor_next returns false both at the end and on failure; only this call tells the two
  // apart.
  if (mongoc_cursor_error(cursor.get(), &error)) return cursorFailure(cursor.get(), error);
  return std::optional<Document>();
}

Status Collection::InsertOne(const Context& ctx, const Document& doc, DriverScan scan) const {
  return CountedErrors("insert_one", insertOne(ctx, doc, scan));
}

Status Collection::insertOne(const Context& ctx, const Document& doc, DriverScan scan) const {
  if (auto s = checkDeadline(ctx); !s) return s;
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  // The driver adds an "_id" to a document without one: only the others are judged here.
  if (bson_has_field(doc.Raw(), "_id")) {
    // The document's length is compared with a limit taken through the connection, so this must
    // come after the checkout. A document that is too large fails here, before an insert is sent.
    if (auto sized = checkDocumentSize(checkout.Get(), doc.Raw()->len); !sized) return sized;
  }
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), name_.c_str()));
  Document opts;
  // Turns off the driver's own validation of the document for this insert; without the option the
  // driver checks it before sending.
  if (scan == DriverScan::Skip) BSON_APPEND_BOOL(opts.Raw(), "validate", false);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_insert_one(coll.get(), doc.Raw(), opts.Raw(), &reply.doc, &error)) {
    return driverFailure(error, &reply.doc);
  }
  return {};
}

Status Collection::CheckInsertSize(const Context& ctx, int64_t bytes) const {
  // Sizes that cannot be too large return before the context and the client are touched, so they
  // cost no connection and succeed even when the deadline has passed.
  if (!mayBeTooLarge(bytes)) return {};
  if (auto s = checkDeadline(ctx); !s) return s;
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  return checkDocumentSize(checkout.Get(), bytes);
}

Status Collection::UpdateOne(const Context& ctx, const Document& filter, const Document& update) const {
  return CountedErrors("update_one", updateOne(ctx, filter, update));
}

Status Collection::updateOne(const Context& ctx, const Document& filter, const Document& update) const {
  if (auto s = checkDeadline(ctx); !s) return s;
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), name_.c_str()));
  Reply reply;
  bson_error_t error;
  // Without options there is no upsert. An update whose filter matches nothing still counts as
  // success, since the reply's counts are not read; a caller cannot tell from the status whether a
  // document was changed.
  if (!mongoc_collection_update_one(coll.get(), filter.Raw(), update.Raw(), nullptr, &reply.doc, &error)) {
    return driverFailure(error, &reply.doc);
  }
  return {};
}

Status Collection::DeleteOne(const Context& ctx, const Document& filter) const {
  return CountedErrors("delete_one", deleteOne(ctx, filter));
}

Status Collection::deleteOne(const Context& ctx, const Document& filter) const {
  if (auto s = checkDeadline(ctx); !s) return s;
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), name_.c_str()));
  bson_error_t error;
  // Deletes at most one document, and finding none is also a success. No reply is requested, so a
  // failure is built from the driver's error alone.
  if (!mongoc_collection_delete_one(coll.get(), filter.Raw(), nullptr, nullptr, &error)) return driverFailure(error);
  return {};
}

Status Collection::CreateIndex(const Context& ctx, const std::string& key, bool unique) const {
  return CountedErrors("create_index", createIndex(ctx, key, unique));
}

Status Collection::createIndex(const Context& ctx, const std::string& key, bool unique) const {
  if (auto s = checkDeadline(ctx); !s) return s;
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  CollectionPtr coll(mongoc_client_get_collection(checkout.Get(), database_.c_str(), name_.c_str()));

  Document keys;
  BSON_APPEND_INT32(keys.Raw(), key.c_str(), 1);
  // The createIndexes command requires a name for each index. The driver derives it from the keys:
  // a key of "txn_id" in ascending order gives "txn_id_1".
  DriverString indexName(mongoc_collection_keys_to_index_string(keys.Raw()));

  Document command;
  bson_t indexes, index;
  BSON_APPEND_UTF8(command.Raw(), "createIndexes", name_.c_str());
  // The two inner documents are written straight into the buffer of their parent. Until a child is
  // ended its parent must not be appended to, so the index is closed before the array and the
  // array before the command is used. Array elements are keyed by position, hence "0".
  BSON_APPEND_ARRAY_BEGIN(command.Raw(), "indexes", &indexes);
  BSON_APPEND_DOCUMENT_BEGIN(&indexes, "0", &index);
  BSON_APPEND_DOCUMENT(&index, "key", keys.Raw());
  BSON_APPEND_UTF8(&index, "name", indexName.get());
  if (unique) BSON_APPEND_BOOL(&index, "unique", true);
  bson_append_document_end(&indexes, &index);
  bson_append_array_end(command.Raw(), &indexes);

  Reply reply;
  bson_error_t error;
  // Sent as a write command so that the collection's write concern applies. Asking again for an
  // identical index succeeds on the server without building it twice.
  if (!mongoc_collection_write_command_with_opts(coll.get(), command.Raw(), nullptr, &reply.doc, &error)) {
    return driverFailure(error, &reply.doc);
  }
  return {};
}

}  // namespace vantrel::mongodb
