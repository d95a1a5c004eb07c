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

// Describes a chain whose MongoUri and Redis address point at the servers this test started. The
// node reads this document from the system store, so what it seals lands where the test can look.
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

// Processed is left unset, which makes the record pending. The same id serves as the record's Id
// and the header's transaction id, so WaitUntilProcessed can find it again.
models::Transaction PendingTxn(const models::Chain& chain, const std::string& id) {
  models::Transaction txn;
  txn.Id = id;
  txn.Header = {"e2e", chain.PublicId, id, "", "", "ping", "1767052800"};
  txn.Payload = "{\"hello\":\"world\"}";
  txn.Version = "2";
  return txn;
}

std::optional<models::Transaction> WaitUntilProcessed(repos::TransactionRepository& txns, const std::string& id,
                                                      std::chrono::milliseconds timeout) {
  // Polls every 50 ms on the steady clock. A failed read or a missing record counts as not
  // processed yet, so only the timeout ends the wait without a result.
  for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
    auto read = txns.Get(kCtx, id);
    if (read && *read && (*read)->Processed) return **read;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(NodeSealsTest, PendingTransactionsAreSealedIntoVerifiedBlocksWithinTenSeconds) {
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

  // Opens the chain's own stores directly, beside the node, to add transactions and later read
  // back what the node wrote.
  auto stores = mongodb::NewChainRepository(kCtx, chain);
  ASSERT_TRUE(stores.has_value());
  // One transaction waits before the node starts, one arrives while it runs.
  const models::Transaction early = PendingTxn(chain, "5d1c0b6e-7f0a-4a8e-9f8e-000000000001");
  const models::Transaction late = PendingTxn(chain, "5d1c0b6e-7f0a-4a8e-9f8e-000000000002");
  ASSERT_TRUE(stores->Transaction->Save(kCtx, early).has_value());

  const int port = vantrel::testing::FreePort();
  ::setenv("VANTREL_MONGO_URI", store.Uri().c_str(), 1);
  ::setenv("VANTREL_CHAIN_IDS", chain.PublicId.c_str(), 1);
  ::setenv("VANTREL_PORT", std::to_string(port).c_str(), 1);
  vantrel::testing::TempDir logDir("vantrel-node");
  const std::string log = logDir.Path() + "/node.log";
  vantrel::testing::ChildProcess node;
  // Taken from the system clock because it is compared with the block's Created time below; the
  // waits use the steady clock.
  const auto spawned = std::chrono::system_clock::now();
  node.Start({kNode}, log);
  // The processors run before the API server listens.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !vantrel::testing::AcceptsConnections(port) && std::chrono::steady_clock::now() < until;) {
    // A node that exits during startup fails the test at once with its log, instead of using up
    // the 30 seconds.
    ASSERT_TRUE(node.Running()) << vantrel::testing::ReadFile(log);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(vantrel::testing::AcceptsConnections(port)) << vantrel::testing::ReadFile(log);
  // Saved only once the port accepts connections, so this transaction surely arrives while the
  // node is running.
  ASSERT_TRUE(stores->Transaction->Save(kCtx, late).has_value());
  const auto inserted = std::chrono::steady_clock::now();

  // Waits a second longer than the bound checked below: a seal that is slightly late fails the
  // bound, while one that never comes prints the node's output.
  auto sealedLate = WaitUntilProcessed(*stores->Transaction, late.Id, 12s);
  const auto waited = std::chrono::steady_clock::now() - inserted;
  ASSERT_TRUE(sealedLate.has_value()) << "not sealed after 12 s; node output:\n" << vantrel::testing::ReadFile(log);
  EXPECT_LT(waited, 11s);
  // One second is enough here, as this transaction was stored before the late one and should be
  // sealed in the same pass or an earlier one.
  auto sealedEarly = WaitUntilProcessed(*stores->Transaction, early.Id, 1s);
  ASSERT_TRUE(sealedEarly.has_value());
  EXPECT_TRUE(node.Running()) << vantrel::testing::ReadFile(log);

  std::vector<models::Lvl1Block> blocks;
  // Both transactions may share a block. Going from early to late and skipping a repeated Id gives
  // one or two blocks in chain order, without duplicates.
  for (const auto& id : {sealedEarly->Header.BlockId, sealedLate->Header.BlockId}) {
    auto block = stores->Block->GetLvl1(kCtx, id);
    ASSERT_TRUE(block.has_value() && block->has_value()) << "block " << id;
    if (blocks.empty() || blocks.back().Id != (*block)->Id) blocks.push_back(**block);
  }
  // The first pass comes one tick (5 s) after the processor started, not at once.
  EXPECT_GE(blocks.front().Created, spawned + 5s);
  EXPECT_EQ(blocks.front().Header.VtId, chain.PublicId);
  // Checks the blocks and both stored transactions against the chain's key. The expected text
  // follows the block count: a shared block gives "ok: 1 blocks, 2 texts, 2 transactions",
  // separate ones give "ok: 2 blocks" with the same totals.
  const auto check = transproctest::VerifySeal(kTestKey, blocks, {*sealedEarly, *sealedLate});
  EXPECT_EQ(check.output, "ok: " + std::to_string(blocks.size()) + " blocks, 2 texts, 2 transactions\n");
  // Everything needed has been read by now, so the node is killed without waiting for an orderly
  // shutdown.
  node.Stop(SIGKILL);
}

}  // namespace
}  // namespace vantrel::transproc
