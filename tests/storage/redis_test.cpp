/*
 * Tests the per-chain connection registry behind `GetChainClient` against real Redis servers, and
 * `Client` once on its own. The first call for a chain connects, sends AUTH if there is a password
 * and SELECT if the index is above zero, and checks the connection with PING. Only a connection
 * that passes is registered, and later calls with that chain name get the same one back. A case
 * that should exercise a new connection therefore needs a chain name that is not registered yet.
 */
#include "pkg/repos/cache/redis/redis.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/metrics/node_registry.hpp"
#include "tests/metrics/sample_of.hpp"
#include "tests/storage/services.hpp"

namespace vantrel::redis {
namespace {

using std::chrono::steady_clock;
using storagetest::RedisServer;

// Every test names its own chains: the connection registry lives as long as the process.
std::string chainName(const char* test, int n = 0) { return fmt::format("{}-{}", test, n); }

TEST(RedisTest, ConnectsWithoutPasswordAndRegistersOneConnectionPerChain) {
  RedisServer server;
  auto first = GetChainClient(chainName("plain"), "127.0.0.1", server.Port(), "", "", 0);
  // GoogleTest evaluates the streamed message only when the check fails, so `error()` is not
  // called on a successful result.
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ((*first)->ChainId(), chainName("plain"));
  // The registered connection is returned; the other arguments are not compared.
  auto second = GetChainClient(chainName("plain"), "127.0.0.1", 1, "nobody", "wrong", 9);
  ASSERT_TRUE(second.has_value());
  // Nothing new can have been dialled: port 1 and the wrong password would have failed.
  EXPECT_EQ(first->get(), second->get());
}

TEST(RedisTest, AuthenticatesWithPasswordAlone) {
  RedisServer server({"--requirepass", "s3cret"});
  auto ok = GetChainClient(chainName("pass"), "127.0.0.1", server.Port(), "", "s3cret", 0);
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();

  // Needs a chain name of its own: under the first name the registered connection would come back
  // and the wrong password would go unnoticed.
  auto wrong = GetChainClient(chainName("pass", 1), "127.0.0.1", server.Port(), "", "nope", 0);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            fmt::format("redis AUTH at 127.0.0.1:{}: WRONGPASS invalid username-password pair or user is disabled.",
                        server.Port()));
  // The refused password must not be repeated in the message.
  EXPECT_EQ(wrong.error().Message().find("nope"), std::string::npos);

  // With an empty password no AUTH is sent, so the server's refusal shows up at PING instead.
  auto none = GetChainClient(chainName("pass", 2), "127.0.0.1", server.Port(), "", "", 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            fmt::format("redis PING at 127.0.0.1:{}: NOAUTH Authentication required.", server.Port()));
}

TEST(RedisTest, AuthenticatesAnAclUserWithItsPassword) {
  // The default user is switched off, so logging in with a password alone could not work here; the
  // name has to be sent along with it.
  RedisServer server({"--user", "alice", "on", ">alicepw", "~*", "&*", "+@all", "--user", "default", "off"});
  auto ok = GetChainClient(chainName("acl"), "127.0.0.1", server.Port(), "alice", "alicepw", 0);
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();

  auto wrong = GetChainClient(chainName("acl", 1), "127.0.0.1", server.Port(), "alice", "bobpw", 0);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(),
            fmt::format("redis AUTH at 127.0.0.1:{}: WRONGPASS invalid username-password pair or user is disabled.",
                        server.Port()));
}

TEST(RedisTest, EmptyPasswordSendsNoAuthEvenWithAUserName) {
  // With AUTH sent, the unknown user "bob" would be refused.
  RedisServer server;
  auto ok = GetChainClient(chainName("nouser"), "127.0.0.1", server.Port(), "bob", "", 0);
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
}

