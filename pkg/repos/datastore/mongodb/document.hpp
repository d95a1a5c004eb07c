#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/error.hpp"

// libbson's document type, declared here so that users of this header need no
// driver header; only this folder's .cpp files include libbson itself.
struct _bson_t;

namespace vantrel::mongodb {

// A read-only view of a BSON document owned by someone else (a Document, or the
// current document of a cursor, valid until the cursor moves on).
class DocumentView {
 public:
  explicit DocumentView(const _bson_t* doc) : doc_(doc) {}

  [[nodiscard]] const _bson_t* Raw() const { return doc_; }
  // Canonical extended JSON: every value carries its BSON type ({"$numberInt": "5"}).
  [[nodiscard]] std::string ToCanonicalJson() const;

 private:
  const _bson_t* doc_;
};

// An owned BSON document; move-only.
class Document {
 public:
  Document();  // the empty document {}
  // Takes ownership of a document made with bson_new() or one of its siblings.
  explicit Document(_bson_t* owned) : doc_(owned) {}
  Document(Document&& other) noexcept : doc_(other.doc_) { other.doc_ = nullptr; }
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // Parses extended JSON (canonical or relaxed). Fails with the parser's message.
  [[nodiscard]] static Result<Document> FromJson(std::string_view json);
  [[nodiscard]] static Document CopyOf(DocumentView view);

  [[nodiscard]] DocumentView View() const { return DocumentView(doc_); }
  [[nodiscard]] const _bson_t* Raw() const { return doc_; }
  [[nodiscard]] _bson_t* Raw() { return doc_; }
  [[nodiscard]] std::string ToCanonicalJson() const { return View().ToCanonicalJson(); }

 private:
  _bson_t* doc_;
};

}  // namespace vantrel::mongodb
