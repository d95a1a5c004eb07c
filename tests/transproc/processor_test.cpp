#include "pkg/services/transproc/processor.hpp"

#include <bson/bson.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/log/logger.hpp"
#include "pkg/repos/datastore/mongodb/codec.hpp"
#include "pkg/services/transproc/pass_gate.hpp"
#include "pkg/utils/time/time.hpp"
#include "tests/metrics/sample_of.hpp"
#include "tests/support/log_recorder.hpp"
#include "tests/transproc/fake_stores.hpp"
#include "tests/transproc/seal_check.hpp"

namespace vantrel::transproc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using transproctest::FakeChain;
using transproctest::StoreOp;
using transproctest::VerifySeal;

// A test-only key (the scalar 0x0102...20).
constexpr const char* kTestKey = "4wBqpZM9xaSheZzJSMawUKKwhdpChKbZ5eu5ky4Vigw";
constexpr uint64_t kSlot = 53552356;
// 2023-11-14 22:13:20.250 UTC
const models::Time kFixedNow = models::Time(std::chrono::nanoseconds(1700000000250000000LL));

// The WARN lines logged since the last call, without their level.
std::vector<std::string> TakeWarnings() {
  std::vector<std::string> warnings;
  for (std::string& line : vantrel::testing::Logs().Take()) {
    if (line.starts_with("WARN ")) warnings.push_back(line.substr(5));
  }
  return warnings;
}

models::Chain TestChain() {
  models::Chain chain;
  chain.PublicId = "rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM";
  chain.InternalId = "chain_test";
  chain.PrivateKey = kTestKey;
  chain.Level = models::Level(1);
  return chain;
}

models::Transaction PendingTxn(int i) {
  models::Transaction txn;
  txn.Id = "txn-" + std::to_string(i);
  txn.Header.TxnId = txn.Id;
  txn.Header.TxnType = "ping";
  txn.Header.VtId = TestChain().PublicId;
  txn.Header.Tag = "tag " + std::to_string(i);
  txn.Header.Timestamp = std::to_string(1700000000 + i);
  txn.Payload = "{\"n\":" + std::to_string(i) + "}";
  txn.Version = "2";
  return txn;
}

// The store operations of one clean pass over three pending transactions, in order.
std::vector<StoreOp> CleanPassOps() {
  FakeChain clean;
  for (int i = 0; i < 3; ++i) clean.txns->Insert(PendingTxn(i));
  auto p = NewProcessor(TestChain(), clean.repo, std::make_shared<WaitGroup>(), {.BlockClock = [] { return kSlot; }});
  EXPECT_TRUE((*p)->_processTransactions().has_value());
  return clean.faults->Ops();
}

class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TakeWarnings();
    time::SetCurrentTime([] { return kFixedNow; });
  }
  void TearDown() override { time::SetCurrentTime({}); }

  void AddPending(int count, int first = 0) {
    for (int i = first; i < first + count; ++i) store.txns->Insert(PendingTxn(i));
  }

  std::unique_ptr<Processor> MakeProcessor(ProcessorOptions options = {}) {
    return MakeProcessorOn(store, std::move(options));
  }
  std::unique_ptr<Processor> MakeProcessorOn(FakeChain& chainStore, ProcessorOptions options = {}) {
    if (!options.BlockClock) options.BlockClock = [this] { return slot.load(); };
    auto p = NewProcessor(TestChain(), chainStore.repo, wg, std::move(options));
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    return std::move(*p);
  }

  static std::vector<std::string> Names(const std::vector<StoreOp>& ops) {
    std::vector<std::string> names;
    for (const auto& op : ops) names.push_back(op.name);
    return names;
  }

  FakeChain store;
  std::shared_ptr<WaitGroup> wg = std::make_shared<WaitGroup>();
  std::atomic<uint64_t> slot{kSlot};
};

TEST_F(ProcessorTest, NoPendingTransactionWritesNothing) {
  store.txns->Insert([] {
    auto sealed = PendingTxn(9);
    sealed.Processed = true;
    return sealed;
  }());
  auto p = MakeProcessor();
  ASSERT_TRUE(p->_processTransactions().has_value());
  // The first pass looks at the chain's last block (there is none) before it collects.
  EXPECT_THAT(Names(store.faults->Ops()), ::testing::ElementsAre("GetLastLvl1", "GetMany"));
  EXPECT_TRUE(store.blocks->All().empty());
  EXPECT_TRUE(p->SignedTxns().empty());
}

TEST_F(ProcessorTest, ThreePendingBecomeOneSignedBlockInStoreOrder) {
  AddPending(3);
  auto p = MakeProcessor();
  ASSERT_TRUE(p->_processTransactions().has_value());

  const auto blocks = store.blocks->All();
  ASSERT_EQ(blocks.size(), 1u);
  const auto& b = blocks[0];
  EXPECT_EQ(b.Id, kSlot);
  EXPECT_EQ(b.Header.BlockId, std::to_string(kSlot));
  EXPECT_EQ(b.Created, kFixedNow);
  EXPECT_EQ(b.Header.Timestamp, "1700000000");
  EXPECT_EQ(b.Vtrn, "Block::L1::AtRest");
  EXPECT_EQ(b.Version, "1");
  EXPECT_EQ(b.Header.VtId, TestChain().PublicId);
  EXPECT_EQ(b.Header.Level, models::Level(1));
  EXPECT_EQ(b.Header.PrevId, "");
  EXPECT_EQ(b.Header.PrevProof, "");
  EXPECT_EQ(b.Proof.Nonce, "");
  EXPECT_EQ(b.Proof.Scheme, "trust");
  ASSERT_TRUE(b.Transactions.has_value());
  ASSERT_EQ(b.Transactions->size(), 3u);

  const auto stored = store.txns->All();
  for (size_t i = 0; i < 3; ++i) {
    const auto& text = (*b.Transactions)[i];
    EXPECT_THAT(text, HasSubstr("\"block_id\":\"\""));
    EXPECT_THAT(text, HasSubstr("\"txn_id\":\"txn-" + std::to_string(i) + "\""));
    EXPECT_EQ(stored[i].Header.BlockId, std::to_string(kSlot));
    EXPECT_TRUE(stored[i].Processed);
    EXPECT_EQ(stored[i].Proof.Full.size(), 44u);
    EXPECT_FALSE(stored[i].Proof.Stripped.empty());
    EXPECT_THAT(text, HasSubstr("\"stripped\":\"" + stored[i].Proof.Stripped + "\""));
  }
  EXPECT_THAT(Names(store.faults->Ops()),
              ::testing::ElementsAre("GetLastLvl1", "GetMany", "GetMany", "GetLastLvl1Head", "SaveLvl1", "UpdateMany",
                                     "UpdateMany", "UpdateMany", "UpdateMany", "UpdateMany", "UpdateMany"));

  const auto check = VerifySeal(kTestKey, blocks, stored);
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_EQ(check.output, "ok: 1 blocks, 3 texts, 3 transactions\n");
}

