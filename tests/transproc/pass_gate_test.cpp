#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "pkg/services/transproc/pass_gate.hpp"
#include "pkg/services/transproc/processor.hpp"
#include "pkg/utils/time/time.hpp"
#include "tests/support/log_recorder.hpp"
#include "tests/transproc/fake_stores.hpp"

namespace vantrel::transproc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using transproctest::FakeChain;

constexpr const char* kTestKey = "4wBqpZM9xaSheZzJSMawUKKwhdpChKbZ5eu5ky4Vigw";
constexpr uint64_t kSlot = 53552356;
const models::Time kFixedNow = models::Time(std::chrono::nanoseconds(1700000000250000000LL));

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
  txn.Header.Timestamp = std::to_string(1700000000 + i);
  txn.Payload = "{\"n\":" + std::to_string(i) + "}";
  txn.Version = "2";
  return txn;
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

class PassGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static_cast<void>(testing::Logs().Take());
    time::SetCurrentTime([] { return kFixedNow; });
  }
  void TearDown() override { time::SetCurrentTime({}); }

  void AddPending(int count, int first = 0) {
    for (int i = first; i < first + count; ++i) store.txns->Insert(PendingTxn(i));
  }
  std::unique_ptr<Processor> MakeProcessor() {
    ProcessorOptions options;
    options.BlockClock = [this] { return slot; };
    options.Gate = gate;
    auto p = NewProcessor(TestChain(), store.repo, std::make_shared<WaitGroup>(), std::move(options));
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& op : store.faults->Ops()) {
      if (out.empty() || out.back() != op.name) out.push_back(op.name);
    }
    return out;
  }
  size_t pendingCount() const {
    size_t n = 0;
    for (const auto& t : store.txns->All()) n += t.Processed ? 0 : 1;
    return n;
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (auto& line : testing::Logs().Take()) {
      if (line.starts_with("WARN ")) out.push_back(line.substr(5));
    }
    return out;
  }

  FakeChain store;
  std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
  uint64_t slot = kSlot;
};

TEST_F(PassGateTest, WithoutAHoldingAPassAsksTheStoreNothing) {
  AddPending(3);
  auto p = MakeProcessor();
  gate->Hold(std::nullopt);
  p->processTransactions();
  EXPECT_THAT(store.faults->Ops(), ::testing::IsEmpty());
  EXPECT_TRUE(store.blocks->All().empty());
  EXPECT_THAT(warnings(), ::testing::IsEmpty());
}

TEST_F(PassGateTest, APassWhoseHoldingEndedWhileItCollectedWritesNoBlock) {
  AddPending(3);
  auto p = MakeProcessor();
  gate->HoldThenMoveTo(7, 8);
  p->processTransactions();
  EXPECT_TRUE(store.blocks->All().empty());
  EXPECT_EQ(pendingCount(), 3u);
  EXPECT_THAT(warnings(), ElementsAre(::testing::MatchesRegex(
                              "p.processTransactions: the pass of chain .* stopped before the block insert: this "
                              "node's sealing lease ends too soon for it; the next pass, here or on the lease's next "
                              "holder, completes what this pass wrote")));
  // The next pass, within holding 8, seals them.
  p->processTransactions();
  ASSERT_EQ(store.blocks->All().size(), 1u);
  EXPECT_EQ(pendingCount(), 0u);
  EXPECT_THAT(testing::Logs().Take(),
              ::testing::Contains(::testing::MatchesRegex(
                  "DEBUG p.createBlock: block 53552356 of chain .* stored by this node under its sealing lease")));
}

