#include "pkg/services/sealing/lease.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <thread>

#include "pkg/services/sealing/lease_keeper.hpp"
#include "pkg/services/sealing/node_id.hpp"
#include "tests/sealing/fake_lease_store.hpp"
#include "tests/support/log_recorder.hpp"

namespace vantrel::sealingtest {
namespace {

using sealing::Duration;
using sealing::Lease;
using sealing::LeaseChange;
using sealing::LeaseKeeper;
using sealing::LeaseStep;
using sealing::LeaseWrite;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kChain = "chainA";

// A node: its clocks, its lease and the keeper that runs its rounds on the test's thread.
struct Node {
  Node(const TrueTime& time, FakeLeaseStore& store, std::string id, Duration wallOffset,
       sealing::LeaseTimes times = sealing::LeaseTimesFor(15s, 5s))
      : clocks(time, wallOffset),
        lease(std::make_shared<Lease>(kChain, std::move(id), times, clocks)),
        keeper(std::shared_ptr<repos::SealingLeaseRepository>(&store, [](auto*) {}), lease) {}
  void Round() { keeper.RunOnce(Context::Background()); }
  [[nodiscard]] bool Writable() const { return lease->WritableHolding().has_value(); }
  // Rounds due by now, as the keeper's thread would run them.
  void RunDueRounds() {
    while (lease->NextLook() <= clocks.Monotonic()) Round();
  }

  FakeClocks clocks;
  std::shared_ptr<Lease> lease;
  LeaseKeeper keeper;
};

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override { static_cast<void>(testing::Logs().Take()); }
  // The log lines since the last call, their level and the start of their text.
  std::vector<std::string> logs() { return testing::Logs().Take(); }
  // Lets `d` pass, running each node's rounds when they are due.
  void pass(Duration d, std::initializer_list<Node*> running) {
    for (Duration step = 10ms; d > Duration::zero(); d -= step) {
      time.Advance(std::min(step, d));
      for (Node* n : running) n->RunDueRounds();
    }
  }

  TrueTime time;
  FakeLeaseStore store;
};

TEST(LeaseTimesTest, RenewedEveryTickAtLeastThriceWithAFifthAsWriteMargin) {
  const auto standard = sealing::LeaseTimesFor(15s, 5s);
  EXPECT_EQ(standard.Length, 15s);
  EXPECT_EQ(standard.RenewEvery, 5s);
  EXPECT_EQ(standard.WriteMargin, 3s);
  EXPECT_EQ(standard.MaxClockDifference, 2s);
  const auto shortLease = sealing::LeaseTimesFor(6s, 5s);
  EXPECT_EQ(shortLease.RenewEvery, 2s);
  EXPECT_EQ(shortLease.WriteMargin, 1200ms);
}

TEST_F(LeaseTest, FirstNodeCreatesTermOneAndLogsTheTaking) {
  Node a(time, store, "A", 0s);
  EXPECT_FALSE(a.Writable());
  a.Round();
  auto stored = store.Stored(kChain);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Holder, "A");
  EXPECT_EQ(stored->Term, 1);
  EXPECT_EQ(stored->ExpiresAt, a.clocks.Wall() + 15s);
  EXPECT_TRUE(a.Writable());
  EXPECT_THAT(logs(), ElementsAre("INFO sealing lease of chain chainA taken by node A: term 1, 15 s long"));
}

TEST_F(LeaseTest, WritesStopAtTheMarginBeforeTheLeaseEnds) {
  Node a(time, store, "A", 0s);
  a.Round();
  const uint64_t holding = *a.lease->WritableHolding();
  // No renewal happens (the keeper does not run): the lease taken at 0 s ends at 15 s.
  struct Case {
    Duration at;
    bool mayWrite;
  };
  for (const Case c : {Case{0s, true}, Case{11999ms, true}, Case{12s, true}, Case{12001ms, false}, Case{15s, false},
                       Case{60s, false}}) {
    time.Advance(c.at - time.Now());
    EXPECT_EQ(a.lease->MayWrite(holding), c.mayWrite) << c.at.count() << " ms after the taking";
    EXPECT_EQ(a.Writable(), c.mayWrite) << c.at.count() << " ms after the taking";
  }
  EXPECT_EQ(a.lease->Left(), 0s);
}

