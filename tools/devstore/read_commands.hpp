#pragma once

// find, getMore, killCursors and count. Each returns the reply or the error MongoDB would
// answer. Safe to call concurrently (the store and the cursor table lock).

#include "tools/devstore/command_arguments.hpp"
#include "tools/devstore/cursors.hpp"
#include "tools/devstore/store.hpp"

namespace vantrel::devstore {

[[nodiscard]] Outcome<BsonPtr> Find(Store& store, CursorTable& cursors, const Call& call);
// The next batch of a cursor opened on the same namespace; CursorNotFound for an unknown id.
[[nodiscard]] Outcome<BsonPtr> GetMore(CursorTable& cursors, const Call& call);
[[nodiscard]] Outcome<BsonPtr> KillCursors(CursorTable& cursors, const Call& call);
[[nodiscard]] Outcome<BsonPtr> Count(Store& store, const Call& call);

}  // namespace vantrel::devstore
