// The processor against a dev store, through the node's MongoDB stores.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "models/block_clock.hpp"
#include "pkg/repos/datastore/mongodb/mongo.hpp"
#include "pkg/services/transproc/processor.hpp"
#include "pkg/utils/time/time.hpp"
#include "tests/support/devstore_process.hpp"
#include "tests/transproc/seal_check.hpp"

namespace vantrel::transproc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

constexpr const char* kTestKey = "4wBqpZM9xaSheZzJSMawUKKwhdpChKbZ5eu5ky4Vigw";
const Context kCtx = Context::Background();
// 2023-11-14 22:13:20.250 UTC: stored with millisecond resolution, so it reads back equal.
const models::Time kFixedNow = models::Time(std::chrono::nanoseconds(1700000000250000000LL));

// Forwards to the real transaction store, recording each page read and its size, and
// optionally cutting the first bulk write short after `applyBeforeFailure` records
// (they reach the store, the rest does not), as a store that fails mid-batch would.
class RecordingTransactions : public repos::TransactionRepository {
 public:
  explicit RecordingTransactions(std::shared_ptr<repos::TransactionRepository> inner) : inner_(std::move(inner)) {}

  // Applies to one bulk write and is then cleared. It must not exceed that write's record count; 0
  // sends nothing to the store but still reports the failure.
  std::optional<size_t> applyBeforeFailure;

  // Pairs of page number and records returned, in the order the reads finished; a copy, taken
  // under the lock.
  std::vector<std::pair<int64_t, size_t>> Pages() {
    std::lock_guard lock(mu_);
    return pages_;
  }

  repos::One<models::Transaction> Get(const Context& ctx, std::string_view id) override { return inner_->Get(ctx, id); }
  repos::Many<models::Transaction> GetMany(const Context& ctx, const models::GetManyTransactionOpts& opts) override {
    // The read itself runs outside the lock, which guards just the list of pages. A failed read is
    // passed on without being recorded.
    auto page = inner_->GetMany(ctx, opts);
    std::lock_guard lock(mu_);
    if (page) pages_.emplace_back(opts.Page, page->size());
    return page;
  }
  repos::Many<models::Transaction> GetPendingAmong(const Context& ctx, const std::vector<std::string>& ids) override {
    return inner_->GetPendingAmong(ctx, ids);
  }
  bool CanSeal(const models::Transaction& txn) const override { return inner_->CanSeal(txn); }
  Status Save(const Context& ctx, const models::Transaction& txn) override { return inner_->Save(ctx, txn); }
  Status Update(const Context& ctx, const models::Transaction& txn) override { return inner_->Update(ctx, txn); }
  Status UpdateMany(const Context& ctx, const std::vector<models::Transaction>& txns) override {
    // The exchange disarms the cut before anything is sent, so later bulk writes go through whole.
    // With a cut of 1 and three records, the first is stored and the caller sees an error for the
    // whole batch.
    if (auto cut = std::exchange(applyBeforeFailure, std::nullopt)) {
      std::vector<models::Transaction> prefix(txns.begin(), txns.begin() + static_cast<std::ptrdiff_t>(*cut));
      if (!prefix.empty()) static_cast<void>(inner_->UpdateMany(ctx, prefix));
      return Fail("error updating transactions: connection reset by peer");
    }
    return inner_->UpdateMany(ctx, txns);
  }

 private:
  std::shared_ptr<repos::TransactionRepository> inner_;
  std::mutex mu_;
  std::vector<std::pair<int64_t, size_t>> pages_;
};