TEST_F(LeaseTest, RenewalCountsFromTheMomentItWasSentAndKeepsTheHolding) {
  Node a(time, store, "A", 0s);
  a.Round();
  const uint64_t holding = *a.lease->WritableHolding();
  time.Advance(5s);
  // The renewal takes 2 s to be acknowledged: the lease runs 15 s from its sending.
  store.BeforeWrite = [&] {
    time.Advance(2s);
    return true;
  };
  a.Round();
  EXPECT_EQ(store.Stored(kChain)->Term, 1);
  EXPECT_TRUE(a.lease->MayWrite(holding));
  time.Advance(10s);  // 12 s after the renewal was sent
  EXPECT_TRUE(a.lease->MayWrite(holding));
  time.Advance(1ms);
  EXPECT_FALSE(a.lease->MayWrite(holding));
  EXPECT_THAT(logs(), ElementsAre(HasSubstr("taken by node A")));  // the renewal logs nothing
}

TEST_F(LeaseTest, FailedRenewalsKeepTheLeaseUntilItsOwnEndThenLoseIt) {
  Node a(time, store, "A", 0s);
  a.Round();
  static_cast<void>(logs());
  store.BeforeWrite = [] { return false; };
  pass(12s, {&a});
  EXPECT_TRUE(a.Writable());
  const auto kept = logs();
  ASSERT_FALSE(kept.empty());
  EXPECT_THAT(kept.front(), HasSubstr("WARN sealing lease of chain chainA kept by node A after a failure, 10.0 s left "
                                      "unless a renewal succeeds: write failed"));
  pass(1ms, {&a});
  EXPECT_FALSE(a.Writable());
  pass(4s, {&a});
  const auto lost = logs();
  EXPECT_THAT(lost, ::testing::Contains(
                        "WARN sealing lease of chain chainA lost by node A (term 1): write failed; this node seals the "
                        "chain no more until it takes the lease again"));
}

TEST_F(LeaseTest, StandbyTakesOverOnlyOnceTheLeaseEndedPlusTheClockDifference) {
  Node a(time, store, "A", 0s);
  Node b(time, store, "B", 0s);
  a.Round();
  b.Round();
  EXPECT_FALSE(b.Writable());
  EXPECT_EQ(store.Stored(kChain)->Holder, "A");
  const auto expiry = store.Stored(kChain)->ExpiresAt;
  // A dies; B keeps looking.
  pass(17s - 10ms, {&b});
  EXPECT_EQ(store.Stored(kChain)->Holder, "A") << "taken before the lease ended plus the clock difference";
  EXPECT_FALSE(b.Writable());
  pass(100ms, {&b});
  auto stored = store.Stored(kChain);
  EXPECT_EQ(stored->Holder, "B");
  EXPECT_EQ(stored->Term, 2);
  EXPECT_GT(b.clocks.Wall(), expiry + 2s);
  EXPECT_LT(b.clocks.Wall(), expiry + 2s + 100ms) << "a standby looks when the lease becomes takeable";
  EXPECT_TRUE(b.Writable());
  EXPECT_FALSE(a.Writable());
  EXPECT_THAT(logs(), ElementsAre(HasSubstr("taken by node A: term 1"), HasSubstr("taken by node B: term 2")));
}

TEST_F(LeaseTest, KeeperCallsBackOnEachTakingOnly) {
  FakeClocks clocks(time, 0s);
  auto lease = std::make_shared<Lease>(kChain, "A", sealing::LeaseTimesFor(15s, 5s), clocks);
  int takings = 0;
  LeaseKeeper keeper(std::shared_ptr<repos::SealingLeaseRepository>(&store, [](auto*) {}), lease, [&] { ++takings; });
  keeper.RunOnce(Context::Background());
  EXPECT_EQ(takings, 1);
  time.Advance(5s);
  keeper.RunOnce(Context::Background());  // a renewal
  EXPECT_EQ(takings, 1);
  time.Advance(30s);  // lapsed: renewed, but as a new holding
  keeper.RunOnce(Context::Background());
  EXPECT_EQ(takings, 2);
}

