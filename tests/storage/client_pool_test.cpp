#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "tests/storage/devstore.hpp"

namespace vantrel::mongodb {
namespace {

using storagetest::DevStore;

const Context kCtx = Context::Background();

// A pool of two connections that fails a wait for a free one after two seconds, so that a
// connection that is never given back shows as an error instead of a test that hangs.
std::string twoConnections(const DevStore& store) { return store.Uri() + "&maxPoolSize=2&waitQueueTimeoutMS=2000"; }

std::shared_ptr<Client> connect(const std::string& uri) {
  auto client = Client::Connect(uri);
  if (!client) throw std::runtime_error(client.error().Message());
  return *client;
}

Collection notes(const std::shared_ptr<Client>& client) { return Database(client, "pool_test").GetCollection("notes"); }

TEST(ClientPoolTest, ClientsOfOneConnectionStringLeaveTheirSharedPoolOneByOne) {
  DevStore store;
  auto first = connect(store.Uri());
  auto second = connect(store.Uri());
  ASSERT_TRUE(notes(first).InsertOne(kCtx, Equal("_id", std::string_view("n1"))).has_value());

  first->Disconnect();
  auto refused = notes(first).FindOne(kCtx, Equal("_id", std::string_view("n1")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "client is disconnected");
  auto found = notes(second).FindOne(kCtx, Equal("_id", std::string_view("n1")));
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_TRUE(found->has_value());

  second->Disconnect();
  auto closed = notes(second).FindOne(kCtx, Equal("_id", std::string_view("n1")));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "client is disconnected");

  // A client made after the last one left starts a pool of its own.
  auto third = connect(store.Uri());
  auto again = notes(third).FindOne(kCtx, Equal("_id", std::string_view("n1")));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(again->has_value());
}

TEST(ClientPoolTest, ThreadsKeepingConnectionsLeaveOneForTheOtherThreads) {
  DevStore store;
  auto client = connect(twoConnections(store));
  ASSERT_TRUE(notes(client).InsertOne(kCtx, Equal("_id", std::string_view("n1"))).has_value());
  std::atomic<int> failures{0};
  std::string firstFailure;
  std::mutex failureMutex;
  constexpr int kThreads = 6;
  // Every thread has made a store call before any goes on: none has ended and given back
  // what it keeps.
  std::barrier allStarted(kThreads);
  const auto findNote = [&] {
    auto found = notes(client).FindOne(kCtx, Equal("_id", std::string_view("n1")));
    if (found && found->has_value()) return;
    std::lock_guard lock(failureMutex);
    if (failures++ == 0) firstFailure = found ? "not found" : found.error().Message();
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        findNote();
        allStarted.arrive_and_wait();
        for (int n = 0; n < 50; ++n) findNote();
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << firstFailure;
}

TEST(ClientPoolTest, AConnectionAThreadKeptIsBackInThePoolWhenTheThreadEnds) {
  DevStore store;
  auto client = connect(twoConnections(store));
  std::jthread([&] { ASSERT_TRUE(notes(client).FindOne(kCtx, Equal("_id", std::string_view("n1"))).has_value()); })
      .join();
  // Each cursor holds a connection of its own while it lives: both are free again.
  auto one = notes(client).Find(kCtx, Document(), {});
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  auto two = notes(client).Find(kCtx, Document(), {});
  ASSERT_TRUE(two.has_value()) << two.error().Message();
}

}  // namespace
}  // namespace vantrel::mongodb
