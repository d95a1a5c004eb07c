#pragma once

#include "pkg/services/webserver/lib/middleware/chain_ctx.hpp"

namespace vantrel::node {

// The chain step's sources in the node: the MongoDB system store (mongodb::NewSystemRepo)
// and the repository registry (repos::GetRepository). Cannot fail; the stores are reached
// only when a request asks. The sources are safe for concurrent requests.
[[nodiscard]] middleware::ChainSources NodeChainSources();

}  // namespace vantrel::node