TEST_F(LeaseTest, TakeOverIsConditionalOnTheTermAndTheEndedExpiry) {
  Node b(time, store, "B", 0s);
  repos::SealingLease other{kChain, "A", 7, b.clocks.Wall() - 3s};
  auto [plan, change] = b.lease->Plan(other);
  EXPECT_EQ(change, LeaseChange::None);
  ASSERT_EQ(plan.Step, LeaseStep::TakeOver);
  EXPECT_EQ(plan.Next.Holder, "B");
  EXPECT_EQ(plan.Next.Term, 8);
  EXPECT_EQ(plan.Next.ExpiresAt, b.clocks.Wall() + 15s);
  EXPECT_EQ(plan.Condition.Term, 7);
  EXPECT_FALSE(plan.Condition.Holder);
  ASSERT_TRUE(plan.Condition.ExpiredBefore);
  EXPECT_EQ(*plan.Condition.ExpiredBefore, b.clocks.Wall() - 2s);

  other.ExpiresAt = b.clocks.Wall() - 1s;  // ended, but within the clock difference
  EXPECT_EQ(b.lease->Plan(other).first.Step, LeaseStep::Wait);
}

TEST_F(LeaseTest, PausedHolderSeesItLostTheLeaseBeforeItsKeeperRuns) {
  Node a(time, store, "A", 0s);
  Node b(time, store, "B", 1s);
  a.Round();
  const uint64_t holding = *a.lease->WritableHolding();
  // A is stopped (SIGSTOP) for 30 s: its keeper does not run; B takes over meanwhile.
  pass(30s, {&b});
  EXPECT_EQ(store.Stored(kChain)->Holder, "B");
  // A wakes: the first thing its pass asks already says no, before any store read.
  EXPECT_FALSE(a.lease->MayWrite(holding));
  EXPECT_FALSE(a.Writable());
  static_cast<void>(logs());
  a.Round();
  EXPECT_THAT(logs(), ElementsAre("WARN sealing lease of chain chainA lost by node A (term 1): node B holds it (term "
                                  "2); this node seals the chain no more until it takes the lease again"));
  pass(10s, {&a, &b});
  EXPECT_EQ(store.Stored(kChain)->Holder, "B");
  EXPECT_FALSE(a.Writable());
  EXPECT_THAT(logs(), IsEmpty()) << "a standby logs nothing while it waits";
}

TEST_F(LeaseTest, RenewalAfterTheLeaseLapsedIsANewHolding) {
  Node a(time, store, "A", 0s);
  a.Round();
  const uint64_t first = *a.lease->WritableHolding();
  time.Advance(20s);  // paused, and nobody else took the lease
  a.Round();
  EXPECT_EQ(store.Stored(kChain)->Holder, "A");
  ASSERT_TRUE(a.Writable());
  const uint64_t second = *a.lease->WritableHolding();
  EXPECT_NE(first, second);
  EXPECT_FALSE(a.lease->MayWrite(first)) << "a pass begun in the first holding must not write in the second";
  EXPECT_TRUE(a.lease->MayWrite(second));
  EXPECT_THAT(logs(), ElementsAre(HasSubstr("term 1"), HasSubstr("taken by node A: term 1")));
}

TEST_F(LeaseTest, RenewalThatFindsTheLeaseChangedLosesIt) {
  Node a(time, store, "A", 0s);
  a.Round();
  auto [plan, change] = a.lease->Plan(store.Stored(kChain));
  ASSERT_EQ(plan.Step, LeaseStep::Renew);
  EXPECT_EQ(plan.Condition.Term, 1);
  EXPECT_EQ(plan.Condition.Holder, "A");
  EXPECT_EQ(a.lease->Settle(plan, LeaseWrite::NotApplied), LeaseChange::Lost);
  EXPECT_FALSE(a.Writable());
}

