#pragma once

#include <string_view>
#include <vector>

#include "models/records.hpp"
#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/interfaces.hpp"

// The shared shape of every list read of the chain stores.
namespace vantrel::mongodb::detail {

// Limit when above 0; skip (Page - 1) * Limit when both are above 0. No sort:
// documents come in the server's natural order.
[[nodiscard]] inline FindOptions WindowOf(int64_t limit, int64_t page) {
  FindOptions options;
  if (limit > 0) options.Limit = limit;
  if (int64_t skip = models::SkipOf(limit, page); skip > 0) options.Skip = skip;
  return options;
}

struct ListTexts {
  std::string_view find;    // "error finding transactions"
  std::string_view decode;  // "error decoding transaction"
};

// Runs the find and decodes each document as the cursor yields it. Nothing
// matched gives the empty ("absent") list. The cursor is closed on every way out.
template <class R, class Decode>
[[nodiscard]] repos::Many<R> ReadList(const Context& ctx, const Collection& collection, const Document& filter,
                                      const FindOptions& options, Decode decode, ListTexts texts) {
  auto cursor = collection.Find(ctx, filter, options);
  if (!cursor) return Fail(Wrap(texts.find, cursor.error()));
  std::vector<R> records;
  for (;;) {
    auto doc = cursor->Next();
    if (!doc) return Fail(Wrap("cursor error", doc.error()));
    if (!*doc) break;
    auto record = decode(**doc);
    if (!record) return Fail(Wrap(texts.decode, record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

// Decodes the document of a single-record read, if there is one.
template <class R, class Decode>
[[nodiscard]] repos::One<R> ReadOne(Result<std::optional<Document>> found, Decode decode, std::string_view prefix) {
  if (!found) return Fail(Wrap(prefix, found.error()));
  if (!*found) return std::optional<R>();
  auto record = decode((*found)->View());
  if (!record) return Fail(Wrap(prefix, record.error()));
  return std::optional<R>(std::move(*record));
}

}  // namespace vantrel::mongodb::detail