// Gives each test its own dev store and chain. The processor works through the recording wrapper,
// while the helpers below use the plain stores in mongo, so Pages holds the processor's reads
// alone and an armed cut cannot hit the test's own writes.
class ProcessorDevstoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the time fixed at 1700000000.250 s, block headers carry the timestamp "1700000000" and
    // Created can be compared exactly.
    time::SetCurrentTime([] { return kFixedNow; });
    chain.PublicId = "rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM";
    chain.InternalId = "chain_transproc";
    chain.PrivateKey = kTestKey;
    chain.Level = models::Level(1);
    chain.MongoUri = devstore.Uri();
    // Needs MongoUri and InternalId set above: it connects to the first and uses the second as the
    // database name.
    CreateOperatorIndexes();
    auto stores = mongodb::NewChainRepository(kCtx, chain);
    ASSERT_TRUE(stores.has_value()) << stores.error().Message();
    mongo = *stores;
    txns = std::make_shared<RecordingTransactions>(mongo.Transaction);
    auto bundle = std::make_shared<repos::Repository>();
    bundle->Transaction = txns;
    bundle->Block = mongo.Block;
    repo = bundle;
  }
  // Puts the system clock back, since the replacement would otherwise outlive the fixture.
  void TearDown() override { time::SetCurrentTime({}); }

  // The indexes an operator gives a chain's transactions: without them every update
  // by transaction id scans the whole collection.
  void CreateOperatorIndexes() {
    auto client = mongodb::Client::Connect(devstore.Uri());
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    const auto collection = mongodb::Database(*client, chain.InternalId).GetCollection("transactions");
    auto byId = collection.CreateIndex(kCtx, "header.txnId", true);
    ASSERT_TRUE(byId.has_value()) << byId.error().Message();
    auto byState = collection.CreateIndex(kCtx, "processed", false);
    ASSERT_TRUE(byState.has_value()) << byState.error().Message();
  }

  // The same index gives the same transaction, so a test can name a stored one again by calling
  // this. Adding the index to 100000000000 keeps the last id group at twelve digits: 3 gives
  // 100000000003. A tagBytes above 0 pads the tag to make the sealed text larger.
  models::Transaction Pending(int i, size_t tagBytes = 0) const {
    models::Transaction txn;
    txn.Id = "0f8b9c2e-3a41-4c6b-9d2e-" + std::to_string(100000000000 + i);
    txn.Header.TxnId = txn.Id;
    txn.Header.TxnType = "ping";
    txn.Header.VtId = chain.PublicId;
    txn.Header.Tag = tagBytes > 0 ? std::string(tagBytes, 't') : "tag-" + std::to_string(i);
    txn.Header.Timestamp = std::to_string(1700000000 + i);
    txn.Payload = "{\"n\":" + std::to_string(i) + "}";
    txn.Version = "2";
    txn.Created = kFixedNow;
    txn.Modified = kFixedNow;
    return txn;
  }
  // Callers pass the next free index as first to keep ids distinct: after AddPending(3),
  // AddPending(2, 3) adds transactions 3 and 4.
  void AddPending(int count, int first = 0, size_t tagBytes = 0) {
    for (int i = first; i < first + count; ++i) {
      auto saved = mongo.Transaction->Save(kCtx, Pending(i, tagBytes));
      ASSERT_TRUE(saved.has_value()) << saved.error().Message();
    }
  }
  // Tests call _processTransactions themselves, one pass at a time, so no wait group is passed.
  std::unique_ptr<Processor> MakeProcessor(ProcessorOptions options = {}) {
    auto p = NewProcessor(chain, repo, nullptr, std::move(options));
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }
  std::vector<models::Transaction> AllTransactions() {
    // Default options set no filter on Processed, so sealed and pending records both come back.
    auto all = mongo.Transaction->GetMany(kCtx, {});
    EXPECT_TRUE(all.has_value());
    return all.value_or(std::vector<models::Transaction>{});
  }
  // A missing block is recorded as a failure and an empty block is returned, so the caller can go
  // on without dereferencing nothing.
  models::Lvl1Block Block(const std::string& id) {
    auto block = mongo.Block->GetLvl1(kCtx, id);
    EXPECT_TRUE(block.has_value() && block->has_value()) << "block " << id;
    return block.has_value() && block->has_value() ? **block : models::Lvl1Block{};
  }

  // Declared first so that it is destroyed last, after the stores that talk to it.
  vantrel::testing::DevstoreProcess devstore;
  models::Chain chain;
  mongodb::Repository mongo;
  // The same object as repo's Transaction, so a cut armed here reaches the processor.
  std::shared_ptr<RecordingTransactions> txns;
  std::shared_ptr<const repos::Repository> repo;
};

TEST_F(ProcessorDevstoreTest, NoPendingTransactionWritesNoBlock) {
  auto p = MakeProcessor();
  ASSERT_TRUE(p->_processTransactions().has_value());
  auto last = mongo.Block->GetLastLvl1(kCtx);
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->has_value());
  // A single empty page ends the pass before any block is built.
  EXPECT_THAT(txns->Pages(), ElementsAre(Pair(1, 0)));
}

