#pragma once

// insert, update and delete: statements parsed (a long batch on several threads), run in
// order, retried writes answered once on a replica set, and the journal synced when the
// write concern asks for it. Each returns the reply (write errors inside it) or the error
// of a command MongoDB would refuse whole. Safe to call concurrently.

#include <optional>

#include "tools/devstore/command_arguments.hpp"
#include "tools/devstore/retryable_writes.hpp"
#include "tools/devstore/store.hpp"

namespace vantrel::devstore {

// The retryable write (txnNumber) a command is, on a replica set; a standalone server's
// writes carry none and are run as they come. The error of a txnNumber the session table
// refuses.
[[nodiscard]] Outcome<std::optional<SessionTable::Attempt>> RetryableWriteOf(const Call& call);

// Syncs the store's journal when the command's writeConcern has j: true.
void SyncIfJournalled(Store& store, const Call& call);

[[nodiscard]] Outcome<BsonPtr> Insert(Store& store, const Call& call);
[[nodiscard]] Outcome<BsonPtr> UpdateCommand(Store& store, const Call& call);
[[nodiscard]] Outcome<BsonPtr> DeleteCommand(Store& store, const Call& call);

}  // namespace vantrel::devstore
