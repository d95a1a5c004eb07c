#include "pkg/services/webserver/io_lanes.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "pkg/services/webserver/server_impl.hpp"

namespace vantrel::webserver {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

IoLane& HttpServer::Impl::quietestLane() {
  const auto load = [](const IoLane& lane) {
    return std::pair(lane.serving.load(std::memory_order_relaxed), lane.connections.load(std::memory_order_relaxed));
  };
  IoLane* best = lanes.front().get();
  for (const auto& lane : lanes) {
    if (load(*lane) < load(*best)) best = lane.get();
  }
  return *best;
}

void HttpServer::Impl::watchLanes() {
  constexpr auto kTick = std::chrono::milliseconds(1);
  // How long every thread of a lane must have been in a handler before one is added:
  // longer than a loaded store's ordinary answers (POST's p99 under the sustained load of
  // bench/run is about 12 ms), whose added threads would only press the store harder
  // while a sealing pass writes, and delay the pass.
  constexpr int64_t kHeldNanos = 50'000'000;
  // A bound on the threads added at once, against a store that hangs under thousands of requests.
  constexpr int kMostAdded = 1024;
  while (watching) {
    std::this_thread::sleep_for(kTick);
    const int64_t now = SteadyNanos();
    for (auto& lane : lanes) {
      const bool allHeld = lane->serving.load() >= lane->runners.load();
      if (!allHeld || now - lane->servingSince.load(std::memory_order_relaxed) < kHeldNanos) continue;
      if (addedThreads.load() >= kMostAdded) continue;
      ++lane->runners;
      ++addedThreads;
      std::thread([this, &l = *lane] { runAddedThread(l); }).detach();
    }
  }
}

void HttpServer::Impl::runAddedThread(IoLane& lane) {
  // Leaves as soon as the lane has an idle thread besides it: an added thread that stayed
  // would let more requests press the store at once than the lanes' own threads do.
  while (lane.ioc.run_one() > 0) {
    int runners = lane.runners.load();
    while (runners - lane.serving.load() > 1) {
      if (lane.runners.compare_exchange_weak(runners, runners - 1)) {
        --addedThreads;
        return;
      }
    }
  }
  --lane.runners;
  --addedThreads;
}

}  // namespace vantrel::webserver
