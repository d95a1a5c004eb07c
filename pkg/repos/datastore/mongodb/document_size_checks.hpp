#pragma once

// Documents too large for the server, refused before the driver copies them into its
// commands. Included only by this folder's .cpp files: it brings the C driver's header.
#include <mongoc/mongoc.h>

#include <cstdint>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/repos/datastore/mongodb/document.hpp"

namespace vantrel::mongodb {

// The server's document limit when it names none of its own (MongoDB's), and how far past
// that limit the driver still sends a document, leaving the refusal to the server.
constexpr int64_t kDefaultMaxDocumentBytes = 16 * 1024 * 1024;
constexpr int64_t kDriverAllowanceBytes = 16 * 1024;

// Whether a document of `bytes` bytes may be too large for some server: only those are
// worth asking the server's limit for.
[[nodiscard]] inline bool mayBeTooLarge(int64_t bytes) {
  return bytes > kDefaultMaxDocumentBytes + kDriverAllowanceBytes;
}

// A document of `bytes` bytes that brings its "_id" and that the driver would refuse as too
// large, refused before the driver copies it into its command (a large one would otherwise
// be held twice more), with the driver's own text.
[[nodiscard]] Status checkDocumentSize(mongoc_client_t* conn, int64_t bytes);

// The first document of `docs` too large for the server, refused with the driver's own text
// before anything is sent: the driver would refuse it only when its command comes, after
// the commands before it have stored their documents.
[[nodiscard]] Status checkDocumentSizes(mongoc_client_t* conn, const std::vector<Document>& docs);

}  // namespace vantrel::mongodb
