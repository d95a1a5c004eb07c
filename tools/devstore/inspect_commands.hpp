#pragma once

// The commands a developer's tools send to look at and edit data (mongosh, Compass, the
// drivers' helpers): distinct, findAndModify, the size statistics the store knows, and the
// server descriptions these tools read before they list anything.

#include <string>

#include "tools/devstore/store.hpp"

namespace vantrel::devstore {

// {values: [...]}: the distinct values of `key` among the documents matching `query`,
// each element of an array counted on its own, in the order they are first met.
[[nodiscard]] Outcome<BsonPtr> Distinct(Store& store, const std::string& db, const std::string& coll,
                                        const bson_t* body);

// Finds the first document by `query` and `sort`, then removes it or applies `update`
// (or, with `upsert`, inserts one); answers {lastErrorObject, value} with the document
// before the change, or after it when `new` is set.
[[nodiscard]] Outcome<BsonPtr> FindAndModify(Store& store, const std::string& db, const std::string& coll,
                                             const bson_t* body);

// collStats and dbStats: document counts and sizes of the stored documents (the store
// holds them uncompressed, so storageSize equals size). Index sizes are not known and not
// reported.
[[nodiscard]] Outcome<BsonPtr> CollStats(Store& store, const std::string& db, const std::string& coll,
                                         const bson_t* body);
[[nodiscard]] Outcome<BsonPtr> DbStats(Store& store, const std::string& db, const bson_t* body);

// The one document a first $collStats stage produces ({storageStats: {}} and {count: {}}).
[[nodiscard]] Outcome<DocPtr> CollStatsStageDocument(Store& store, const std::string& db, const std::string& coll,
                                                     const DocSpan& options);

// Server descriptions: no authentication, this host, the parameters and the command line
// the store has, and empty logs.
[[nodiscard]] BsonPtr ConnectionStatus(const bson_t* body);
[[nodiscard]] BsonPtr HostInfo();
[[nodiscard]] Outcome<BsonPtr> GetParameter(const bson_t* body);
[[nodiscard]] BsonPtr GetCmdLineOpts();
[[nodiscard]] Outcome<BsonPtr> GetLog(const bson_t* body);

}  // namespace vantrel::devstore
