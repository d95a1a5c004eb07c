// Prints what the request metrics step adds to one request through the router: the same
// requests served by a router without the step and by one with it, in alternating
// rounds of thread CPU time, on one thread and on many at once.
//
//   build/bench/metrics/metrics_step_bench [THREADS]
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pkg/metrics/registry.hpp"
#include "pkg/services/webserver/recorder.hpp"
#include "pkg/services/webserver/request_metrics.hpp"
#include "pkg/services/webserver/router.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::webserver;

constexpr int kBatch = 20000;
constexpr int kRounds = 9;

double threadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void installRoutes(Router& router) {
  const Handler answer = [](ResponseWriter& w, Request&) { w.WriteHeader(200); };
  router.Get("/health", answer);
  router.Get("/v1/health", answer);
  router.Post("/v1/transaction", answer);
  router.Get("/v1/transaction/{txn_id}", answer);
  router.Get("/v1/block/{block_id}", answer);
}

// Thread CPU nanoseconds per request of a batch, the request made once ahead.
double batch(const Router& router, Request& r) {
  const double start = threadCpuNanos();
  for (int i = 0; i < kBatch; ++i) {
    ResponseRecorder w;
    router.ServeHTTP(w, r);
  }
  return (threadCpuNanos() - start) / kBatch;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(int threads, const Router& bare, const Router& counted) {
  std::vector<double> without(static_cast<size_t>(threads) * kRounds), with(without.size());
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      Request r = NewRequest("GET", "/v1/transaction/0f8b9c2e-3a41-4c6b-9d2e-7a1b2c3d4e5f");
      for (int round = 0; round < kRounds; ++round) {
        const size_t at = static_cast<size_t>(t) * kRounds + static_cast<size_t>(round);
        if (round % 2 == 0) {
          without[at] = batch(bare, r);
          with[at] = batch(counted, r);
        } else {
          with[at] = batch(counted, r);
          without[at] = batch(bare, r);
        }
      }
    });
  }
  for (auto& t : running) t.join();
  std::printf("%3d threads: router alone %7.1f ns, with the request metrics step %7.1f ns: the step adds %6.1f ns\n",
              threads, median(without), median(with), median(with) - median(without));
}

}  // namespace

int main(int argc, char** argv) {
  const int many = argc > 1 ? std::atoi(argv[1]) : std::max(16, static_cast<int>(std::thread::hardware_concurrency()));
  metrics::Registry reg;
  RequestMetrics counting(reg);
  Router bare;
  installRoutes(bare);
  Router counted;
  counted.Use(counting.Step(counted));
  installRoutes(counted);
  std::printf(
      "thread CPU time per GET /v1/transaction/{txn_id} through the router (a handler that answers 200),\n"
      "median of %d alternating rounds of %d requests per thread\n",
      kRounds, kBatch);
  report(1, bare, counted);
  report(many, bare, counted);
}
