// The small documents of filters, updates and sorts (Equal, SetAll, SortOn).
#include <bson/bson.h>

#include "pkg/repos/datastore/mongodb/client.hpp"

namespace vantrel::mongodb {

Document Equal(const char* key, std::string_view value) {
  Document doc;
  // The -1 makes libbson measure the key up to its terminator; the value passes its own length
  // because a string_view need not be terminated.
  bson_append_utf8(doc.Raw(), key, -1, value.data(), static_cast<int>(value.size()));
  return doc;
}

Document Equal(const char* key, int64_t value) {
  Document doc;
  bson_append_int64(doc.Raw(), key, -1, value);
  return doc;
}

// A string literal as value would select this overload, since pointer to bool outranks the
// conversion to string_view; text must arrive as a string_view or std::string.
Document Equal(const char* key, bool value) {
  Document doc;
  bson_append_bool(doc.Raw(), key, -1, value);
  return doc;
}

Document SetAll(const Document& fields) {
  Document doc;
  // Copies the fields in: {"a": 1} becomes {"$set": {"a": 1}}, and the argument stays the
  // caller's.
  bson_append_document(doc.Raw(), "$set", -1, fields.Raw());
  return doc;
}

Document SortOn(const char* key, int32_t direction) {
  Document doc;
  bson_append_int32(doc.Raw(), key, -1, direction);
  return doc;
}

}  // namespace vantrel::mongodb
