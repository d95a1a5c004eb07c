/*
 * Refuses oversized documents before a write, asking a server for its limit only once a size
 * passes a local threshold. Both checks share that threshold and the lookup; the one over a list
 * keeps the limit it found, so a batch costs at most one successful lookup.
 */
#include "pkg/repos/datastore/mongodb/document_size_checks.hpp"

#include <optional>
#include <string>

#include "pkg/repos/datastore/mongodb/driver_errors.hpp"

namespace vantrel::mongodb {
namespace {

// The largest document the server that takes writes accepts, as the driver has it from the
// server's hello reply. Fails as the driver's own write would when no such server is found.
Result<int64_t> maxDocumentBytesForWrites(mongoc_client_t* conn) {
  bson_error_t error;
  mongoc_server_description_t* server = mongoc_client_select_server(conn, true, nullptr, &error);
  if (server == nullptr) return driverFailure(error);
  int64_t max = kDefaultMaxDocumentBytes;
  bson_iter_t it;
  const bson_t* hello = mongoc_server_description_hello_response(server);
  // The default stands when the reply lacks the field or holds it as another type than int32.
  if (hello != nullptr && bson_iter_init_find(&it, hello, "maxBsonObjectSize") && BSON_ITER_HOLDS_INT32(&it)) {
    max = bson_iter_int32(&it);
  }
  // The hello reply belongs to this description, so the limit has to be read before it is
  // destroyed.
  mongoc_server_description_destroy(server);
  return max;
}

}  // namespace

Status checkDocumentSize(mongoc_client_t* conn, int64_t bytes) {
  // The threshold is 16777216 + 16384 = 16793600 bytes: exactly that many returns here, one more
  // asks the server.
  if (!mayBeTooLarge(bytes)) return {};
  const auto max = maxDocumentBytesForWrites(conn);
  if (!max) return Fail(max.error());
  // With a server limit of 33554432, a document of 20000000 bytes passes the threshold above and
  // is still accepted here.
  if (bytes <= *max + kDriverAllowanceBytes) return {};
  return Fail("Document 0 is too large for the cluster. Document is " + std::to_string(bytes) + " bytes, max is " +
              std::to_string(*max) + ".");
}

Status checkDocumentSizes(mongoc_client_t* conn, const std::vector<Document>& docs) {
  std::optional<int64_t> max;
  for (size_t i = 0; i < docs.size(); ++i) {
    const int64_t bytes = docs[i].Raw()->len;
    if (!mayBeTooLarge(bytes)) continue;
    if (!max) {
      auto found = maxDocumentBytesForWrites(conn);
      if (!found) return Fail(found.error());
      max = *found;
    }
    if (bytes > *max + kDriverAllowanceBytes) {
      return Fail("Document " + std::to_string(i) + " is too large for the cluster. Document is " +
                  std::to_string(bytes) + " bytes, max is " + std::to_string(*max) + ".");
    }
  }
  return {};
}

}  // namespace vantrel::mongodb