TEST_F(ProcessorTest, ReadsPendingInPagesOf2048UntilAnEmptyPage) {
  AddPending(4097);
  auto p = MakeProcessor();
  ASSERT_TRUE(p->_processTransactions().has_value());
  const auto queries = store.txns->Queries();
  ASSERT_EQ(queries.size(), 4u);
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(queries[i].Processed, std::optional<bool>(false));
    EXPECT_EQ(queries[i].Limit, 2048);
    EXPECT_EQ(queries[i].Page, static_cast<int64_t>(i + 1));
  }
  const auto blocks = store.blocks->All();
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].Transactions->size(), 4097u);
  // Store order is kept across pages and signing threads.
  for (size_t i : {0u, 2047u, 2048u, 4095u, 4096u}) {
    EXPECT_THAT((*blocks[0].Transactions)[i], HasSubstr("\"txn_id\":\"txn-" + std::to_string(i) + "\""));
  }
  for (const auto& t : store.txns->All()) ASSERT_TRUE(t.Processed) << t.Id;
}

TEST_F(ProcessorTest, SigningOnSeveralThreadsGivesTheBytesOfOneThread) {
  AddPending(3000);
  auto one = MakeProcessor({.SignThreads = 1});
  ASSERT_TRUE(one->_processTransactions().has_value());
  FakeChain other;
  for (int i = 0; i < 3000; ++i) other.txns->Insert(PendingTxn(i));
  auto many = NewProcessor(TestChain(), other.repo, wg, {.SignThreads = 8, .BlockClock = [] { return kSlot; }});
  ASSERT_TRUE(many.has_value());
  ASSERT_TRUE((*many)->_processTransactions().has_value());
  const auto blockOne = store.blocks->All().at(0);
  const auto blockMany = other.blocks->All().at(0);
  EXPECT_EQ(blockMany.Transactions.value(), blockOne.Transactions.value());
  EXPECT_EQ(blockMany.Proof.Proof, blockOne.Proof.Proof);
}

TEST_F(ProcessorTest, EachBlockLinksToTheChainsLastBlock) {
  auto p = MakeProcessor();
  AddPending(2);
  ASSERT_TRUE(p->_processTransactions().has_value());
  slot = kSlot + 1;
  AddPending(2, 2);
  ASSERT_TRUE(p->_processTransactions().has_value());
  const auto blocks = store.blocks->All();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].Header.PrevId, blocks[0].Header.BlockId);
  EXPECT_EQ(blocks[1].Header.PrevProof, blocks[0].Proof.Proof);
  EXPECT_EQ(blocks[1].Transactions->size(), 2u);
  // The fixed clock gives both blocks the same time while the numbers advance.
  EXPECT_EQ(blocks[0].Header.Timestamp, blocks[1].Header.Timestamp);
  EXPECT_EQ(blocks[1].Created, kFixedNow);
  const auto check = VerifySeal(kTestKey, blocks, store.txns->All());
  EXPECT_EQ(check.output, "ok: 2 blocks, 4 texts, 4 transactions\n");
}

struct SlotCase {
  int64_t lastBlockOffset;  // the last stored block's number minus this slot's
  bool sealed;
};

class SlotTakenTest : public ProcessorTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(SlotTakenTest, APassInASlotThatAlreadyHasABlockLeavesEverythingPending) {
  models::Lvl1Block last;
  last.Id = kSlot + GetParam().lastBlockOffset;
  last.Header.BlockId = std::to_string(last.Id);
  last.Proof.Proof = "previous-proof";
  store.blocks->Insert(last);
  AddPending(2);
  auto p = MakeProcessor();
  ASSERT_TRUE(p->_processTransactions().has_value());
  const auto txns = store.txns->All();
  if (GetParam().sealed) {
    EXPECT_EQ(store.blocks->All().size(), 2u);
    EXPECT_TRUE(txns[0].Processed);
    EXPECT_TRUE(TakeWarnings().empty());
    return;
  }
  EXPECT_EQ(store.blocks->All().size(), 1u);
  for (const auto& t : txns) {
    EXPECT_FALSE(t.Processed);
    EXPECT_EQ(t.Header.BlockId, "");
    EXPECT_EQ(t.Proof.Full, "");
  }
  EXPECT_THAT(Names(store.faults->Ops()),
              ::testing::ElementsAre("GetLastLvl1", "GetMany", "GetMany", "GetLastLvl1Head"));
  EXPECT_THAT(TakeWarnings(),
              ::testing::ElementsAre("p.createBlock: chain rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM already holds "
                                     "block " +
                                     last.Header.BlockId +
                                     ", at or after block 53552356 of this slot; 2 pending "
                                     "transactions are left for the next slot"));
}

INSTANTIATE_TEST_SUITE_P(LastBlock, SlotTakenTest,
                         ::testing::Values(SlotCase{-1, true}, SlotCase{0, false}, SlotCase{1, false}));

// What the store must hold after a pass over three pending transactions failed at
// one operation.
struct ExpectedAfterFailure {
  std::string error;
  bool blockStored = false;
  size_t withBlockId = 0;  // the first n transactions hold the block id and proofs
  size_t processed = 0;    // the first n of those are processed
};

