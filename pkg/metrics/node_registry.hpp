#pragma once

#include "pkg/metrics/registry.hpp"

namespace vantrel::metrics {

// The node's registry: what its metrics listener serves and what its parts (the API, the
// block producers, the stores) count into. Made at first use, with the process metrics and
// vantrel_build_info in it. Safe to call from any thread.
[[nodiscard]] Registry& NodeRegistry();

}  // namespace vantrel::metrics
