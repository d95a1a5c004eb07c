#include <gtest/gtest.h>

#include <string>

#include "tests/cmd/run_program.hpp"

namespace vantrel::testing {
namespace {

const std::string kBin = VANTREL_BINARY_DIR;
const std::string kNode = kBin + "/cmd/vantrel/vantrel";

ProgramRun run(const std::string& program, std::vector<std::string> args) {
  ProgramOptions opts;
  opts.args = std::move(args);
  opts.input = "";
  return RunProgram(program, opts);
}

TEST(ProgramArgumentsTest, EveryProgramSaysItsVersion) {
  for (const auto& [path, name] :
       {std::pair{kNode, "vantrel"}, std::pair{kBin + "/cmd/vantrel-cli/vantrel-cli", "vantrel-cli"},
        std::pair{kBin + "/cmd/contract-probe/contract-probe", "contract-probe"}}) {
    ProgramRun r = run(path, {"--version"});
    EXPECT_EQ(r.exitCode, 0) << name;
    EXPECT_EQ(r.out, std::string(name) + " " + VANTREL_VERSION + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(ProgramArgumentsTest, NodeHelpNamesItsSettings) {
  ProgramRun r = run(kNode, {"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind("usage: vantrel [--help | --version]\n", 0), 0u) << r.out;
  for (const char* setting : {"VANTREL_MONGO_URI", "VANTREL_CHAIN_IDS", "VANTREL_PORT", "/etc/default/vantrel"}) {
    EXPECT_NE(r.out.find(setting), std::string::npos) << setting;
  }
  EXPECT_EQ(r.err, "");
}

// Anything else on the command line is refused before the node connects anywhere: the
// unreachable store would otherwise take the driver's whole server-selection wait.
TEST(ProgramArgumentsTest, NodeRefusesEveryOtherArgument) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--port", "4551"}, "--port"}, {{"serve"}, "serve"}, {{"--version", "--verbose"}, "--verbose"},
      {{"--help", "x"}, "x"},         {{"-v"}, "-v"},
  };
  for (const auto& [args, named] : cases) {
    ProgramRun r = run(kNode, args);
    EXPECT_EQ(r.exitCode, 2) << named;
    EXPECT_EQ(r.err, "vantrel: unknown argument \"" + named +
                         "\": the node takes its settings from the environment; see \"vantrel --help\"\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace vantrel::testing