ExpectedAfterFailure ExpectedFor(const StoreOp& op, const std::string& cause) {
  if (op.name == "GetLastLvl1") {
    return {"p.reconcileWithLastBlock: p.chainRepo.Block.GetLastLvl1: error getting last lvl1 block: " + cause};
  }
  if (op.name == "GetMany") {
    return {"p.getSignedTxns: p.chainRepo.Transaction.GetMany: error finding transactions: " + cause};
  }
  if (op.name == "GetLastLvl1Head") {
    return {"p.createBlock: p.chainRepo.Block.GetLastLvl1: error getting last lvl1 block: " + cause};
  }
  if (op.name == "SaveLvl1") return {"p.createBlock: p.chainRepo.Block.SaveLvl1: error saving lvl1 block: " + cause};
  if (op.call == 1) {
    return {"p.updateTxnBlockId: p.chainRepo.Transaction.Update: error updating transactions: " + cause, true,
            op.element, 0};
  }
  return {"p.markTxnsAsProcessed: p.chainRepo.Transaction.UpdateMany: error updating transactions: " + cause, true, 3,
          op.element};
}

TEST_F(ProcessorTest, EveryFailurePointLeavesTheStoreAsItsStepAllows) {
  const std::vector<StoreOp> cleanOps = CleanPassOps();
  ASSERT_EQ(cleanOps.size(), 11u);
  for (size_t n = 1; n <= cleanOps.size(); ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n) + ": " + cleanOps[n - 1].name);
    FakeChain chain;
    for (int i = 0; i < 3; ++i) chain.txns->Insert(PendingTxn(i));
    chain.faults->FailAt(static_cast<int>(n));
    auto p = NewProcessor(TestChain(), chain.repo, wg, {.BlockClock = [] { return kSlot; }});
    const auto result = (*p)->_processTransactions();
    const auto expected = ExpectedFor(cleanOps[n - 1], chain.faults->FailureText());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), expected.error);
    EXPECT_EQ(chain.faults->Ops().size(), n) << "nothing runs after the failing operation";
    EXPECT_EQ(chain.blocks->All().size(), expected.blockStored ? 1u : 0u);
    const auto txns = chain.txns->All();
    for (size_t i = 0; i < txns.size(); ++i) {
      const bool hasBlockId = i < expected.withBlockId;
      EXPECT_EQ(txns[i].Header.BlockId, hasBlockId ? std::to_string(kSlot) : "") << "transaction " << i;
      EXPECT_EQ(txns[i].Proof.Full.empty(), !hasBlockId) << "transaction " << i;
      EXPECT_EQ(txns[i].Processed, i < expected.processed) << "transaction " << i;
    }
  }
}

// A pass cut off after its block insert, at each of its later writes, and then a restart:
// the restarted processor completes the cut-off pass's transactions in that block, and a
// later block holds only transactions that came since.
TEST_F(ProcessorTest, APassCutOffAfterItsBlockIsCompletedInThatBlockAfterARestart) {
  std::vector<int> writeOps;
  const auto ops = CleanPassOps();
  for (size_t n = 0; n < ops.size(); ++n) {
    if (ops[n].name == "UpdateMany") writeOps.push_back(static_cast<int>(n + 1));
  }
  ASSERT_EQ(writeOps.size(), 6u);
  for (int failAt : writeOps) {
    SCOPED_TRACE("cut off at operation " + std::to_string(failAt));
    FakeChain chain;
    for (int i = 0; i < 3; ++i) chain.txns->Insert(PendingTxn(i));
    chain.faults->FailAt(failAt);
    {
      auto cut = NewProcessor(TestChain(), chain.repo, wg, {.BlockClock = [] { return kSlot; }});
      ASSERT_FALSE((*cut)->_processTransactions().has_value());
    }
    chain.faults->FailAt(0);
    for (int i = 3; i < 5; ++i) chain.txns->Insert(PendingTxn(i));
    TakeWarnings();

    auto restarted = NewProcessor(TestChain(), chain.repo, wg, {.BlockClock = [] { return kSlot + 1; }});
    ASSERT_TRUE((*restarted)->_processTransactions().has_value());

    const auto blocks = chain.blocks->All();
    ASSERT_EQ(blocks.size(), 2u);
    ASSERT_EQ(blocks[1].Transactions->size(), 2u);
    EXPECT_THAT((*blocks[1].Transactions)[0], HasSubstr("\"txn_id\":\"txn-3\""));
    EXPECT_THAT((*blocks[1].Transactions)[1], HasSubstr("\"txn_id\":\"txn-4\""));
    const auto txns = chain.txns->All();
    for (size_t i = 0; i < txns.size(); ++i) {
      EXPECT_TRUE(txns[i].Processed) << "transaction " << i;
      EXPECT_EQ(txns[i].Header.BlockId, std::to_string(i < 3 ? kSlot : kSlot + 1)) << "transaction " << i;
    }
    // The stored proofs are the ones the first block's texts carry.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_THAT((*blocks[0].Transactions)[i], HasSubstr("\"full\":\"" + txns[i].Proof.Full + "\""));
      EXPECT_THAT((*blocks[0].Transactions)[i], HasSubstr("\"stripped\":\"" + txns[i].Proof.Stripped + "\""));
    }
    const auto warnings = TakeWarnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::MatchesRegex("p.reconcileWithLastBlock: [1-3] transactions of block 53552356 "
                                                     "of chain .* were still pending after an earlier pass ended; "
                                                     "they are now marked sealed in that block"));
    const auto check = VerifySeal(kTestKey, blocks, txns);
    EXPECT_EQ(check.output, "ok: 2 blocks, 5 texts, 5 transactions\n");
  }
}