TEST_F(ProcessorDevstoreTest, ThreePendingAreSealedIntoOneStoredSignedBlock) {
  AddPending(3);
  auto p = MakeProcessor();
  ASSERT_TRUE(p->_processTransactions().has_value());
  const auto block = Block(p->BlockId());
  EXPECT_EQ(std::to_string(block.Id), block.Header.BlockId);
  EXPECT_EQ(block.Header.Timestamp, "1700000000");
  EXPECT_EQ(block.Created, kFixedNow);
  EXPECT_EQ(block.Header.PrevId, "");
  EXPECT_EQ(block.Header.PrevProof, "");
  EXPECT_EQ(block.Proof.Scheme, "trust");
  ASSERT_EQ(block.Transactions.value_or(std::vector<std::string>{}).size(), 3u);
  const auto stored = AllTransactions();
  ASSERT_EQ(stored.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The texts are fixed before the block id is written to the records, so the id stays empty
    // inside the block while the stored record carries it.
    EXPECT_THAT((*block.Transactions)[i], HasSubstr("\"block_id\":\"\""));
    // The texts keep the order in which the store returns the transactions.
    EXPECT_THAT((*block.Transactions)[i], HasSubstr("\"txn_id\":\"" + stored[i].Header.TxnId + "\""));
    EXPECT_EQ(stored[i].Header.BlockId, block.Header.BlockId);
    EXPECT_TRUE(stored[i].Processed);
  }
  const auto check = transproctest::VerifySeal(kTestKey, {block}, stored);
  EXPECT_EQ(check.output, "ok: 1 blocks, 3 texts, 3 transactions\n");
}

TEST_F(ProcessorDevstoreTest, ManyPendingAreReadInPagesOf2048IntoOneBlock) {
  AddPending(4097);
  auto p = MakeProcessor();
  ASSERT_TRUE(p->_processTransactions().has_value());
  // 4097 is two full pages and one record more. The short third page does not end the reading; the
  // empty fourth one does.
  EXPECT_THAT(txns->Pages(), ElementsAre(Pair(1, 2048), Pair(2, 2048), Pair(3, 1), Pair(4, 0)));
  const auto block = Block(p->BlockId());
  EXPECT_EQ(block.Transactions.value_or(std::vector<std::string>{}).size(), 4097u);
  size_t processed = 0;
  for (const auto& t : AllTransactions()) processed += t.Processed ? 1 : 0;
  EXPECT_EQ(processed, 4097u);
}

