#pragma once

#include "tools/devstore/cursors.hpp"
#include "tools/devstore/store.hpp"
#include "tools/devstore/wire.hpp"

#include <cstdint>

namespace vantrel::devstore {

// Runs the commands of one request against the store and builds MongoDB's reply
// documents. Touches no socket. Safe to share between connections.
class CommandRunner {
 public:
  CommandRunner(Store& store, CursorTable& cursors) : store_(store), cursors_(cursors) {}

  // The reply body for `request` received on connection `connection`. Failures become
  // {ok: 0.0, errmsg, code, codeName}; this never throws for bad input.
  [[nodiscard]] BsonPtr Run(const Request& request, std::uint64_t connection);

 private:
  Store& store_;
  CursorTable& cursors_;
};

}  // namespace vantrel::devstore