TEST_F(ProcessorTest, OnlyTheFirstPassReadsTheWholeLastBlock) {
  AddPending(2);
  auto p = MakeProcessor();
  ASSERT_TRUE(p->_processTransactions().has_value());
  slot = kSlot + 1;
  AddPending(2, 2);
  ASSERT_TRUE(p->_processTransactions().has_value());
  const auto names = Names(store.faults->Ops());
  EXPECT_EQ(std::count(names.begin(), names.end(), "GetLastLvl1"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "GetLastLvl1Head"), 2);
  // Nothing was pending among the first block's transactions when the second pass began.
  EXPECT_EQ(std::count(names.begin(), names.end(), "GetPendingAmong"), 0);
  EXPECT_EQ(store.blocks->All().at(1).Header.PrevProof, store.blocks->All().at(0).Proof.Proof);
}

TEST_F(ProcessorTest, PagesThatOverlapGiveEachTransactionOnceAndTheNextPassTheOnesMissed) {
  AddPending(3000);
  // The second page is read after the order moved 100 records: it repeats 100 of the first
  // page and skips 100 others.
  store.txns->ShiftOrderFromPage(2, 100);
  auto p = MakeProcessor();
  vantrel::testing::Logs().Take();
  ASSERT_TRUE(p->_processTransactions().has_value());
  EXPECT_EQ(p->RepeatsDropped(), 100u);
  EXPECT_EQ(p->SignedTxns().size(), 2900u);
  const auto lines = vantrel::testing::Logs().Take();
  EXPECT_THAT(lines, ::testing::Contains("DEBUG p.getSignedTxns: the pages of pending transactions of chain "
                                         "rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM returned 100 transactions "
                                         "more than once; each is taken once"));
  slot = kSlot + 1;
  ASSERT_TRUE(p->_processTransactions().has_value());
  EXPECT_EQ(p->SignedTxns().size(), 100u);
  const auto blocks = store.blocks->All();
  ASSERT_EQ(blocks.size(), 2u);
  const auto check = VerifySeal(kTestKey, blocks, store.txns->All());
  EXPECT_EQ(check.output, "ok: 2 blocks, 3000 texts, 3000 transactions\n");
}

TEST_F(ProcessorTest, APassWithoutRepeatsDropsNothingAndLogsNoRepeats) {
  AddPending(2100);
  auto p = MakeProcessor();
  vantrel::testing::Logs().Take();
  ASSERT_TRUE(p->_processTransactions().has_value());
  EXPECT_EQ(p->RepeatsDropped(), 0u);
  EXPECT_EQ(p->SignedTxns().size(), 2100u);
  for (const auto& line : vantrel::testing::Logs().Take())
    EXPECT_THAT(line, ::testing::Not(HasSubstr("more than once")));
}

TEST_F(ProcessorTest, ATransactionTooLargeToBeStoredSealedStaysPendingAndTheChainKeepsSealing) {
  AddPending(1);
  auto big = PendingTxn(1);
  big.Payload = "{\"text\":\"" + std::string(200, 'x') + "\"}";
  store.txns->Insert(big);
  AddPending(1, 2);
  store.txns->SetSealablePayloadBytes(100);
  auto p = MakeProcessor();
  for (int pass = 0; pass < 2; ++pass, ++slot) {
    AddPending(1, 10 + pass);
    ASSERT_TRUE(p->_processTransactions().has_value());
    const auto warnings = TakeWarnings();
    ASSERT_EQ(warnings.size(), 1u) << "pass " << pass;
    EXPECT_EQ(warnings[0],
              "p.getSignedTxns: transaction txn-1 of chain rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM "
              "would exceed the store's document limit of 16777216 bytes once sealed; it stays pending");
  }
  EXPECT_EQ(store.blocks->All().size(), 2u);
  for (const auto& t : store.txns->All()) {
    EXPECT_EQ(t.Processed, t.Id != "txn-1") << t.Id;
    if (t.Id == "txn-1") {
      EXPECT_EQ(t.Proof.Full, "");
    }
  }
}

// A transient store failure (a failover, a dropped connection) before anything is written
// ends the pass, not the node; after a write it stays fatal.
struct TransientCase {
  std::string failingOp;
  int call;
  bool fatal;
};

class TransientFailureTest : public ProcessorTest, public ::testing::WithParamInterface<TransientCase> {};

TEST_P(TransientFailureTest, EndsThePassOnlyWhileNothingIsWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AddPending(3);
  int failAt = 0;
  const auto ops = CleanPassOps();
  for (size_t n = 0; n < ops.size() && failAt == 0; ++n) {
    if (ops[n].name == GetParam().failingOp && ops[n].call == GetParam().call) failAt = static_cast<int>(n + 1);
  }
  ASSERT_GT(failAt, 0);
  store.faults->FailAt(failAt);
  store.faults->FailTransiently(true);
  auto p = MakeProcessor();
  if (GetParam().fatal) {
    EXPECT_EXIT(p->processTransactions(), ::testing::ExitedWithCode(2), "injected failure");
    return;
  }
  TakeWarnings();
  p->processTransactions();
  EXPECT_TRUE(store.blocks->All().empty());
  for (const auto& t : store.txns->All()) EXPECT_FALSE(t.Processed);
  const auto warnings = TakeWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("p.processTransactions: the pass of chain "
                                                 "rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM ended before it wrote "
                                                 "anything, on a store failure that may pass (a failover or a dropped "
                                                 "connection); the next pass tries again: "));
  EXPECT_THAT(warnings[0], HasSubstr("injected failure at operation " + std::to_string(failAt)));
  // The next tick seals everything, once.
  p->processTransactions();
  ASSERT_EQ(store.blocks->All().size(), 1u);
  const auto check = VerifySeal(kTestKey, store.blocks->All(), store.txns->All());
  EXPECT_EQ(check.output, "ok: 1 blocks, 3 texts, 3 transactions\n");
}

INSTANTIATE_TEST_SUITE_P(Steps, TransientFailureTest,
                         ::testing::Values(TransientCase{"GetLastLvl1", 1, false}, TransientCase{"GetMany", 1, false},
                                           TransientCase{"GetMany", 2, false},
                                           TransientCase{"GetLastLvl1Head", 1, false},
                                           TransientCase{"SaveLvl1", 1, true}, TransientCase{"UpdateMany", 1, true},
                                           TransientCase{"UpdateMany", 2, true}),
                         [](const auto& info) {
                           return info.param.failingOp + std::to_string(info.param.call) +
                                  (info.param.fatal ? "Fatal" : "Retried");
                         });