// A block of two full slices and a few more: the gate is asked before each slice of each
// update, and once it closes no later slice is sent.
TEST_F(PassGateTest, UpdatesGoInSlicesEachStartedOnlyWhileTheGateAllows) {
  const int count = 2 * static_cast<int>(kGatedUpdateSlice) + 5;
  AddPending(count);
  auto p = MakeProcessor();
  gate->Hold(3, /*writes=*/3);  // the block insert and two slices of the block id update
  p->processTransactions();
  ASSERT_EQ(store.blocks->All().size(), 1u);
  EXPECT_EQ(store.blocks->All()[0].Transactions->size(), static_cast<size_t>(count));
  std::map<int, size_t> sizes;
  for (const auto& op : store.faults->Ops()) {
    if (op.name == "UpdateMany") ++sizes[op.call];
  }
  EXPECT_THAT(sizes, ElementsAre(std::pair{1, kGatedUpdateSlice}, std::pair{2, kGatedUpdateSlice}));
  const auto txns = store.txns->All();
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(txns[i].Header.BlockId, i < 2 * static_cast<int>(kGatedUpdateSlice) ? std::to_string(kSlot) : "")
        << "transaction " << i;
    EXPECT_FALSE(txns[i].Processed) << "transaction " << i;
  }
  EXPECT_THAT(warnings(), ElementsAre(HasSubstr("stopped before the block id update")));
}

// A pass stopped by its gate after its block insert: the next pass, in a new holding or
// in the same one opened again, first completes the block's transactions in that block.
TEST_F(PassGateTest, APassStoppedAfterItsBlockIsCompletedInThatBlockByTheNextPass) {
  for (const uint64_t next : {uint64_t{1}, uint64_t{2}}) {
    SCOPED_TRACE("next holding " + std::to_string(next));
    store = FakeChain();
    slot = kSlot;
    AddPending(3);
    auto p = MakeProcessor();
    gate->Hold(1, /*writes=*/1);  // the block insert only
    p->processTransactions();
    ASSERT_EQ(store.blocks->All().size(), 1u);
    EXPECT_EQ(pendingCount(), 3u);
    EXPECT_THAT(warnings(), ElementsAre(HasSubstr("stopped before the block id update")));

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
    EXPECT_THAT(warnings(), ElementsAre(HasSubstr("p.reconcileWithLastBlock: 3 transactions of block 53552356")));
  }
}

// This node sealed in holding 1; another node then held the lease and was cut off after
// its block insert. Taking the lease again (holding 2), this node completes that block
// before it seals anything.
TEST_F(PassGateTest, ANewHoldingCompletesTheBlockAnotherNodeLeftBehind) {
  AddPending(2);
  auto p = MakeProcessor();
  gate->Hold(1);
  p->processTransactions();
  ASSERT_EQ(store.blocks->All().size(), 1u);

  AddPending(3, 2);
  auto otherGate = std::make_shared<FakeGate>();
  otherGate->Hold(9, /*writes=*/1);
  ProcessorOptions otherOptions;
  otherOptions.BlockClock = [] { return kSlot + 1; };
  otherOptions.Gate = otherGate;
  auto other = NewProcessor(TestChain(), store.repo, std::make_shared<WaitGroup>(), std::move(otherOptions));
  ASSERT_TRUE(other.has_value());
  (*other)->processTransactions();
  ASSERT_EQ(store.blocks->All().size(), 2u);
  EXPECT_EQ(pendingCount(), 3u);
  static_cast<void>(warnings());

  gate->Hold(2);
  slot = kSlot + 2;
  p->processTransactions();
  EXPECT_EQ(store.blocks->All().size(), 2u) << "nothing new was pending: no third block";
  EXPECT_EQ(pendingCount(), 0u);
  for (const auto& txn : store.txns->All()) {
    EXPECT_EQ(txn.Header.BlockId, std::to_string(txn.Header.TxnId < "txn-2" ? kSlot : kSlot + 1)) << txn.Header.TxnId;
  }
  EXPECT_THAT(warnings(), ElementsAre(HasSubstr("p.reconcileWithLastBlock: 3 transactions of block 53552357")));
}

}  // namespace
}  // namespace vantrel::transproc
