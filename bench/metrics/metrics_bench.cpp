// Prints the cost of the metric updates of one API request (requests counter, in-flight
// up and down, duration histogram, body bytes) per request, at 1 and at many threads at
// once, beside a baseline measured in the same run: the same updates on one shared atomic
// per metric, as an unsharded implementation would make them.
//
//   build/bench/metrics/metrics_bench [THREADS]   (default: the hardware's threads, at least 16)
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pkg/metrics/metric.hpp"

namespace {

using namespace vantrel::metrics;
using Clock = std::chrono::steady_clock;

constexpr int kPerThread = 2'000'000;
constexpr int kRounds = 7;

struct Sharded {
  Counter requests;
  UpDownGauge inFlight;
  Histogram duration{DurationBuckets()};
  Counter bodyBytes;
  void request(double seconds, uint64_t bytes) {
    inFlight.Inc();
    requests.Inc();
    duration.Observe(seconds);
    bodyBytes.Add(bytes);
    inFlight.Dec();
  }
};

// One atomic per value, shared by every thread.
struct Shared {
  std::atomic<uint64_t> requests{0};
  std::atomic<int64_t> inFlight{0};
  std::array<std::atomic<uint64_t>, 14> buckets{};
  std::atomic<double> sum{0};
  std::atomic<uint64_t> bodyBytes{0};
  void request(double seconds, uint64_t bytes) {
    inFlight.fetch_add(1, std::memory_order_relaxed);
    requests.fetch_add(1, std::memory_order_relaxed);
    const auto bounds = DurationBuckets();
    size_t b = 0;
    while (b < bounds.size() && !(seconds <= bounds[b])) ++b;
    buckets[b].fetch_add(1, std::memory_order_relaxed);
    sum.fetch_add(seconds, std::memory_order_relaxed);
    bodyBytes.fetch_add(bytes, std::memory_order_relaxed);
    inFlight.fetch_sub(1, std::memory_order_relaxed);
  }
};

// Nanoseconds of wall time per request and thread, `threads` threads updating at once.
template <class M>
double nanosPerRequest(int threads) {
  M metrics;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) metrics.request(0.0004 * ((i + t) & 31), 200);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& t : running) t.join();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPerThread;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(int threads) {
  std::vector<double> sharded, shared;
  for (int round = 0; round < kRounds; ++round) {
    // Alternating order, so that a change of the machine's load hits both alike.
    if (round % 2 == 0) {
      sharded.push_back(nanosPerRequest<Sharded>(threads));
      shared.push_back(nanosPerRequest<Shared>(threads));
    } else {
      shared.push_back(nanosPerRequest<Shared>(threads));
      sharded.push_back(nanosPerRequest<Sharded>(threads));
    }
  }
  std::printf(
      "%3d threads: one request's metric updates %6.1f ns (sharded), %6.1f ns (one shared atomic each), "
      "ratio %.2f\n",
      threads, median(sharded), median(shared), median(sharded) / median(shared));
}

}  // namespace

int main(int argc, char** argv) {
  const int many = argc > 1 ? std::atoi(argv[1]) : std::max(16, static_cast<int>(std::thread::hardware_concurrency()));
  std::printf("wall time per request and thread, median of %d rounds of %d requests per thread\n", kRounds, kPerThread);
  report(1);
  report(many);
}