TEST_F(ProcessorTest, TransientFailuresBecomeFatalOnceTheyLastTheGraceTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AddPending(1);
  store.faults->FailTransiently(true);
  store.faults->FailAt(2);  // the first GetMany
  auto p = MakeProcessor({.TransientGrace = std::chrono::seconds(0)});
  EXPECT_EXIT(p->processTransactions(), ::testing::ExitedWithCode(2),
              "p.getSignedTxns: p.chainRepo.Transaction.GetMany: error finding transactions: injected failure at "
              "operation 2\nstack trace:");
}

TEST_F(ProcessorTest, APassThatSucceedsEndsTheRunOfTransientFailures) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AddPending(1);
  store.faults->FailTransiently(true);
  auto p = MakeProcessor({.TransientGrace = 300ms});
  store.faults->FailAt(2);  // the first GetMany: the run of failures begins
  p->processTransactions();
  std::this_thread::sleep_for(400ms);
  store.faults->FailAt(0);
  p->processTransactions();  // seals; the run is over
  ASSERT_EQ(store.blocks->All().size(), 1u);
  // A new failure starts a new run, within its grace time again.
  AddPending(1, 1);
  slot = kSlot + 1;
  store.faults->FailAt(static_cast<int>(store.faults->Ops().size()) + 1);
  p->processTransactions();
  EXPECT_EQ(store.blocks->All().size(), 1u);
  // Past the grace time since that failure, the next one ends the process.
  std::this_thread::sleep_for(400ms);
  store.faults->FailAt(static_cast<int>(store.faults->Ops().size()) + 1);
  EXPECT_EXIT(p->processTransactions(), ::testing::ExitedWithCode(2), "injected failure");
}

TEST_F(ProcessorTest, ABlockStopsAtItsSizeBoundAndTheRestWaitsForTheNextPass) {
  AddPending(5);
  // Measure one text, then allow exactly two per block.
  size_t textBytes = 0;
  {
    FakeChain probe;
    probe.txns->Insert(PendingTxn(0));
    auto p = NewProcessor(TestChain(), probe.repo, wg, {.BlockClock = [] { return kSlot; }});
    ASSERT_TRUE((*p)->_processTransactions().has_value());
    textBytes = (*p)->SignedTxns().at(0).size();
  }
  const size_t bound = BlockTextCost(0, textBytes) + BlockTextCost(1, textBytes) + textBytes / 2;
  auto p = MakeProcessor({.MaxBlockTextBytes = bound});
  std::vector<size_t> sizes;
  for (int pass = 0; pass < 4; ++pass, ++slot) {
    ASSERT_TRUE(p->_processTransactions().has_value());
    sizes.push_back(p->SignedTxns().size());
  }
  EXPECT_THAT(sizes, ::testing::ElementsAre(2, 2, 1, 0));
  const auto blocks = store.blocks->All();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_THAT((*blocks[1].Transactions)[0], HasSubstr("\"txn_id\":\"txn-2\""));
  for (const auto& t : store.txns->All()) EXPECT_TRUE(t.Processed) << t.Id;
  const auto warnings = TakeWarnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "p.getSignedTxns: block of chain rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM is full at 2 transactions (" +
                std::to_string(BlockTextCost(0, textBytes) + BlockTextCost(1, textBytes)) +
                " bytes of texts); the other pending transactions are left for the next pass");
}

TEST_F(ProcessorTest, AFullBlockEndsTheCollection) {
  AddPending(5000);
  auto p = MakeProcessor({.MaxBlockTextBytes = 100 * 1024});
  ASSERT_TRUE(p->_processTransactions().has_value());
  // Pages after the one that filled the block may have been read ahead, two at most.
  EXPECT_GE(store.txns->Queries().size(), 1u);
  EXPECT_LE(store.txns->Queries().size(), 3u);
  const size_t sealed = p->SignedTxns().size();
  EXPECT_GT(sealed, 100u);
  EXPECT_LT(sealed, 2048u);
  size_t pending = 0;
  for (const auto& t : store.txns->All()) pending += t.Processed ? 0 : 1;
  EXPECT_EQ(pending, 5000 - sealed);
}

TEST_F(ProcessorTest, ATextTooLargeForAnyBlockStaysPendingWhileTheOthersAreSealed) {
  AddPending(1);
  auto big = PendingTxn(1);
  big.Header.Tag = std::string(4000, 'x');
  store.txns->Insert(big);
  AddPending(1, 2);
  auto p = MakeProcessor({.MaxBlockTextBytes = 3000});
  ASSERT_TRUE(p->_processTransactions().has_value());
  const auto txns = store.txns->All();
  EXPECT_TRUE(txns[0].Processed);
  EXPECT_FALSE(txns[1].Processed);
  EXPECT_EQ(txns[1].Proof.Full, "");
  EXPECT_TRUE(txns[2].Processed);
  const auto warnings = TakeWarnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("transaction txn-1 of chain"));
  EXPECT_THAT(warnings[0], HasSubstr("is too large for any block"));
}

