/*
 * Lists and creates the collections of one database. Each public method passes the result of its
 * private counterpart through CountedErrors under an operation name. The private one checks the
 * deadline, borrows the thread's connection and makes a database handle that lives only for that
 * call.
 */
#include <mongoc/mongoc.h>

#include <string>
#include <vector>

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/datastore/mongodb/driver_errors.hpp"
#include "pkg/repos/datastore/mongodb/driver_handles.hpp"
#include "pkg/repos/datastore/mongodb/store_errors.hpp"

namespace vantrel::mongodb {

Database::Database(std::shared_ptr<Client> client, std::string name)
    : client_(std::move(client)), name_(std::move(name)) {}

Result<std::vector<std::string>> Database::ListCollectionNames(const Context& ctx, const Document& filter) const {
  return CountedErrors("list_collections", listCollectionNames(ctx, filter));
}

Result<std::vector<std::string>> Database::listCollectionNames(const Context& ctx, const Document& filter) const {
  if (auto s = checkDeadline(ctx); !s) return Fail(s.error());
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  DatabasePtr db(mongoc_client_get_database(checkout.Get(), name_.c_str()));
  Document opts;
  BSON_APPEND_DOCUMENT(opts.Raw(), "filter", filter.Raw());
  // Asks the server for names and types only, leaving out the collections' options and other
  // details.
  BSON_APPEND_BOOL(opts.Raw(), "nameOnly", true);
  CursorPtr cursor(mongoc_database_find_collections_with_opts(db.get(), opts.Raw()));
  std::vector<std::string> names;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    // An entry without a string under "name" is skipped and does not fail the listing.
    if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it))
      names.emplace_back(bson_iter_utf8(&it, nullptr));
  }
  bson_error_t error;
  // The loop ends in the same way on completion and on failure. On failure the names gathered so
  // far are dropped, so a caller never receives a partial list.
  if (mongoc_cursor_error(cursor.get(), &error)) return cursorFailure(cursor.get(), error);
  return names;
}

Status Database::CreateCollection(const Context& ctx, const std::string& name) const {
  return CountedErrors("create_collection", createCollection(ctx, name));
}

Status Database::createCollection(const Context& ctx, const std::string& name) const {
  if (auto s = checkDeadline(ctx); !s) return s;
  Checkout checkout(*client_, Checkout::Use::ThisThread);
  if (checkout.Get() == nullptr) return noConnection(checkout);
  DatabasePtr db(mongoc_client_get_database(checkout.Get(), name_.c_str()));
  bson_error_t error;
  // The driver answers with a handle to the new collection, or null on failure. Only that
  // difference is used, and the handle is released on return.
  CollectionPtr created(mongoc_database_create_collection(db.get(), name.c_str(), nullptr, &error));
  if (!created) return driverFailure(error);
  return {};
}

}  // namespace vantrel::mongodb
