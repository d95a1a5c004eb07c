#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tools/devstore/cursors.hpp"
#include "tools/devstore/fail_point.hpp"
#include "tools/devstore/read_preferences.hpp"
#include "tools/devstore/replica_set.hpp"
#include "tools/devstore/retryable_writes.hpp"
#include "tools/devstore/store.hpp"
#include "tools/devstore/wire.hpp"

namespace vantrel::devstore {

// How the server presents itself beyond a standalone server.
struct ServerFeatures {
  // --replSet: the primary of this one-member set.
  std::optional<ReplicaSet> replicaSet;
  // --setParameter enableTestCommands=1: configureFailPoint (failCommand) and
  // devstoreReadPreferences are offered, and every command's $readPreference is counted.
  bool testCommands = false;
};

// What the commands keep between requests besides the data and the cursors.
struct RunnerState {
  explicit RunnerState(ServerFeatures f) : features(std::move(f)) {}
  ServerFeatures features;
  SessionTable sessions;
  FailCommandPoint failCommand;
  ClientNames clientNames;
  ReadPreferenceCounts readPreferences;
};

// Runs the commands of one request against the store and builds MongoDB's reply
// documents. Touches no socket. Safe to share between connections.
class CommandRunner {
 public:
  CommandRunner(Store& store, CursorTable& cursors, ServerFeatures features = {})
      : store_(store), cursors_(cursors), state_(std::make_unique<RunnerState>(std::move(features))) {}

  // The reply body for `request` received on connection `connection`. Failures become
  // {ok: 0.0, errmsg, code, codeName}; this never throws for bad input. Null when the
  // failCommand fail point closes the connection: the server then sends no reply.
  [[nodiscard]] BsonPtr Run(const Request& request, std::uint64_t connection);
  // Forgets what was kept of a connection that closed.
  void ConnectionClosed(std::uint64_t connection) { state_->clientNames.Forget(connection); }

 private:
  Store& store_;
  CursorTable& cursors_;
  std::unique_ptr<RunnerState> state_;
};

}  // namespace vantrel::devstore