TEST_F(LeaseTest, TakingWhoseReplyWasLostIsHeldOnlyOnceAReadShowsIt) {
  Node a(time, store, "A", 0s);
  store.AfterWrite = [] { return false; };
  a.Round();
  EXPECT_EQ(store.Stored(kChain)->Holder, "A");
  EXPECT_FALSE(a.Writable()) << "an unacknowledged write is not a lease";
  store.AfterWrite = [] { return true; };
  pass(1s, {&a});
  EXPECT_TRUE(a.Writable());
  EXPECT_EQ(store.Stored(kChain)->Term, 1);
}

TEST_F(LeaseTest, HolderWhoseWallClockJumpsStillStopsByItsMonotonicClock) {
  Node a(time, store, "A", 0s);
  a.Round();
  a.clocks.StepWall(1h);
  store.BeforeWrite = [] { return false; };
  pass(12s + 1ms, {&a});
  EXPECT_FALSE(a.Writable());
}

TEST_F(LeaseTest, RemovedLeaseIsLostAndTakenAgainFromTermOne) {
  Node a(time, store, "A", 0s);
  a.Round();
  store.Remove(kChain);
  static_cast<void>(logs());
  pass(5s, {&a});
  EXPECT_THAT(logs(), ElementsAre(HasSubstr("lost by node A (term 1): its document was removed"),
                                  HasSubstr("taken by node A: term 1")));
  EXPECT_TRUE(a.Writable());
}

// Three nodes whose wall clocks differ by up to the tolerated 2 s, run for an hour of
// simulated time with random pauses, failed and slow store calls, and lost replies. At no
// moment may two of them be able to write, and whenever the lease changes hands every
// other node's last writable moment lies at least the write margin back, so that a write
// it started then has landed before the new holder writes.
TEST_F(LeaseTest, NeverTwoWritersUnderPausesFailuresAndClockDifferences) {
  const sealing::LeaseTimes times = sealing::LeaseTimesFor(15s, 5s);
  std::vector<std::unique_ptr<Node>> nodes;
  const Duration offsets[] = {-1s, 0s, 1s};
  for (int i = 0; i < 3; ++i)
    nodes.push_back(std::make_unique<Node>(time, store, std::string(1, 'A' + i), offsets[i], times));
  std::mt19937 random(20261230);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
  auto someSeconds = [&] { return Duration(std::uniform_int_distribution<int>(1000, 40000)(random)); };
  // A node is paused (stopped, its keeper and passes do not run) or cut off from the store
  // (running, but every store call it makes fails) until these moments.
  std::vector<Duration> pausedUntil(nodes.size(), 0s);
  std::vector<Duration> cutOffUntil(nodes.size(), 0s);
  size_t calling = 0;
  auto reachable = [&] { return time.Now() >= cutOffUntil[calling]; };
  store.BeforeRead = [&] { return reachable() && !chance(0.05); };
  store.BeforeWrite = [&] {
    time.Advance(Duration(std::uniform_int_distribution<int>(0, 800)(random)));
    return reachable() && !chance(0.1);
  };
  store.AfterWrite = [&] { return !chance(0.05); };

  std::vector<std::optional<Duration>> lastWritable(nodes.size());
  std::string holder;
  int handovers = 0;
  Duration writableTime{0};
  const Duration step = 50ms;
  while (time.Now() < 12h) {
    time.Advance(step);
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (time.Now() < pausedUntil[i]) continue;
      if (chance(0.001)) {
        pausedUntil[i] = time.Now() + someSeconds();
        continue;
      }
      if (chance(0.001)) cutOffUntil[i] = time.Now() + someSeconds();
      calling = i;
      nodes[i]->RunDueRounds();
      auto stored = store.Stored(kChain);
      if (stored && stored->Holder != holder) {
        holder = stored->Holder;
        ++handovers;
        for (size_t j = 0; j < nodes.size(); ++j) {
          if (nodes[j]->lease->NodeId() == holder || !lastWritable[j]) continue;
          EXPECT_LE(*lastWritable[j] + times.WriteMargin, time.Now())
              << "node " << j << " could write too late before " << holder << " took over at " << time.Now().count();
        }
      }
      int writers = 0;
      for (size_t j = 0; j < nodes.size(); ++j) {
        if (!nodes[j]->Writable()) continue;
        ++writers;
        if (time.Now() >= pausedUntil[j]) lastWritable[j] = time.Now();
      }
      ASSERT_LE(writers, 1) << "two writers at " << time.Now().count() << " ms";
      if (writers == 1) writableTime += step / 3;
    }
  }
  EXPECT_GE(handovers, 500) << "the run did not exercise takeovers";
  EXPECT_GT(writableTime, 4h) << "the lease was held too little of the time";
}

