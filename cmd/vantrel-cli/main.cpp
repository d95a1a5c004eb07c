// vantrel-cli: signs API requests to a vantrel node, provisions chains and API keys,
// and verifies a chain's stored blocks and transactions.
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/vantrel-cli/api_commands.hpp"
#include "cmd/vantrel-cli/command.hpp"
#include "cmd/vantrel-cli/lease.hpp"
#include "cmd/vantrel-cli/provision.hpp"
#include "cmd/vantrel-cli/verify.hpp"

int main(int argc, char** argv) {
  using namespace vantrel::cli;
  std::vector<Command> commands = ProvisionCommands();
  for (auto group : {ApiCommands(), VerifyCommands(), LeaseCommands()}) {
    commands.insert(commands.end(), group.begin(), group.end());
  }
  return RunCommandLine(commands, std::vector<std::string>(argv, argv + argc),
                        [](const char* name) { return std::getenv(name); });
}
