/*
 * Steps through a find's results one document at a time while holding the connection they come
 * from. The constructor receives the first document already fetched, or null for an empty result;
 * Next hands that one out and then asks the driver for more. A returned view points into the
 * driver's cursor and is valid only until the following call.
 */
#include <mongoc/mongoc.h>

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/datastore/mongodb/driver_errors.hpp"
#include "pkg/repos/datastore/mongodb/store_errors.hpp"

namespace vantrel::mongodb {

Cursor::Cursor(std::shared_ptr<Client> client, std::unique_ptr<Checkout> checkout, _mongoc_cursor_t* cursor,
               const _bson_t* first)
    : client_(std::move(client)),
      checkout_(std::move(checkout)),
      cursor_(cursor),
      pending_(first),
      done_(first == nullptr) {}

Cursor::Cursor(Cursor&& other) noexcept
    : client_(std::move(other.client_)),
      checkout_(std::move(other.checkout_)),
      cursor_(other.cursor_),
      pending_(other.pending_),
      done_(other.done_) {
  // Keeps the moved-from object's destructor from destroying the same driver cursor.
  other.cursor_ = nullptr;
}

Cursor::~Cursor() {
  // Destroy the cursor before its connection goes back to the pool.
  if (cursor_ != nullptr) mongoc_cursor_destroy(cursor_);
}

Result<std::optional<DocumentView>> Cursor::Next() { return CountedErrors("find", next()); }

Result<std::optional<DocumentView>> Cursor::next() {
  if (pending_ != nullptr) {
    const bson_t* doc = pending_;
    pending_ = nullptr;
    return DocumentView(doc);
  }
  if (done_) return std::optional<DocumentView>();
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor_, &doc)) return DocumentView(doc);
  // Set before the error check, so a failure is reported once and later calls return an empty
  // result.
  done_ = true;
  bson_error_t error;
  if (mongoc_cursor_error(cursor_, &error)) return cursorFailure(cursor_, error);
  return std::optional<DocumentView>();
}

}  // namespace vantrel::mongodb
