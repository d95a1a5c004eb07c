#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "pkg/metrics/shards.hpp"
#include "pkg/utils/sync/mutex.hpp"

namespace vantrel::metrics {

// The metric kinds. Every one is safe to update and read from any number of threads at
// once; updates take no lock. A reading taken while others update sees each update whole
// or not at all, but not necessarily all updates of one moment.

// A count that only goes up (requests, bytes, passes). Inc and Add are one relaxed atomic
// add on the calling thread's shard.
class Counter {
 public:
  void Inc() { Add(1); }
  void Add(uint64_t n) { cells_[detail::ThisThreadShard()].value.fetch_add(n, std::memory_order_relaxed); }
  // The sum over all shards.
  [[nodiscard]] uint64_t Value() const;

 private:
  std::array<detail::PaddedU64, detail::kShards> cells_;
};

// A value that is set (the last block id, the last pass's size). One atomic: meant for
// values written by one thread at a time, not for counting from many threads (see
// UpDownGauge).
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  [[nodiscard]] double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A gauge moved only by steps up and down from many threads at once (requests in
// flight): sharded like Counter, so each step is an uncontended atomic add. It cannot be
// set.
class UpDownGauge {
 public:
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(int64_t n) { cells_[detail::ThisThreadShard()].value.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] int64_t Value() const;

 private:
  std::array<detail::PaddedI64, detail::kShards> cells_;
};

// A gauge whose value is asked of a function at each reading ("seconds since the last
// block"). Unbound, it reads 0. Bind before the first reading, or again at any time; the
// function runs on the reading thread and must be safe to call from it.
class GaugeFunc {
 public:
  void Bind(std::function<double()> read) VANTREL_EXCLUDES(mu_);
  [[nodiscard]] double Value() const VANTREL_EXCLUDES(mu_);

 private:
  mutable sync::Mutex mu_;
  std::function<double()> read_ VANTREL_GUARDED_BY(mu_);
};

// The distribution of observed values over fixed buckets (durations in seconds). A bucket
// counts the observations less than or equal to its upper bound and greater than the
// bound before it; one more bucket, +Inf, counts the rest (and NaN). Observe is a few
// relaxed atomic adds on the calling thread's shard.
class Histogram {
 public:
  // `upperBounds` must be finite and strictly increasing (a fatal check); the +Inf
  // bucket is implied.
  explicit Histogram(std::span<const double> upperBounds);

  void Observe(double v);

  struct Reading {
    // Cumulative counts: the observations <= UpperBounds[i]; the last entry, for +Inf,
    // equals Count.
    std::vector<uint64_t> Cumulative;
    uint64_t Count = 0;
    double Sum = 0;
  };
  [[nodiscard]] Reading Read() const;
  [[nodiscard]] const std::vector<double>& UpperBounds() const { return upperBounds_; }

 private:
  struct alignas(detail::kCacheLine) Line {
    std::array<std::atomic<uint64_t>, detail::kCacheLine / sizeof(uint64_t)> counts{};
  };
  std::atomic<uint64_t>& cell(size_t shard, size_t bucket);
  const std::atomic<uint64_t>& cell(size_t shard, size_t bucket) const;

  std::vector<double> upperBounds_;
  size_t linesPerShard_;
  // kShards runs of linesPerShard_ lines each: a shard's bucket counts share no line
  // with another shard's.
  std::vector<Line> lines_;
  std::array<detail::PaddedDouble, detail::kShards> sums_;
};

// Upper bounds for request and pass durations in seconds: from 1 ms to 10 s.
[[nodiscard]] std::span<const double> DurationBuckets();

}  // namespace vantrel::metrics