// The keeper's own thread, on the machine's clocks: it takes the lease at once, renews it
// while it runs, and its destruction ends the thread without waiting for the next round.
TEST(LeaseKeeperThreadTest, TakesAtStartRenewsAndStopsWhenDestroyed) {
  FakeLeaseStore store;
  std::mutex mu;
  int writes = 0;
  store.AfterWrite = [&] {
    std::lock_guard lock(mu);
    ++writes;
    return true;
  };
  auto lease = std::make_shared<Lease>(kChain, "A", sealing::LeaseTimesFor(5s, 5s));  // renewed every 1.67 s
  auto keeper =
      std::make_unique<LeaseKeeper>(std::shared_ptr<repos::SealingLeaseRepository>(&store, [](auto*) {}), lease);
  keeper->Start(Context::Background());
  const auto start = std::chrono::steady_clock::now();
  auto writesNow = [&] {
    std::lock_guard lock(mu);
    return writes;
  };
  while (writesNow() < 3 && std::chrono::steady_clock::now() - start < 30s) std::this_thread::sleep_for(10ms);
  EXPECT_GE(writesNow(), 3) << "a take and two renewals";
  EXPECT_TRUE(lease->WritableHolding().has_value());
  keeper.reset();
  EXPECT_EQ(store.Stored(kChain)->Holder, "A");

  // A keeper of a 60 s lease waits 20 s between its rounds; destroying it ends it at once.
  FakeLeaseStore other;
  auto longLease = std::make_shared<Lease>(kChain, "B", sealing::LeaseTimesFor(60s, 60s));
  keeper =
      std::make_unique<LeaseKeeper>(std::shared_ptr<repos::SealingLeaseRepository>(&other, [](auto*) {}), longLease);
  keeper->Start(Context::Background());
  while (!longLease->WritableHolding() && std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(10ms);
  }
  const auto stopping = std::chrono::steady_clock::now();
  keeper.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s) << "the keeper waited for its next round";
}

TEST(LeaseExpiryTest, StoredToTheMillisecondRoundedUpSoNoReaderSeesItEndEarly) {
  struct SubMillisecondClocks final : sealing::Clocks {
    sealing::BootClock::time_point Monotonic() const override { return sealing::BootClock::time_point(5s); }
    sealing::WallClock::time_point Wall() const override {
      return sealing::WallClock::time_point(std::chrono::seconds(1798761600) + std::chrono::microseconds(400));
    }
  } clocks;
  Lease lease(kChain, "A", sealing::LeaseTimesFor(15s, 5s), clocks);
  const auto next = lease.Plan(std::nullopt).first.Next.ExpiresAt;
  EXPECT_EQ(next, sealing::WallClock::time_point(std::chrono::seconds(1798761615) + 1ms));
}

TEST(NodeIdTest, HostPidAndSixteenHexDigitsThatDifferPerProcess) {
  EXPECT_EQ(sealing::MakeNodeId("h1", 42, 0xabcdef0123456789ULL), "h1:42:abcdef0123456789");
  EXPECT_EQ(sealing::MakeNodeId("h1", 42, 1), "h1:42:0000000000000001");
  const std::string& id = sealing::NodeId();
  EXPECT_EQ(&id, &sealing::NodeId());
  EXPECT_THAT(id, ::testing::MatchesRegex(".+:" + std::to_string(::getpid()) + ":[0-9a-f]{16}"));
}

}  // namespace
}  // namespace vantrel::sealingtest