TEST_F(ProcessorDevstoreTest, BlocksOfLaterSlotsLinkBackAndKeepTheFixedClocksTime) {
  AddPending(2);
  auto p = MakeProcessor();  // the system block clock
  ASSERT_TRUE(p->_processTransactions().has_value());
  const std::string first = p->BlockId();
  // The next slot begins within 5 seconds.
  const auto until = std::chrono::steady_clock::now() + 6s;
  // Block numbers are unique, so the second pass needs a new slot. The number comes from the block
  // clock, which moves on although the time in the headers is fixed.
  while (std::to_string(models::CurrentBlockId()) == first && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  AddPending(1, 2);
  ASSERT_TRUE(p->_processTransactions().has_value());
  const auto b1 = Block(first);
  const auto b2 = Block(p->BlockId());
  EXPECT_GT(b2.Id, b1.Id);
  EXPECT_EQ(b2.Header.PrevId, b1.Header.BlockId);
  // Each link carries the previous block's id and its proof, so a changed predecessor would no
  // longer match.
  EXPECT_EQ(b2.Header.PrevProof, b1.Proof.Proof);
  EXPECT_EQ(b1.Header.Timestamp, "1700000000");
  EXPECT_EQ(b2.Header.Timestamp, "1700000000");
  EXPECT_EQ(b2.Created, kFixedNow);
  const auto check = transproctest::VerifySeal(kTestKey, {b1, b2}, AllTransactions());
  EXPECT_EQ(check.output, "ok: 2 blocks, 3 texts, 3 transactions\n");
}

TEST_F(ProcessorDevstoreTest, APassCutOffAfterItsBlockIsCompletedInThatBlockByTheRestartedProcessor) {
  AddPending(3);
  uint64_t slot = 60000000;
  // The first bulk write is the block id update that follows the block insert. Cutting it after
  // one record leaves block 60000000 stored, transaction 0 with its id, and transactions 1 and 2
  // without one.
  txns->applyBeforeFailure = 1;
  // The clock captures slot by reference, so assigning slot later moves the processor to another
  // block number.
  auto failed = MakeProcessor({.BlockClock = [&] { return slot; }});
  const auto result = failed->_processTransactions();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      result.error().Message(),
      "p.updateTxnBlockId: p.chainRepo.Transaction.Update: error updating transactions: connection reset by peer");
  // All three are still pending, and two do not show that a block already holds them.
  auto halfway = AllTransactions();
  ASSERT_EQ(halfway[0].Header.BlockId, "60000000");
  ASSERT_FALSE(halfway[0].Processed);
  ASSERT_EQ(halfway[1].Header.BlockId, "");

  AddPending(2, 3);
  slot = 60000001;
  // A new processor remembers nothing of the failed pass; it has to find the unfinished block from
  // what is stored.
  auto p = MakeProcessor({.BlockClock = [&] { return slot; }});  // as after a restart
  ASSERT_TRUE(p->_processTransactions().has_value());
  const auto first = Block("60000000");
  const auto second = Block("60000001");
  // Just transactions 3 and 4 belong here. The first three already have their texts in block
  // 60000000, and taking them again would seal them twice.
  ASSERT_EQ(second.Transactions.value_or(std::vector<std::string>{}).size(), 2u);
  EXPECT_THAT((*second.Transactions)[0], HasSubstr(Pending(3).Id));
  EXPECT_THAT((*second.Transactions)[1], HasSubstr(Pending(4).Id));
  EXPECT_EQ(second.Header.PrevId, "60000000");
  const auto sealed = AllTransactions();
  ASSERT_EQ(sealed.size(), 5u);
  for (size_t i = 0; i < sealed.size(); ++i) {
    EXPECT_EQ(sealed[i].Header.BlockId, i < 3 ? "60000000" : "60000001") << "transaction " << i;
    EXPECT_TRUE(sealed[i].Processed) << "transaction " << i;
  }
  const auto check = transproctest::VerifySeal(kTestKey, {first, second}, sealed);
  EXPECT_EQ(check.output, "ok: 2 blocks, 5 texts, 5 transactions\n");
}

TEST_F(ProcessorDevstoreTest, TheDocumentBoundSealsWhatTheStoreAcceptsAndLeavesTheRest) {
  // About 18 MiB of stripped texts.
  AddPending(12000, 0, 1024);
  // Both processors use this slot: the refused block is never stored, so its number is still free
  // for the second one.
  uint64_t slot = 60000000;
  {
    // Without the bound the store refuses the block, which would end the node.
    auto unbounded = MakeProcessor({.MaxBlockTextBytes = SIZE_MAX, .BlockClock = [&] { return slot; }});
    const auto refused = unbounded->_processTransactions();
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().Message(),
                ::testing::StartsWith("p.createBlock: p.chainRepo.Block.SaveLvl1: error saving lvl1 block: "));
  }
  auto p = MakeProcessor({.BlockClock = [&] { return slot; }});
  ASSERT_TRUE(p->_processTransactions().has_value());
  const size_t firstCount = p->SignedTxns().size();
  // 18 MiB over 12000 texts is about 1573 bytes each, and MongoDB's 16 MiB document limit holds
  // roughly 10660 of those. The range leaves room for the processor's margin but fails if it seals
  // far too few.
  EXPECT_GT(firstCount, 10000u);
  EXPECT_LT(firstCount, 12000u);
  EXPECT_EQ(Block("60000000").Transactions.value_or(std::vector<std::string>{}).size(), firstCount);
  size_t pending = 0;
  for (const auto& t : AllTransactions()) pending += t.Processed ? 0 : 1;
  // What did not fit must stay pending rather than be lost or marked as sealed.
  EXPECT_EQ(pending, 12000 - firstCount);

  slot = 60000001;
  ASSERT_TRUE(p->_processTransactions().has_value());
  // SignedTxns covers the latest pass alone, so it now equals the remainder and not the total.
  EXPECT_EQ(p->SignedTxns().size(), 12000 - firstCount);
  // ASSERT stops at the first unsealed transaction instead of printing a failure for each of
  // thousands.
  for (const auto& t : AllTransactions()) ASSERT_TRUE(t.Processed) << t.Id;
}

}  // namespace
}  // namespace vantrel::transproc
