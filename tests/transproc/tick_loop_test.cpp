#include "pkg/services/transproc/tick_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pkg/services/transproc/wait_group.hpp"

namespace vantrel::transproc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records when each pass starts and ends, relative to the loop's start, and
// whether two passes ever ran at once.
struct PassRecorder {
  Clock::time_point origin = Clock::now();
  std::chrono::milliseconds passLength{0};
  std::mutex mu;
  std::vector<Clock::duration> starts;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};

  void Pass() {
    if (running.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mu);
      starts.push_back(Clock::now() - origin);
    }
    std::this_thread::sleep_for(passLength);
    running.fetch_sub(1);
  }
  std::vector<Clock::duration> Starts() {
    std::lock_guard lock(mu);
    return starts;
  }
};

TEST(TickLoop, FirstPassComesOnePeriodAfterTheStart) {
  DoneQueue done;
  PassRecorder rec;
  std::thread loop([&] { RunTickLoop(200ms, done, [&] { rec.Pass(); }); });
  while (rec.Starts().empty()) std::this_thread::sleep_for(5ms);
  done.Send(true);
  loop.join();
  const auto starts = rec.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_GE(starts[0], 200ms);
}

TEST(TickLoop, LongPassesNeverOverlapAndTheWaitingTickRunsAtOnce) {
  DoneQueue done;
  PassRecorder rec;
  rec.passLength = 320ms;  // a little longer than a period
  std::thread loop([&] { RunTickLoop(300ms, done, [&] { rec.Pass(); }); });
  while (rec.Starts().size() < 3) std::this_thread::sleep_for(5ms);
  done.Send(true);
  loop.join();
  const auto starts = rec.Starts();
  EXPECT_FALSE(rec.overlapped);
  ASSERT_GE(starts.size(), 3u);
  // The tick that came during a long pass is taken as soon as the pass returns
  // (gap 320 ms); waiting for the next scheduled tick instead would give 600 ms.
  for (size_t i = 1; i < starts.size(); ++i) {
    const auto gap = starts[i] - starts[i - 1];
    EXPECT_GE(gap, 320ms) << "pass " << i;
    EXPECT_LT(gap, 500ms) << "pass " << i;
  }
}

TEST(TickLoop, MissedTicksAreNotRunLaterAsABurst) {
  DoneQueue done;
  PassRecorder rec;
  std::atomic<int> calls{0};
  std::thread loop([&] {
    RunTickLoop(100ms, done, [&] {
      // Only the first pass is long: it spans about six ticks.
      rec.passLength = calls.fetch_add(1) == 0 ? 650ms : 0ms;
      rec.Pass();
    });
  });
  while (rec.Starts().size() < 4) std::this_thread::sleep_for(2ms);
  done.Send(true);
  loop.join();
  const auto starts = rec.Starts();
  ASSERT_GE(starts.size(), 4u);
  // After the long pass one waiting tick runs at once; the dropped ones are not
  // replayed, so passes 3 and 4 wait for two scheduled ticks (a replay would run
  // passes 2 to 4 back to back).
  EXPECT_GE(starts[3] - starts[1], 50ms);
}

TEST(TickLoop, AWakeRunsAPassAtOnceAndTheScheduleGoesOnFromIt) {
  DoneQueue done;
  PassRecorder rec;
  std::thread loop([&] { RunTickLoop(2s, done, [&] { rec.Pass(); }); });
  std::this_thread::sleep_for(300ms);
  done.Wake();
  while (rec.Starts().size() < 2) std::this_thread::sleep_for(5ms);
  done.Send(true);
  loop.join();
  const auto starts = rec.Starts();
  ASSERT_EQ(starts.size(), 2u);
  // Long before the first tick was due (2 s), and the next one period after the wake's
  // pass, not at the old schedule's 2 s.
  EXPECT_GE(starts[0], 300ms);
  EXPECT_LT(starts[0], 1500ms);
  EXPECT_GE(starts[1] - starts[0], 2s);
}

TEST(TickLoop, SendOnDoneEndsTheLoopBeforeAnyTick) {
  DoneQueue done;
  PassRecorder rec;
  std::thread loop([&] { RunTickLoop(10s, done, [&] { rec.Pass(); }); });
  const auto before = Clock::now();
  done.Send(true);
  loop.join();
  EXPECT_LT(Clock::now() - before, 2s);
  EXPECT_TRUE(rec.Starts().empty());
}

TEST(TickLoop, ClosingDoneEndsTheLoop) {
  DoneQueue done;
  std::thread loop([&] { RunTickLoop(10s, done, [] {}); });
  const auto before = Clock::now();
  done.Close();
  loop.join();
  EXPECT_LT(Clock::now() - before, 2s);
}

TEST(TickLoop, SendWaitsUntilTheRunningPassHasReturned) {
  DoneQueue done;
  PassRecorder rec;
  rec.passLength = 300ms;
  std::atomic<bool> passEnded{false};
  std::thread loop([&] {
    RunTickLoop(20ms, done, [&] {
      rec.Pass();
      passEnded = true;
    });
  });
  while (rec.Starts().empty()) std::this_thread::sleep_for(2ms);
  done.Send(true);
  // An unbuffered queue hands the message over only when the loop takes it,
  // which it does between passes.
  EXPECT_TRUE(passEnded);
  loop.join();
}

TEST(DoneQueueTest, SendAfterTheLoopEndedReturns) {
  DoneQueue done;
  done.ReceiverGone();
  const auto before = Clock::now();
  done.Send(true);
  EXPECT_LT(Clock::now() - before, 1s);
}

TEST(WaitGroupTest, WaitReturnsWhenEveryRaiseIsLowered) {
  WaitGroup wg;
  wg.Add(2);
  std::atomic<int> finished{0};
  std::thread a([&] {
    finished++;
    wg.Done();
  });
  std::thread b([&] {
    finished++;
    wg.Done();
  });
  wg.Wait();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(wg.Count(), 0);
  a.join();
  b.join();
}

}  // namespace
}  // namespace vantrel::transproc
