#include <gtest/gtest.h>

#include <string>

#include "tests/cmd/run_program.hpp"

namespace vantrel::testing {
namespace {

const std::string kNode = VANTREL_BINARY_DIR "/cmd/vantrel/vantrel";

ProgramRun runNode(std::vector<std::string> env) {
  ProgramOptions opts;
  opts.env = std::move(env);
  opts.input = "";
  return RunProgram(kNode, opts);
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(NodeSpineTest, RefusedSettingIsFatal) {
  ProgramRun r = runNode({"VANTREL_PORT=http"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(firstLine(r.err), "error reading settings: VANTREL_PORT is \"http\": give a port number from 1 to 65535");
  EXPECT_NE(r.err.find("\nstack trace:\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(NodeSpineTest, ConnectionStringIsNeverPrinted) {
  for (const char* uri : {"mongodb://admin:Pw-9f3kq@127.0.0.1:1/?serverSelectionTimeoutMS=200",
                          "mongodb://admin:Pw-9f3kq@127.0.0.1:1/?bogusOption=Pw-9f3kq&serverSelectionTimeoutMS=200",
                          "mongo://admin:Pw-9f3kq@127.0.0.1:1"}) {
    ProgramRun r = runNode({std::string("VANTREL_MONGO_URI=") + uri});
    EXPECT_EQ(r.exitCode, 2) << uri;
    EXPECT_FALSE(r.err.empty()) << uri;
    EXPECT_EQ(r.err.find("Pw-9f3kq"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Pw-9f3kq"), std::string::npos) << r.out;
  }
}

// An unreachable system database ends start-up once the driver gives up selecting a server.
TEST(NodeSpineTest, UnreachableSystemDatabaseIsFatal) {
  ProgramRun r = runNode({"VANTREL_MONGO_URI=mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=200"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(firstLine(r.err),
            "error checking collections: No suitable servers found: `serverSelectionTimeoutMS` expired: [Failed to "
            "connect to target host: 127.0.0.1:1]");
  EXPECT_NE(r.err.find("\nstack trace:\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vantrel::testing
