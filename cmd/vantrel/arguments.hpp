#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The node's command line. The node takes its settings from the environment; its only
// arguments are --help and --version, and anything else is refused.
namespace vantrel::node {

// Answers the command line when it asks for something other than running the node:
// prints help or the version (exit 0), or refuses an unknown argument (exit 2). Returns
// nothing when there are no arguments and the node should start.
[[nodiscard]] std::optional<int> AnswerArguments(const std::vector<std::string>& args, std::ostream& out,
                                                 std::ostream& err);

}  // namespace vantrel::node