// The block one pass fills up to the real bound, encoded as the MongoDB store encodes it,
// measured against the server's document limit. Its texts of about 520 bytes stop it
// within one text of the bound, so a bound that undercounted a text's framing or left the
// rest of the block too little room would put the document over the limit.
TEST_F(ProcessorTest, TheRealBoundKeepsTheBlockUnderTheDocumentLimit) {
  constexpr size_t kServerDocumentLimit = 16 * 1024 * 1024;  // MongoDB's maxBsonObjectSize
  // About 20 MiB of stripped texts: one block cannot hold them all.
  for (int i = 0; i < 40000; ++i) {
    auto txn = PendingTxn(i);
    txn.Header.Tag.resize(100, '.');
    store.txns->Insert(std::move(txn));
  }
  auto p = MakeProcessor();
  ASSERT_TRUE(p->_processTransactions().has_value());
  const auto texts = p->SignedTxns();
  ASSERT_LT(texts.size(), 40000u);
  const auto blocks = store.blocks->All();
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_TRUE(blocks[0].Transactions.has_value());
  ASSERT_EQ(blocks[0].Transactions->size(), texts.size());

  auto encoded = mongodb::EncodeLvl1Block(blocks[0]);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Message();
  const size_t documentBytes = encoded->Raw()->len;
  EXPECT_LE(documentBytes, kServerDocumentLimit);
  // Full: the limit leaves free at most the envelope's reserve and one more text (whose
  // array element adds under 16 bytes of framing to it).
  EXPECT_GT(documentBytes + kBlockEnvelopeReserve + texts.back().size() + 16, kServerDocumentLimit);
  // The texts' share as BSON counts it: the "transactions" array's elements, without the
  // array's own length prefix and closing NUL.
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, encoded->Raw(), "transactions") && BSON_ITER_HOLDS_ARRAY(&it));
  uint32_t arrayBytes = 0;
  const uint8_t* array = nullptr;
  bson_iter_array(&it, &arrayBytes, &array);
  EXPECT_LE(arrayBytes - 5, kMaxBlockTextBytes);

  size_t pending = 0;
  for (const auto& t : store.txns->All()) pending += t.Processed ? 0 : 1;
  EXPECT_EQ(pending, 40000 - texts.size());
  ++slot;
  ASSERT_TRUE(p->_processTransactions().has_value());
  EXPECT_EQ(p->SignedTxns().size(), 40000 - texts.size());
}

TEST_F(ProcessorTest, NewProcessorRefusesAKeyThatIsNotUsable) {
  auto chain = TestChain();
  chain.PrivateKey = "0OIl";
  auto p = NewProcessor(chain, store.repo, wg);
  ASSERT_FALSE(p.has_value());
  EXPECT_THAT(p.error().Message(), ::testing::StartsWith("crypto.ParsePrivateKey: "));
}

class ThrowingTransactions : public transproctest::FakeTransactionStore {
 public:
  using FakeTransactionStore::FakeTransactionStore;
  std::atomic<bool> throwNext{true};
  repos::Many<models::Transaction> GetMany(const Context& ctx, const models::GetManyTransactionOpts& opts) override {
    if (throwNext.exchange(false)) throw std::runtime_error("store exploded");
    return FakeTransactionStore::GetMany(ctx, opts);
  }
};

TEST_F(ProcessorTest, AnExceptionThroughAPassClearsTheRunningFlag) {
  auto throwing = std::make_shared<ThrowingTransactions>(store.faults);
  throwing->Insert(PendingTxn(0));
  store.repo->Transaction = throwing;
  auto p = MakeProcessor();
  EXPECT_THROW(p->processTransactions(), std::runtime_error);
  // Were the flag left set, this pass would be skipped and nothing sealed.
  p->processTransactions();
  EXPECT_EQ(store.blocks->All().size(), 1u);
}

TEST_F(ProcessorTest, AFailedPassEndsTheProcessWithStatus2AndItsErrorText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AddPending(1);
  store.faults->FailAt(2);
  auto p = MakeProcessor();
  EXPECT_EXIT(p->processTransactions(), ::testing::ExitedWithCode(2),
              "p.getSignedTxns: p.chainRepo.Transaction.GetMany: error finding transactions: injected failure at "
              "operation 2\nstack trace:");
}