TEST(RedisTest, SelectsTheDatabaseOnlyAboveZero) {
  // SELECT is disabled on this server, so any SELECT sent fails.
  RedisServer server({"--rename-command", "SELECT", ""});
  for (int64_t index : {0, -1}) {
    // The index becomes part of the name, giving `select-0` and `select--1`, so neither call can
    // be answered by the other's connection.
    auto ok = GetChainClient(chainName("select", static_cast<int>(index)), "127.0.0.1", server.Port(), "", "", index);
    EXPECT_TRUE(ok.has_value()) << index << ": " << ok.error().Message();
  }
  auto selected = GetChainClient(chainName("select", 1), "127.0.0.1", server.Port(), "", "", 1);
  ASSERT_FALSE(selected.has_value());
  EXPECT_EQ(selected.error().Message().rfind(
                fmt::format("redis SELECT at 127.0.0.1:{}: ERR unknown command", server.Port()), 0),
            0u)
      << selected.error().Message();
}

TEST(RedisTest, SelectsAnExistingDatabaseAndRefusesOneOutOfRange) {
  // Four databases are numbered 0 to 3, so 3 is the last valid index and 4 the first one refused.
  RedisServer server({"--databases", "4"});
  auto ok = GetChainClient(chainName("db"), "127.0.0.1", server.Port(), "", "", 3);
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
  auto out = GetChainClient(chainName("db", 1), "127.0.0.1", server.Port(), "", "", 4);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(),
            fmt::format("redis SELECT at 127.0.0.1:{}: ERR DB index is out of range", server.Port()));
}

TEST(RedisTest, ServerDownFailsAtOnceAndRegistersNothing) {
  int port = storagetest::FreePort();
  auto down = GetChainClient(chainName("down"), "127.0.0.1", port, "", "", 0);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Message(), fmt::format("error connecting to redis at 127.0.0.1:{}: Connection refused", port));

  // Once the server answers, the next call makes and registers the connection.
  RedisServer server({}, port);
  // The same chain name is used again on purpose: an entry left by the failed call would show up
  // here.
  auto up = GetChainClient(chainName("down"), "127.0.0.1", port, "", "", 0);
  EXPECT_TRUE(up.has_value()) << up.error().Message();
}

TEST(RedisTest, EachFailedLivenessCheckIsCounted) {
  // A missing sample reads as -1, which the check for at least 0 below turns into a failure
  // instead of a comparison of two absent values.
  const auto failures = [] {
    return metricstest::SampleOf(metrics::NodeRegistry(), "vantrel_redis_liveness_failures_total", {}).value_or(-1);
  };
  RedisServer server({"--requirepass", "s3cret"});
  ASSERT_TRUE(GetChainClient(chainName("liveness"), "127.0.0.1", server.Port(), "", "s3cret", 0).has_value());
  // The counter belongs to the whole process and other tests raise it too, so only the difference
  // is compared.
  const double before = failures();
  ASSERT_GE(before, 0);
  EXPECT_FALSE(GetChainClient(chainName("liveness", 1), "127.0.0.1", server.Port(), "", "wrong", 0).has_value());
  EXPECT_FALSE(GetChainClient(chainName("liveness", 2), "127.0.0.1", storagetest::FreePort(), "", "", 0).has_value());
  // One count for the refused password and one for the refused connection: a check that fails
  // before PING is counted as well.
  EXPECT_EQ(failures(), before + 2);
  // A registered connection is not checked again.
  ASSERT_TRUE(GetChainClient(chainName("liveness"), "127.0.0.1", server.Port(), "", "s3cret", 0).has_value());
  EXPECT_EQ(failures(), before + 2);
}

TEST(RedisTest, EmptyHostDialsTheLocalMachine) {
  RedisServer server;
  auto ok = GetChainClient(chainName("localhost"), "", server.Port(), "", "", 0);
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();

  int port = storagetest::FreePort();
  auto down = GetChainClient(chainName("localhost", 1), "", port, "", "", 0);
  ASSERT_FALSE(down.has_value());
  // The message shows the host as it was given, so nothing stands before the colon.
  EXPECT_EQ(down.error().Message(), fmt::format("error connecting to redis at :{}: Connection refused", port));
}

