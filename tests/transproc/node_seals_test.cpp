// The block producer inside the real node: a dev store and Redis started here, a chain
// document seeded into the system store, the vantrel binary on a free port, and a
// pending transaction written straight into the chain's store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "pkg/repos/datastore/mongodb/codec.hpp"
#include "pkg/repos/datastore/mongodb/mongo.hpp"
#include "tests/support/devstore_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/redis_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/transproc/seal_check.hpp"

namespace vantrel::transproc {
namespace {

using namespace std::chrono_literals;

const std::string kNode = VANTREL_BINARY_DIR "/cmd/vantrel/vantrel";
constexpr const char* kTestKey = "4wBqpZM9xaSheZzJSMawUKKwhdpChKbZ5eu5ky4Vigw";
const Context kCtx = Context::Background();

models::Chain SeededChain(const std::string& mongoUri, int redisPort) {
  models::Chain chain;
  chain.PublicId = "8Yq2vE2eNodeSealsTestChain11111111111111111";
  chain.InternalId = "chain_node_seals";
  chain.Name = "node seals";
  chain.PrivateKey = kTestKey;
  chain.Level = models::Level(1);
  chain.MongoUri = mongoUri;
  chain.RedisHost = "127.0.0.1";
  chain.RedisPort = redisPort;
  return chain;
}

TEST(NodeSealsTest, APendingTransactionIsSealedIntoAVerifiedBlockWithinTenSeconds) {
  vantrel::testing::DevstoreProcess store;
  vantrel::testing::RedisProcess redis;
  const models::Chain chain = SeededChain(store.Uri(), redis.Port());
  {
    auto client = mongodb::Client::Connect(store.Uri());
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto doc = mongodb::EncodeChain(chain);
    ASSERT_TRUE(doc.has_value());
    auto inserted = mongodb::Database(*client, "vt_system").GetCollection("chains").InsertOne(kCtx, *doc);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
  }

  const int port = vantrel::testing::FreePort();
  ::setenv("VANTREL_MONGO_URI", store.Uri().c_str(), 1);
  ::setenv("VANTREL_CHAIN_IDS", chain.PublicId.c_str(), 1);
  ::setenv("VANTREL_PORT", std::to_string(port).c_str(), 1);
  vantrel::testing::TempDir logDir("vantrel-node");
  const std::string log = logDir.Path() + "/node.log";
  vantrel::testing::ChildProcess node;
  node.Start({kNode}, log);
  // The processors run before the API server listens.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !vantrel::testing::AcceptsConnections(port) && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(node.Running()) << vantrel::testing::ReadFile(log);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(vantrel::testing::AcceptsConnections(port)) << vantrel::testing::ReadFile(log);

  auto stores = mongodb::NewChainRepository(kCtx, chain);
  ASSERT_TRUE(stores.has_value());
  models::Transaction txn;
  txn.Id = "5d1c0b6e-7f0a-4a8e-9f8e-2b1f3c4d5e6f";
  txn.Header = {"e2e", chain.PublicId, txn.Id, "", "", "ping", "1767052800"};
  txn.Payload = "{\"hello\":\"world\"}";
  txn.Version = "2";
  ASSERT_TRUE(stores->Transaction->Save(kCtx, txn).has_value());
  const auto inserted = std::chrono::steady_clock::now();

  std::optional<models::Transaction> sealed;
  while (std::chrono::steady_clock::now() - inserted < 12s) {
    auto read = stores->Transaction->Get(kCtx, txn.Id);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    if (*read && (*read)->Processed) {
      sealed = **read;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  const auto waited = std::chrono::steady_clock::now() - inserted;
  ASSERT_TRUE(sealed.has_value()) << "not sealed after 12 s; node output:\n" << vantrel::testing::ReadFile(log);
  EXPECT_LT(waited, 11s);
  EXPECT_TRUE(node.Running()) << vantrel::testing::ReadFile(log);

  auto block = stores->Block->GetLvl1(kCtx, sealed->Header.BlockId);
  ASSERT_TRUE(block.has_value() && block->has_value());
  ASSERT_EQ((*block)->Transactions.value_or(std::vector<std::string>{}).size(), 1u);
  EXPECT_EQ((*block)->Header.VtId, chain.PublicId);
  const auto check = transproctest::VerifySeal(kTestKey, {**block}, {*sealed});
  EXPECT_EQ(check.output, "ok: 1 blocks, 1 texts, 1 transactions\n");
  node.Stop(SIGKILL);
}

}  // namespace
}  // namespace vantrel::transproc
