#include "pkg/utils/parallel/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/utils/parallel/workers.hpp"

namespace {

using vantrel::parallel::ForBatches;
using vantrel::parallel::Workers;

// What one run of ForBatches did: how often each item was visited, the ranges the work
// was called with, and the threads it ran on.
struct Coverage {
  std::vector<int> visits;
  std::vector<std::pair<size_t, size_t>> ranges;
  std::set<std::thread::id> threads;
};

// Runs `split(work)` over n items with a work function that records its calls.
template <class Split>
Coverage coverageOf(size_t n, const Split& split) {
  std::vector<std::atomic<int>> visits(n);
  std::mutex mu;
  Coverage seen;
  split([&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) visits[i].fetch_add(1);
    std::lock_guard lock(mu);
    seen.ranges.emplace_back(begin, end);
    seen.threads.insert(std::this_thread::get_id());
  });
  for (const auto& v : visits) seen.visits.push_back(v.load());
  return seen;
}

struct BatchCase {
  size_t n;
  size_t threads;
  size_t batch;
  size_t expectedBatches;
  size_t mostThreads;
};

class ForBatchesTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ForBatchesTest, CoversEveryItemOnceInBatchesOfTheGivenSize) {
  const auto c = GetParam();
  const Coverage seen = coverageOf(c.n, [&](const auto& work) { ForBatches(c.n, c.threads, c.batch, work); });
  EXPECT_EQ(seen.visits, std::vector<int>(c.n, 1));
  EXPECT_EQ(seen.ranges.size(), c.expectedBatches);
  const size_t size = std::max<size_t>(c.batch, 1);
  for (const auto& [begin, end] : seen.ranges) {
    EXPECT_EQ(begin % size, 0u) << begin;
    EXPECT_EQ(end, std::min(c.n, begin + size)) << begin;
  }
  EXPECT_LE(seen.threads.size(), c.mostThreads);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForBatchesTest,
                         ::testing::Values(BatchCase{0, 8, 16, 0, 0},      // nothing to do
                                           BatchCase{1, 8, 16, 1, 1},      // one short batch, on one thread
                                           BatchCase{48, 8, 16, 3, 3},     // no more threads than batches
                                           BatchCase{1000, 4, 16, 63, 4},  // capped by the threads, last one short
                                           BatchCase{7, 3, 0, 7, 3},       // a batch of zero means one item
                                           BatchCase{5, 0, 2, 3, 1}));     // zero threads means the calling one

TEST(ForBatchesTest, NoMoreThreadsThanAskedForTakeBatches) {
  // Batches long enough for every free worker to wake and join in, were it allowed to.
  const Coverage seen = coverageOf(64, [](const auto& work) {
    ForBatches(64, 3, 1, [&](size_t begin, size_t end) {
      work(begin, end);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  });
  EXPECT_EQ(seen.visits, std::vector<int>(64, 1));
  EXPECT_LE(seen.threads.size(), 3u);
}

TEST(ForBatchesTest, ThreadsThatFinishEarlyTakeTheRemainingBatches) {
  // The calling thread is held on the first batch it takes until every other batch is
  // done: the other threads must take them all meanwhile.
  std::atomic<size_t> done{0};
  std::atomic<bool> othersDidTheRest{true};
  constexpr size_t kBatches = 40;
  const auto caller = std::this_thread::get_id();
  ForBatches(kBatches, 4, 1, [&](size_t, size_t) {
    if (std::this_thread::get_id() == caller) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (done.load() < kBatches - 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      if (done.load() < kBatches - 1) othersDidTheRest = false;
    }
    done.fetch_add(1);
  });
  EXPECT_EQ(done.load(), kBatches);
  EXPECT_TRUE(othersDidTheRest.load());
}

TEST(WorkersTest, EveryItemIsDoneOnceBeforeForChunksReturnsWhileSeveralCallersShareTheWorkers) {
  Workers workers(3);
  constexpr std::size_t kItems = 10'000;
  constexpr int kRounds = 20;
  std::vector<std::vector<std::atomic<int>>> visits(4);
  for (auto& v : visits) v = std::vector<std::atomic<int>>(kItems);
  std::atomic<int> wrongCounts{0};
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < visits.size(); ++c) {
    callers.emplace_back([&, c] {
      for (int round = 1; round <= kRounds; ++round) {
        workers.ForChunks(kItems, 7, [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) visits[c][i].fetch_add(1);
        });
        for (const auto& count : visits[c]) {
          if (count.load() != round) wrongCounts.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrongCounts.load(), 0);
}

}  // namespace
