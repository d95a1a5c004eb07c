#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vantrel::metrics::detail {

// Every counting metric keeps one cell per shard and adds them up when read, so that
// threads counting at once mostly touch cache lines of their own: a request then costs
// an uncontended atomic add per metric, and no lock.
inline constexpr size_t kShards = 16;

// Threads take shards in turn, in the order they first count anything.
[[nodiscard]] size_t NextShard();

// The calling thread's shard, fixed for the thread's life.
[[nodiscard]] inline size_t ThisThreadShard() {
  thread_local const size_t shard = NextShard();
  return shard;
}

inline constexpr size_t kCacheLine = 64;

struct alignas(kCacheLine) PaddedU64 {
  std::atomic<uint64_t> value{0};
};

struct alignas(kCacheLine) PaddedI64 {
  std::atomic<int64_t> value{0};
};

struct alignas(kCacheLine) PaddedDouble {
  std::atomic<double> value{0};
};

}  // namespace vantrel::metrics::detail
