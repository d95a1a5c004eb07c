#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/vantrel-cli/chain_db.hpp"
#include "cmd/vantrel-cli/command.hpp"

namespace vantrel::cli {

// lease.
[[nodiscard]] std::vector<Command> LeaseCommands();

// The table `lease` prints: a header, then one row per lease (chain, holder, term and the
// seconds left at `nowMillis`, or how long ago it ended).
[[nodiscard]] std::string LeaseTable(const std::vector<LeaseDocument>& leases, int64_t nowMillis);

}  // namespace vantrel::cli
