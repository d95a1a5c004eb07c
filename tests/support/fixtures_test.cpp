// The shared service fixtures start what they promise and stop it again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/devstore_process.hpp"
#include "tests/support/python.hpp"
#include "tests/support/redis_process.hpp"

namespace vantrel::testing {
namespace {

using ::testing::HasSubstr;

// The result merges standard output and error, so tests can match redis-cli's complaints as well
// as replies. Without --no-auth-warning, using -a would add a warning line and break the exact
// comparison with "PONG\n".
CommandResult RedisCli(int port, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/redis-cli", "-p", std::to_string(port), "--no-auth-warning"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, std::chrono::seconds(10));
}

TEST(RedisProcessTest, RequiresItsPasswordAndStops) {
  RedisOptions options;
  options.password = "s3cret";
  RedisProcess redis(options);
  EXPECT_EQ(RedisCli(redis.Port(), {"-a", "s3cret", "PING"}).output, "PONG\n");
  EXPECT_THAT(RedisCli(redis.Port(), {"PING"}).output, HasSubstr("NOAUTH"));
  redis.Stop();
  EXPECT_FALSE(AcceptsConnections(redis.Port()));
}

// No requirepass is set here; the login rests on the ACL user alone.
TEST(RedisProcessTest, AclUserLogsInWithItsOwnPassword) {
  RedisOptions options;
  options.aclUser = "node";
  options.aclPassword = "userpass";
  RedisProcess redis(options);
  EXPECT_EQ(RedisCli(redis.Port(), {"--user", "node", "--pass", "userpass", "PING"}).output, "PONG\n");
  EXPECT_THAT(RedisCli(redis.Port(), {"--user", "node", "--pass", "wrong", "PING"}).output, HasSubstr("WRONGPASS"));
}

TEST(DevstoreProcessTest, RestartKeepsThePortAndTheDbpath) {
  DevstoreProcess store;
  const int port = store.Port();
  const std::string dbpath = store.DbPath();
  EXPECT_EQ(store.Uri(), "mongodb://127.0.0.1:" + std::to_string(port));
  store.Restart();
  // Start() keeps port_ unless the server exits reporting that the address is in use.
  EXPECT_EQ(store.Port(), port);
  EXPECT_EQ(store.DbPath(), dbpath);
  EXPECT_TRUE(AcceptsConnections(port));
  store.Kill();
  // Kill() returns after the process is reaped, so its listening socket is already closed and no
  // polling is needed.
  EXPECT_FALSE(AcceptsConnections(port));
}

TEST(RunCommandTest, ReportsExitCodeAndOutput) {
  // A non-zero exit is a result, not an exception. The two streams are matched separately because
  // Python buffers a piped standard output, so "err" may arrive before "out".
  const auto ok = RunPython("-c", {"import sys; print('out'); print('err', file=sys.stderr); sys.exit(3)"});
  EXPECT_EQ(ok.exitCode, 3);
  EXPECT_THAT(ok.output, HasSubstr("out\n"));
  EXPECT_THAT(ok.output, HasSubstr("err\n"));
  const auto slow = RunCommand({"/bin/sleep", "5"}, std::chrono::seconds(1));
  // The sleep outlasts the 1 s limit, so RunCommand sends SIGKILL, signal 9, and reports 137.
  EXPECT_EQ(slow.exitCode, 128 + 9);
}

}  // namespace
}  // namespace vantrel::testing