TEST_F(ProcessorTest, TheLoopSealsOnEachTickAndLowersTheCounterWhenStopped) {
  wg->Add(1);
  auto p = MakeProcessor({.TickPeriod = 50ms});
  AddPending(2);
  p->Start(Context::Background());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (store.blocks->All().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(store.blocks->All().size(), 1u);
  EXPECT_EQ(wg->Count(), 1);
  p->Stop();
  wg->Wait();
  EXPECT_EQ(wg->Count(), 0);
  for (const auto& t : store.txns->All()) EXPECT_TRUE(t.Processed);
}

// A gate whose holding the test sets, and that lets a given number of writes start.
class FakeGate final : public PassGate {
 public:
  std::optional<uint64_t> WritableHolding() const override {
    std::lock_guard lock(mu_);
    if (writesLeft_ == 0) return std::nullopt;
    const auto now = holding_;
    // Another node takes the lease and this one takes it again while the pass collects.
    if (movesTo_) holding_ = std::exchange(movesTo_, std::nullopt);
    return now;
  }
  bool MayWrite(uint64_t holding) const override {
    std::lock_guard lock(mu_);
    if (holding_ != holding || writesLeft_ == 0) return false;
    --writesLeft_;
    return true;
  }
  void Hold(std::optional<uint64_t> holding, int writes = 1000) {
    std::lock_guard lock(mu_);
    holding_ = holding;
    writesLeft_ = writes;
  }
  // The next pass begins in `first`; the gate is in `next` by the time the pass writes.
  void HoldThenMoveTo(uint64_t first, uint64_t next) {
    std::lock_guard lock(mu_);
    holding_ = first;
    movesTo_ = next;
    writesLeft_ = 1000;
  }

 private:
  mutable std::mutex mu_;
  mutable std::optional<uint64_t> holding_;
  mutable std::optional<uint64_t> movesTo_;
  mutable int writesLeft_ = 0;
};

// The processor behind a gate (a chain's sealing lease, where several nodes share a chain).
class PassGateTest : public ProcessorTest {
 protected:
  std::unique_ptr<Processor> MakeGated() {
    ProcessorOptions options;
    options.BlockClock = [this] { return slot.load(); };
    options.Gate = gate;
    return MakeProcessor(std::move(options));
  }
  size_t pendingCount() const {
    size_t n = 0;
    for (const auto& t : store.txns->All()) n += t.Processed ? 0 : 1;
    return n;
  }

  std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
};

TEST_F(PassGateTest, WithoutAHoldingAPassAsksTheStoreNothing) {
  AddPending(3);
  auto p = MakeGated();
  gate->Hold(std::nullopt);
  p->processTransactions();
  EXPECT_THAT(store.faults->Ops(), ::testing::IsEmpty());
  EXPECT_TRUE(store.blocks->All().empty());
  EXPECT_THAT(TakeWarnings(), ::testing::IsEmpty());
  // Nor does it report the pass before it again: a standby's passes are not passes.
  gate->Hold(1);
  p->processTransactions();
  ASSERT_EQ(store.blocks->All().size(), 1u);
  static_cast<void>(vantrel::testing::Logs().Take());
  gate->Hold(std::nullopt);
  p->processTransactions();
  EXPECT_THAT(vantrel::testing::Logs().Take(), ::testing::IsEmpty());
}

TEST_F(PassGateTest, APassWhoseHoldingEndedWhileItCollectedWritesNoBlock) {
  AddPending(3);
  auto p = MakeGated();
  gate->HoldThenMoveTo(7, 8);
  p->processTransactions();
  EXPECT_TRUE(store.blocks->All().empty());
  EXPECT_EQ(pendingCount(), 3u);
  EXPECT_THAT(TakeWarnings(),
              ::testing::ElementsAre(::testing::MatchesRegex(
                  "p.processTransactions: the pass of chain .* stopped before the block insert: this "
                  "node's sealing lease ends too soon for it; the next pass, here or on the lease's next "
                  "holder, completes what this pass wrote")));
  // The next pass, within holding 8, seals them.
  p->processTransactions();
  ASSERT_EQ(store.blocks->All().size(), 1u);
  EXPECT_EQ(pendingCount(), 0u);
  EXPECT_THAT(vantrel::testing::Logs().Take(),
              ::testing::Contains(::testing::MatchesRegex(
                  "DEBUG p.createBlock: block 53552356 of chain .* stored by this node under its sealing lease")));
}

// A block of two full slices and a few more: the gate is asked before each slice of each
// update, and once it closes no later slice is sent.
TEST_F(PassGateTest, UpdatesGoInSlicesEachStartedOnlyWhileTheGateAllows) {
  const int count = 2 * static_cast<int>(kGatedUpdateSlice) + 5;
  AddPending(count);
  auto p = MakeGated();
  gate->Hold(3, /*writes=*/3);  // the block insert and two slices of the block id update
  p->processTransactions();
  ASSERT_EQ(store.blocks->All().size(), 1u);
  EXPECT_EQ(store.blocks->All()[0].Transactions->size(), static_cast<size_t>(count));
  std::map<int, size_t> sizes;
  for (const auto& op : store.faults->Ops()) {
    if (op.name == "UpdateMany") ++sizes[op.call];
  }
  EXPECT_THAT(sizes, ::testing::ElementsAre(std::pair{1, kGatedUpdateSlice}, std::pair{2, kGatedUpdateSlice}));
  const auto txns = store.txns->All();
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(txns[i].Header.BlockId, i < 2 * static_cast<int>(kGatedUpdateSlice) ? std::to_string(kSlot) : "")
        << "transaction " << i;
    EXPECT_FALSE(txns[i].Processed) << "transaction " << i;
  }
  EXPECT_THAT(TakeWarnings(), ::testing::ElementsAre(HasSubstr("stopped before the block id update")));
}

// The node checked its lease, but its block insert landed only after another node had
// taken the lease and stored a block after the same last block. The store refuses the
// second block after that block: the late pass stores nothing, and the next pass links to
// the other node's block.
//
// The same when the late block lands before this pass reads the last block's head: this
// pass would link to it while holding its transactions. It stores nothing, and the next
// pass completes the late block's transactions in it before sealing the rest.
TEST_F(PassGateTest, ALateBlockOfAnEarlierHolderIsNeverSealedAgain) {
  for (const bool beforeHead : {false, true}) {
    SCOPED_TRACE(beforeHead ? "lands before the head is read" : "lands during the insert");
    store = FakeChain();
    slot = kSlot;
    AddPending(3);
    auto p = MakeGated();
    gate->Hold(1);
    // An earlier holder's block of the first two pending transactions, sealed as this
    // node would have sealed them.
    auto earlier = FakeChain();
    earlier.txns->Insert(store.txns->All()[0]);
    earlier.txns->Insert(store.txns->All()[1]);
    ProcessorOptions earlierOptions;
    earlierOptions.BlockClock = [] { return kSlot - 1; };
    auto earlierProcessor = MakeProcessorOn(earlier, std::move(earlierOptions));
    earlierProcessor->processTransactions();
    ASSERT_EQ(earlier.blocks->All().size(), 1u);
    const models::Lvl1Block late = earlier.blocks->All()[0];
    auto land = [late](std::vector<models::Lvl1Block>& blocks) { blocks.push_back(late); };
    if (beforeHead) {
      store.blocks->LandBeforeNextHead(land);
    } else {
      store.blocks->LandBeforeNextSave(land);
    }
    p->processTransactions();
    ASSERT_EQ(store.blocks->All().size(), 1u);
    EXPECT_EQ(pendingCount(), 3u);
    EXPECT_THAT(TakeWarnings(), ::testing::Contains(HasSubstr("another node's block insert landed after this node "
                                                              "reconciled with the chain")));

    slot = kSlot + 1;
    p->processTransactions();
    const auto blocks = store.blocks->All();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].Header.PrevId, late.Header.BlockId);
    ASSERT_EQ(blocks[1].Transactions->size(), 1u);
    EXPECT_THAT((*blocks[1].Transactions)[0], HasSubstr("\"txn_id\":\"txn-2\""));
    const auto txns = store.txns->All();
    for (size_t i = 0; i < txns.size(); ++i) {
      EXPECT_TRUE(txns[i].Processed) << "transaction " << i;
      EXPECT_EQ(txns[i].Header.BlockId, i < 2 ? late.Header.BlockId : std::to_string(kSlot + 1)) << i;
    }
    static_cast<void>(TakeWarnings());
  }
}

