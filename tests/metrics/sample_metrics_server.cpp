// A metrics listener on a free port serving a registry that counts on its own, for the
// test that has a real Prometheus server scrape it. Prints "metrics on PORT" once it
// listens; ends when its standard input closes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "pkg/metrics/listener/listener.hpp"
#include "pkg/metrics/process.hpp"

int main() {
  using namespace vantrel::metrics;
  Registry reg;
  RegisterBuildInfo(reg);
  reg.AddCollector(NewProcessCollector());
  Counter& ticks = reg.NewCounter("vantrel_sample_ticks_total", "Ticks of the sample server, one per 50 ms.");
  listener::Listener served(reg, {});
  if (auto started = served.Start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().Message().c_str());
    return 1;
  }
  std::printf("metrics on %d\n", served.BoundPort());
  std::fflush(stdout);
  std::atomic<bool> done{false};
  std::thread ticking([&] {
    while (!done) {
      ticks.Inc();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  done = true;
  ticking.join();
  return 0;
}
