#pragma once

#include <string_view>

#include "pkg/errors/error.hpp"

namespace vantrel::mongodb {

// Counts a failed store operation in the node's vantrel_store_errors_total{operation,kind},
// kind being "duplicate_key", "transient" (a failover, a dropped connection, no server
// reachable) or "other". Safe to call from any thread.
void CountStoreError(std::string_view operation, const Error& err);

// `result`, counted under `operation` when it is a failure.
template <class R>
[[nodiscard]] R CountedErrors(std::string_view operation, R result) {
  if (!result) CountStoreError(operation, result.error());
  return result;
}

}  // namespace vantrel::mongodb