// A pass stopped by its gate after its block insert: the next pass, in a new holding or
// in the same one opened again, first completes the block's transactions in that block.
TEST_F(PassGateTest, APassStoppedAfterItsBlockIsCompletedInThatBlockByTheNextPass) {
  for (const uint64_t next : {uint64_t{1}, uint64_t{2}}) {
    SCOPED_TRACE("next holding " + std::to_string(next));
    store = FakeChain();
    slot = kSlot;
    AddPending(3);
    auto p = MakeGated();
    gate->Hold(1, /*writes=*/1);  // the block insert only
    p->processTransactions();
    ASSERT_EQ(store.blocks->All().size(), 1u);
    EXPECT_EQ(pendingCount(), 3u);
    EXPECT_THAT(TakeWarnings(), ::testing::ElementsAre(HasSubstr("stopped before the block id update")));

    gate->Hold(next);
    slot = kSlot + 1;
    AddPending(2, 3);
    p->processTransactions();
    const auto blocks = store.blocks->All();
    ASSERT_EQ(blocks.size(), 2u);
    ASSERT_EQ(blocks[1].Transactions->size(), 2u);
    EXPECT_THAT((*blocks[1].Transactions)[0], HasSubstr("\"txn_id\":\"txn-3\""));
    const auto txns = store.txns->All();
    for (size_t i = 0; i < txns.size(); ++i) {
      EXPECT_TRUE(txns[i].Processed) << "transaction " << i;
      EXPECT_EQ(txns[i].Header.BlockId, std::to_string(i < 3 ? kSlot : kSlot + 1)) << "transaction " << i;
    }
    EXPECT_THAT(TakeWarnings(),
                ::testing::ElementsAre(HasSubstr("p.reconcileWithLastBlock: 3 transactions of block 53552356")));
  }
}

// This node sealed in holding 1; another node then held the lease and was cut off after
// its block insert. Taking the lease again (holding 2), this node completes that block
// before it seals anything.
TEST_F(PassGateTest, ANewHoldingCompletesTheBlockAnotherNodeLeftBehind) {
  AddPending(2);
  auto p = MakeGated();
  gate->Hold(1);
  p->processTransactions();
  ASSERT_EQ(store.blocks->All().size(), 1u);

  AddPending(3, 2);
  auto otherGate = std::make_shared<FakeGate>();
  otherGate->Hold(9, /*writes=*/1);
  ProcessorOptions otherOptions;
  otherOptions.BlockClock = [] { return kSlot + 1; };
  otherOptions.Gate = otherGate;
  auto other = MakeProcessor(std::move(otherOptions));
  other->processTransactions();
  ASSERT_EQ(store.blocks->All().size(), 2u);
  EXPECT_EQ(pendingCount(), 3u);
  static_cast<void>(TakeWarnings());

  gate->Hold(2);
  slot = kSlot + 2;
  p->processTransactions();
  EXPECT_EQ(store.blocks->All().size(), 2u) << "nothing new was pending: no third block";
  EXPECT_EQ(pendingCount(), 0u);
  for (const auto& txn : store.txns->All()) {
    EXPECT_EQ(txn.Header.BlockId, std::to_string(txn.Header.TxnId < "txn-2" ? kSlot : kSlot + 1)) << txn.Header.TxnId;
  }
  EXPECT_THAT(TakeWarnings(),
              ::testing::ElementsAre(HasSubstr("p.reconcileWithLastBlock: 3 transactions of block 53552357")));
}

}  // namespace
}  // namespace vantrel::transproc

namespace vantrel::transproc {
namespace {

using metricstest::SampleOf;

TEST_F(ProcessorTest, CountsEachPassByOutcomeAndLogsEachStoredBlock) {
  metrics::Registry reg;
  SealMetrics seal(reg);
  const std::string chain = TestChain().PublicId;
  const auto passes = [&](const std::string& outcome) {
    return SampleOf(reg, "vantrel_seal_passes_total", {{"chain", chain}, {"outcome", outcome}}).value_or(-1);
  };
  const auto of = [&](const std::string& name) { return SampleOf(reg, name, {{"chain", chain}}).value_or(-1); };
  auto p = MakeProcessor({.Metrics = &seal});
  vantrel::testing::Logs().Take();

  p->processTransactions();  // nothing pending
  AddPending(3);
  p->processTransactions();  // one block of three
  AddPending(1, 3);
  p->processTransactions();  // the chain holds this slot's block already
  EXPECT_EQ(passes("empty"), 1);
  EXPECT_EQ(passes("sealed"), 1);
  EXPECT_EQ(passes("skipped_slot"), 1);
  EXPECT_EQ(of("vantrel_blocks_sealed_total"), 1);
  EXPECT_EQ(of("vantrel_transactions_sealed_total"), 3);
  EXPECT_EQ(of("vantrel_last_block_id"), static_cast<double>(kSlot));
  EXPECT_EQ(of("vantrel_last_pass_transactions"), 0);
  EXPECT_EQ(of("vantrel_seal_pass_duration_seconds_count"), 3);

  std::vector<std::string> infos;
  for (const std::string& line : vantrel::testing::Logs().Take()) {
    if (line.starts_with("INFO ")) infos.push_back(line.substr(5));
  }
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_THAT(infos[0], ::testing::MatchesRegex("p\\.processTransactions: chain " + chain + " sealed block " +
                                                std::to_string(kSlot) + " with 3 transactions in [0-9]+\\.[0-9] ms"));

  // A transient store failure ends the next pass before it writes; the pass after it seals.
  slot = kSlot + 1;
  store.faults->FailTransiently(true);
  store.faults->FailAt(static_cast<int>(store.faults->Ops().size()) + 1);
  p->processTransactions();
  EXPECT_EQ(passes("transient_failure"), 1);
  EXPECT_EQ(of("vantrel_blocks_sealed_total"), 1);
  store.faults->FailAt(0);
  p->processTransactions();
  EXPECT_EQ(passes("sealed"), 2);
  EXPECT_EQ(of("vantrel_transactions_sealed_total"), 4);
  EXPECT_EQ(of("vantrel_last_block_id"), static_cast<double>(kSlot + 1));
  EXPECT_EQ(of("vantrel_last_pass_transactions"), 1);
}

}  // namespace
}  // namespace vantrel::transproc
