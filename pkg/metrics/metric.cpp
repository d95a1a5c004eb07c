/*
 * Adds up sharded metrics when they are read and lays out the histogram's buckets. Each counting
 * thread writes to the shard NextShard gave it, so a reading has to visit all kShards cells to get
 * the total. GaugeFunc keeps no number of its own and calls its bound function under a lock.
 */
#include "pkg/metrics/metric.hpp"

#include <cmath>

#include "pkg/errors/fatal.hpp"

namespace vantrel::metrics {

namespace detail {

size_t NextShard() {
  static std::atomic<size_t> next{0};
  // With 16 shards the 1st and the 17th thread share shard 0; the atomic add keeps their counts
  // right.
  return next.fetch_add(1, std::memory_order_relaxed) % kShards;
}

}  // namespace detail

uint64_t Counter::Value() const {
  uint64_t sum = 0;
  for (const auto& c : cells_) sum += c.value.load(std::memory_order_relaxed);
  return sum;
}

int64_t UpDownGauge::Value() const {
  int64_t sum = 0;
  // One cell may be negative: Inc on shard 0 and Dec on shard 1 leave 1 and -1, which sum to 0.
  for (const auto& c : cells_) sum += c.value.load(std::memory_order_relaxed);
  return sum;
}

void GaugeFunc::Bind(std::function<double()> read) {
  sync::MutexLock lock(mu_);
  read_ = std::move(read);
}

double GaugeFunc::Value() const {
  sync::MutexLock lock(mu_);
  // The function runs with mu_ held, so it must not call Bind or Value on this gauge.
  return read_ ? read_() : 0;
}

namespace {
constexpr size_t kCountsPerLine = detail::kCacheLine / sizeof(uint64_t);
}  // namespace

Histogram::Histogram(std::span<const double> upperBounds) : upperBounds_(upperBounds.begin(), upperBounds.end()) {
  for (size_t i = 0; i < upperBounds_.size(); ++i) {
    if (!std::isfinite(upperBounds_[i]) || (i > 0 && !(upperBounds_[i - 1] < upperBounds_[i]))) {
      Fatal("metrics: histogram bucket bounds must be finite and strictly increasing");
    }
  }
  const size_t buckets = upperBounds_.size() + 1;
  // Rounds up to whole lines: 13 bounds make 14 buckets, and at 8 counts a line that takes 2 lines
  // per shard.
  linesPerShard_ = (buckets + kCountsPerLine - 1) / kCountsPerLine;
  lines_ = std::vector<Line>(linesPerShard_ * detail::kShards);
}

std::atomic<uint64_t>& Histogram::cell(size_t shard, size_t bucket) {
  return lines_[shard * linesPerShard_ + bucket / kCountsPerLine].counts[bucket % kCountsPerLine];
}

const std::atomic<uint64_t>& Histogram::cell(size_t shard, size_t bucket) const {
  return lines_[shard * linesPerShard_ + bucket / kCountsPerLine].counts[bucket % kCountsPerLine];
}

void Histogram::Observe(double v) {
  size_t bucket = 0;
  // Written as !(v <= bound) so that NaN passes every bound and lands in +Inf.
  while (bucket < upperBounds_.size() && !(v <= upperBounds_[bucket])) ++bucket;
  const size_t shard = detail::ThisThreadShard();
  cell(shard, bucket).fetch_add(1, std::memory_order_relaxed);
  sums_[shard].value.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Reading Histogram::Read() const {
  Reading r;
  const size_t buckets = upperBounds_.size() + 1;
  r.Cumulative.assign(buckets, 0);
  for (size_t s = 0; s < detail::kShards; ++s) {
    for (size_t b = 0; b < buckets; ++b) r.Cumulative[b] += cell(s, b).load(std::memory_order_relaxed);
    // Sum may include an observation that the buckets missed, or the reverse, since Observe
    // updates them in two separate adds.
    r.Sum += sums_[s].value.load(std::memory_order_relaxed);
  }
  // The count is the sum of the buckets, so that +Inf and _count always agree.
  for (size_t b = 1; b < buckets; ++b) r.Cumulative[b] += r.Cumulative[b - 1];
  r.Count = r.Cumulative.back();
  return r;
}

std::span<const double> DurationBuckets() {
  static constexpr double kBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return kBounds;
}

}  // namespace vantrel::metrics
