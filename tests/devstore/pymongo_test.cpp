// The dev store as pymongo (an independent MongoDB client) sees it.
#include <gtest/gtest.h>

#include "tests/support/devstore_process.hpp"
#include "tests/support/python.hpp"

namespace vantrel::devstore::testing {
namespace {

// Runs tests/devstore/<script> against a fresh dev store started with `options`; it passes
// when it exits 0 and prints `passed`.
void ExpectScriptPasses(const std::string& script, const std::string& passed,
                        vantrel::testing::DevstoreOptions options = {}) {
  vantrel::testing::DevstoreProcess server(std::move(options));
  const auto result = vantrel::testing::RunPython(VANTREL_SOURCE_DIR "/tests/devstore/" + script, {server.Uri()});
  EXPECT_EQ(result.exitCode, 0) << result.output << "\nserver log:\n" << server.Log();
  EXPECT_NE(result.output.find(passed), std::string::npos) << result.output;
}

TEST(DevstorePymongo, ClientSuitePasses) { ExpectScriptPasses("pymongo_check.py", "pymongo checks passed"); }

TEST(DevstorePymongo, ReplicaSetSuitePasses) {
  vantrel::testing::DevstoreOptions options;
  options.extraArgs = {"--replSet", "rs0", "--setParameter", "enableTestCommands=1"};
  ExpectScriptPasses("pymongo_replica_set.py", "pymongo replica-set checks passed", std::move(options));
}

TEST(DevstorePymongo, WhatTheStoreCannotDoIsRefusedOnTheConnection) {
  ExpectScriptPasses("refusals_check.py", "refusal checks passed");
}

TEST(DevstorePymongo, InspectionCommandsAnswerAsTheServerDocumentsThem) {
  ExpectScriptPasses("inspect_check.py", "inspection checks passed");
}

}  // namespace
}  // namespace vantrel::devstore::testing
