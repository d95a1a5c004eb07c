#pragma once

// The commands on databases, collections and indexes: list, create and drop them.
// Each returns the reply document or the error MongoDB would answer; none throws for bad
// input. Safe to call concurrently (the store locks).

#include "tools/devstore/command_arguments.hpp"
#include "tools/devstore/store.hpp"

namespace vantrel::devstore {

[[nodiscard]] Outcome<BsonPtr> ListCollections(Store& store, const Call& call);
[[nodiscard]] Outcome<BsonPtr> ListDatabases(Store& store, const Call& call);
[[nodiscard]] Outcome<BsonPtr> Create(Store& store, const Call& call);
[[nodiscard]] Outcome<BsonPtr> Drop(Store& store, const Call& call);
[[nodiscard]] Outcome<BsonPtr> DropDatabase(Store& store, const Call& call);
[[nodiscard]] Outcome<BsonPtr> CreateIndexes(Store& store, const Call& call);
[[nodiscard]] Outcome<BsonPtr> ListIndexes(Store& store, const Call& call);
[[nodiscard]] Outcome<BsonPtr> DropIndexes(Store& store, const Call& call);

}  // namespace vantrel::devstore
