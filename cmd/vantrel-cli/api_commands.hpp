#pragma once

#include <vector>

#include "cmd/vantrel-cli/command.hpp"

namespace vantrel::cli {

// status, health, type register|list|get|delete, txn submit|get, block get.
[[nodiscard]] std::vector<Command> ApiCommands();

// Percent-encodes every byte of a path except unreserved characters and "/".
[[nodiscard]] std::string PercentEncodePath(std::string_view path);

}  // namespace vantrel::cli
