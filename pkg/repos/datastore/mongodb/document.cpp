/*
 * Wraps libbson documents so that each bson_t has one owner: documents made empty, parsed from
 * JSON or copied from a view are destroyed with their Document.
 */
#include "pkg/repos/datastore/mongodb/document.hpp"

#include <bson/bson.h>

namespace vantrel::mongodb {

std::string DocumentView::ToCanonicalJson() const {
  size_t length = 0;
  char* text = bson_as_canonical_extended_json(doc_, &length);
  if (text == nullptr) return {};
  // The text is libbson's allocation, so it is copied out by its reported length and then released
  // with bson_free.
  std::string out(text, length);
  bson_free(text);
  return out;
}

Document::Document() : doc_(bson_new()) {}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    if (doc_ != nullptr) bson_destroy(doc_);
    doc_ = other.doc_;
    // Leaves the source null, which its destructor skips; otherwise both objects would destroy the
    // same bson_t.
    other.doc_ = nullptr;
  }
  return *this;
}

Document::~Document() {
  if (doc_ != nullptr) bson_destroy(doc_);
}

Result<Document> Document::FromJson(std::string_view json) {
  bson_error_t error;
  bson_t* doc =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  if (doc == nullptr) return Fail(std::string("invalid extended JSON document: ") + error.message);
  return Document(doc);
}

Document Document::CopyOf(DocumentView view) { return Document(bson_copy(view.Raw())); }

}  // namespace vantrel::mongodb
