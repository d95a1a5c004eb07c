#include "pkg/utils/parallel/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using vantrel::parallel::ForChunks;

struct ChunkCase {
  size_t n;
  size_t threads;
  size_t minPerThread;
  size_t expectedChunks;
};

class ForChunksTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ForChunksTest, CoversEveryItemOnceInContiguousChunks) {
  const auto c = GetParam();
  std::vector<std::atomic<int>> visits(c.n);
  std::mutex mu;
  std::vector<std::pair<size_t, size_t>> chunks;
  std::set<std::thread::id> threads;
  ForChunks(c.n, c.threads, c.minPerThread, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) visits[i].fetch_add(1);
    std::lock_guard lock(mu);
    chunks.emplace_back(begin, end);
    threads.insert(std::this_thread::get_id());
  });
  for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(visits[i].load(), 1) << "item " << i;
  EXPECT_EQ(chunks.size(), c.expectedChunks);
  EXPECT_EQ(threads.size(), c.expectedChunks);
  for (const auto& [begin, end] : chunks) EXPECT_LT(begin, end);
}

INSTANTIATE_TEST_SUITE_P(Cases, ForChunksTest,
                         ::testing::Values(ChunkCase{0, 8, 64, 0},      // nothing to do
                                           ChunkCase{1, 8, 64, 1},      // fewer items than one thread's share
                                           ChunkCase{127, 8, 64, 1},    // just under two shares
                                           ChunkCase{128, 8, 64, 2},    // exactly two shares
                                           ChunkCase{1000, 4, 64, 4},   // capped by the threads
                                           ChunkCase{1001, 3, 1, 3},    // uneven last chunk
                                           ChunkCase{10, 16, 1, 10},    // one item each
                                           ChunkCase{5, 0, 0, 1}));     // zero threads or minimum means one

TEST(ForChunksTest, RunsTheFirstChunkOnTheCallingThread) {
  std::thread::id first;
  ForChunks(256, 4, 64, [&](size_t begin, size_t) {
    if (begin == 0) first = std::this_thread::get_id();
  });
  EXPECT_EQ(first, std::this_thread::get_id());
}

}  // namespace