TEST(RedisTest, PortOutsideTheTcpRangeIsRefused) {
  auto bad = GetChainClient(chainName("port"), "127.0.0.1", 0, "", "", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "redis at 127.0.0.1:0: the port must be between 1 and 65535");
}

TEST(RedisTest, ServerThatNeverAnswersFailsAtTheFiveSecondDeadline) {
  storagetest::SilentListener silent;
  auto start = steady_clock::now();
  auto hung = GetChainClient(chainName("hung"), "127.0.0.1", silent.Port(), "", "", 0);
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().Message(),
            fmt::format("redis PING at 127.0.0.1:{}: no answer before the deadline", silent.Port()));
  // The window runs from 100 ms below the five-second deadline to 1500 ms above it, so giving up
  // early fails the test just as hanging on does.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(6500));
}

TEST(RedisTest, ChainWhoseServerHangsHoldsUpNoOtherChain) {
  storagetest::SilentListener silent;
  RedisServer healthy;
  // Written by the thread and read by the test while the thread is still running, hence atomic.
  std::atomic<bool> hungReturned{false};
  std::thread hung([&] {
    auto client = GetChainClient(chainName("stall", 0), "127.0.0.1", silent.Port(), "", "", 0);
    EXPECT_FALSE(client.has_value());
    hungReturned = true;
  });
  // Give the hung check time to be under way before the other chain asks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // If one lock were held across the whole check, this call would wait for the hung one, and the
  // flag tested next would probably be set already.
  auto other = GetChainClient(chainName("stall", 1), "127.0.0.1", healthy.Port(), "", "", 0);
  // The hung check runs for its whole 5-second deadline; the other chain is served long before.
  EXPECT_FALSE(hungReturned.load());
  EXPECT_TRUE(other.has_value()) << other.error().Message();
  // The thread uses local variables by reference, and destroying a thread that was not joined ends
  // the program.
  hung.join();
}

TEST(RedisTest, ConcurrentFirstCallersOfAChainShareOneConnection) {
  RedisServer server;
  // Sized before the threads start, so each one writes only its own slot and needs no lock.
  std::vector<std::shared_ptr<ChainClient>> got(8);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < got.size(); ++i) {
    callers.emplace_back([&, i] {
      auto client = GetChainClient(chainName("shared"), "127.0.0.1", server.Port(), "", "", 0);
      // A failed call leaves its slot null, which is reported after the join.
      if (client) got[i] = *client;
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& client : got) {
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client.get(), got.front().get());
  }
}

TEST(RedisTest, CloseRemovesTheConnectionFromTheRegistry) {
  RedisServer server;
  auto first = GetChainClient(chainName("close"), "127.0.0.1", server.Port(), "", "", 0);
  ASSERT_TRUE(first.has_value());
  (*first)->Close();
  auto second = GetChainClient(chainName("close"), "127.0.0.1", server.Port(), "", "", 0);
  ASSERT_TRUE(second.has_value());
  // `first` still owns the closed client, so its address cannot be reused and different pointers
  // really mean different clients.
  EXPECT_NE(first->get(), second->get());
}

TEST(RedisTest, ClientOpensANewAuthenticatedConnectionAfterClose) {
  RedisServer server({"--requirepass", "pw", "--databases", "4"});
  // Filled by position: host, port, an empty user name, the password and database 2. This client
  // is built directly, without asking the registry for it.
  Client client(ClientOptions{"127.0.0.1", server.Port(), "", "pw", 2});
  // The deadline is a point in time, not a duration, so it is worked out anew for each Ping.
  ASSERT_TRUE(client.Ping(steady_clock::now() + kPingDeadline).has_value());
  client.Close();
  // A new connection authenticates and selects again before its command.
  auto again = client.Ping(steady_clock::now() + kPingDeadline);
  EXPECT_TRUE(again.has_value()) << again.error().Message();
}

}  // namespace
}  // namespace vantrel::redis
