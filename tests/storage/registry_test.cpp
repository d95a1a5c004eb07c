#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/registry/repository.hpp"
#include "tests/storage/devstore.hpp"

namespace vantrel::repos {
namespace {

using storagetest::DevStore;
using storagetest::RedisServer;

const Context kCtx = Context::Background();

models::Chain chainOn(const DevStore& store, int redisPort, const std::string& internalId) {
  models::Chain chain;
  chain.PublicId = "pub-" + internalId;
  chain.InternalId = internalId;
  chain.MongoUri = store.Uri();
  chain.RedisHost = "127.0.0.1";
  chain.RedisPort = redisPort;
  return chain;
}

TEST(RegistryTest, ManyThreadsGetOneBundlePerChain) {
  DevStore store;
  RedisServer redis;
  const auto chainA = chainOn(store, redis.Port(), "threads_a");
  const auto chainB = chainOn(store, redis.Port(), "threads_b");
  constexpr int kThreads = 16;
  std::vector<std::shared_ptr<const Repository>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto bundle = GetRepository(kCtx, i % 2 == 0 ? chainA : chainB);
      if (bundle) got[static_cast<size_t>(i)] = *bundle;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_NE(got[static_cast<size_t>(i)], nullptr) << i;
    EXPECT_EQ(got[static_cast<size_t>(i)], got[static_cast<size_t>(i % 2)]) << i;
  }
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(got[0]->Cache->ChainId(), "threads_a");
  EXPECT_EQ(got[1]->Cache->ChainId(), "threads_b");
}

TEST(RegistryTest, BundleCarriesTheFourStoresAndTheCacheAndNothingElse) {
  DevStore store;
  RedisServer redis;
  auto bundle = GetRepository(kCtx, chainOn(store, redis.Port(), "fields"));
  ASSERT_TRUE(bundle.has_value()) << bundle.error().Message();
  const Repository& r = **bundle;
  EXPECT_NE(r.Auth, nullptr);
  EXPECT_NE(r.Transaction, nullptr);
  EXPECT_NE(r.TransactionType, nullptr);
  EXPECT_NE(r.Block, nullptr);
  EXPECT_NE(r.Cache, nullptr);
  EXPECT_EQ(r.Broadcast, nullptr);
  EXPECT_EQ(r.SmartContract, nullptr);
  EXPECT_EQ(r.SmartContractHeap, nullptr);
  EXPECT_EQ(r.System, nullptr);
  // The stores reach the chain's own database.
  models::Transaction txn;
  txn.Id = txn.Header.TxnId = "t1";
  ASSERT_TRUE(r.Transaction->Save(kCtx, txn).has_value());
  auto back = r.Transaction->Get(kCtx, "t1");
  ASSERT_TRUE(back.has_value() && back->has_value());
}

TEST(RegistryTest, LaterCallsIgnoreAChangedChainDocument) {
  DevStore store;
  RedisServer redis;
  auto chain = chainOn(store, redis.Port(), "changed");
  auto first = GetRepository(kCtx, chain);
  ASSERT_TRUE(first.has_value());
  chain.MongoUri = "not a uri";
  chain.RedisPort = 1;
  auto second = GetRepository(kCtx, chain);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*first, *second);
}

TEST(RegistryTest, RedisDownFailsReleasesTheMongoClientAndLeavesNoTrace) {
  DevStore store;
  int redisPort = storagetest::FreePort();
  auto chain = chainOn(store, redisPort, "redis_down");
  const int64_t openBefore = mongodb::Client::OpenCount();
  auto failed = GetRepository(kCtx, chain);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            fmt::format("createChainRepository: error creating chain cache: error connecting to redis at "
                        "127.0.0.1:{}: Connection refused",
                        redisPort));
  EXPECT_EQ(mongodb::Client::OpenCount(), openBefore);

  // Once Redis answers, the next call makes the bundle from the beginning.
  RedisServer redis({}, redisPort);
  auto made = GetRepository(kCtx, chain);
  EXPECT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(mongodb::Client::OpenCount(), openBefore + 1);
}

TEST(RegistryTest, UnparsableMongoUriNamesTheStep) {
  RedisServer redis;
  models::Chain chain;
  chain.InternalId = "bad_uri";
  chain.MongoUri = "mongo://x";
  chain.RedisHost = "127.0.0.1";
  chain.RedisPort = redis.Port();
  auto failed = GetRepository(kCtx, chain);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "createChainRepository: error creating mongo repos: error connecting to mongo: Invalid URI Schema, "
            "expecting 'mongodb://' or 'mongodb+srv://'");
}

}  // namespace
}  // namespace vantrel::repos
