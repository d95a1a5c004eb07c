#pragma once

// What a document must be to be stored (its size, its _id), and the write error of a
// duplicate key, shared by the store's inserts and updates.

#include <cstddef>
#include <string>

#include "tools/devstore/collection.hpp"
#include "tools/devstore/store.hpp"

namespace vantrel::devstore {

// The write error of statement `index` on namespace `ns` that met `dup` (E11000, with the
// index, key pattern and value).
[[nodiscard]] WriteError DuplicateError(std::size_t index, const std::string& ns, DuplicateKey dup);
// The stored form of an inserted document: _id first (the document as sent when it is
// already), refusing an _id that is an array, a regex or undefined, and a document over
// the size limit.
[[nodiscard]] Outcome<DocPtr> PrepareInsert(const bson_t* doc);
// Refuses a document an update made larger than the size limit.
[[nodiscard]] Done CheckStoredSize(const bson_t* doc);

}  // namespace vantrel::devstore
