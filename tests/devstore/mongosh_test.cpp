// A short mongosh session on the dev store: what a developer does first with the shell.
// mongosh is not needed by the rest of the suite; `scripts/setup --clients` installs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/devstore_process.hpp"
#include "tests/support/python.hpp"
#include "tests/support/temp_dir.hpp"

namespace vantrel::devstore::testing {
namespace {

using ::testing::HasSubstr;

// $VANTREL_MONGOSH (when it can be run), or else the first mongosh on PATH.
std::optional<std::string> FindMongosh() {
  if (const char* given = std::getenv("VANTREL_MONGOSH"); given && *given) {
    if (::access(given, X_OK) == 0) return std::string(given);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/mongosh";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

class DevstoreMongosh : public ::testing::Test {
 protected:
  void SetUp() override {
    mongosh_ = FindMongosh();
    if (!mongosh_) {
      GTEST_SKIP() << "mongosh is not installed (or $VANTREL_MONGOSH cannot be run): `scripts/setup --clients` "
                      "installs it from npm";
    }
  }
  // Runs mongosh on the database `shellcheck` with `args` after the connection string. Its
  // home is a directory of the test's own, where it keeps its logs and history.
  vantrel::testing::CommandResult Mongosh(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + home_.Path(),       *mongosh_, "--quiet",
                                     "--norc",       server_.Uri() + "/shellcheck"};
    argv.insert(argv.end(), args.begin(), args.end());
    return vantrel::testing::RunCommand(argv, std::chrono::seconds(120));
  }

  std::optional<std::string> mongosh_;
  vantrel::testing::TempDir home_{"vantrel-mongosh"};
  vantrel::testing::DevstoreProcess server_;
};

TEST_F(DevstoreMongosh, AFirstSessionWorks) {
  const auto session = Mongosh({VANTREL_SOURCE_DIR "/tests/devstore/mongosh_session.js"});
  ASSERT_EQ(session.exitCode, 0) << session.output << "\nserver log:\n" << server_.Log();
  EXPECT_THAT(session.output, HasSubstr("mongosh session passed"));

  const auto dbs = Mongosh({"--eval", "show dbs"});
  ASSERT_EQ(dbs.exitCode, 0) << dbs.output;
  EXPECT_THAT(dbs.output, HasSubstr("shellcheck"));
  const auto collections = Mongosh({"--eval", "show collections"});
  ASSERT_EQ(collections.exitCode, 0) << collections.output;
  EXPECT_THAT(collections.output, HasSubstr("transactions"));
}

}  // namespace
}  // namespace vantrel::devstore::testing
