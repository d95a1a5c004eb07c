#pragma once

#include <vector>

#include "cmd/vantrel-cli/command.hpp"

namespace vantrel::cli {

// chain create, key create.
[[nodiscard]] std::vector<Command> ProvisionCommands();

}  // namespace vantrel::cli
