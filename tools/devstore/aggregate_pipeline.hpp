#pragma once

// aggregate with the stages drivers use to count and page: $match, $sort, $skip, $limit,
// $project, $count, $group and a first $collStats. Other stages are refused by name.

#include "tools/devstore/command_arguments.hpp"
#include "tools/devstore/cursors.hpp"
#include "tools/devstore/store.hpp"

namespace vantrel::devstore {

// The pipeline run over the collection's documents, answered as a cursor; the error of
// the first stage that does not parse or fails. Safe to call concurrently.
[[nodiscard]] Outcome<BsonPtr> Aggregate(Store& store, CursorTable& cursors, const Call& call);

}  // namespace vantrel::devstore
