// The dev store as pymongo (an independent MongoDB client) sees it.
#include "tests/support/devstore_process.hpp"
#include "tests/support/python.hpp"

#include <gtest/gtest.h>

namespace vantrel::devstore::testing {
namespace {

TEST(DevstorePymongo, ClientSuitePasses) {
  vantrel::testing::DevstoreProcess server;
  const auto result =
      vantrel::testing::RunPython(VANTREL_SOURCE_DIR "/tests/devstore/pymongo_check.py", {server.Uri()});
  EXPECT_EQ(result.exitCode, 0) << result.output << "\nserver log:\n" << server.Log();
  EXPECT_NE(result.output.find("pymongo checks passed"), std::string::npos) << result.output;
}

TEST(DevstorePymongo, ReplicaSetSuitePasses) {
  vantrel::testing::DevstoreOptions options;
  options.extraArgs = {"--replSet", "rs0", "--setParameter", "enableTestCommands=1"};
  vantrel::testing::DevstoreProcess server(options);
  const auto result =
      vantrel::testing::RunPython(VANTREL_SOURCE_DIR "/tests/devstore/pymongo_replica_set.py", {server.Uri()});
  EXPECT_EQ(result.exitCode, 0) << result.output << "\nserver log:\n" << server.Log();
  EXPECT_NE(result.output.find("pymongo replica-set checks passed"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace vantrel::devstore::testing
