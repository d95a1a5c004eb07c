#pragma once

// The handshake and what a server says of itself: hello (and isMaster), buildInfo and
// serverStatus.

#include "tools/devstore/command_arguments.hpp"
#include "tools/devstore/cursors.hpp"

namespace vantrel::devstore {

// hello / isMaster: a writable primary (with the replica set's fields on --replSet) and
// the size limits; helloOk echoed when asked.
[[nodiscard]] BsonPtr Hello(const Call& call);
// A MongoDB 5.0.0 build whose storage engine is the dev store.
[[nodiscard]] BsonPtr BuildInfo();
// The uptime of this process and the cursors open in `cursors`.
[[nodiscard]] BsonPtr ServerStatus(const CursorTable& cursors);

}  // namespace vantrel::devstore
