#pragma once

// What the load programs of this directory share: reading "--flag value" pairs and the
// latency quantiles they print.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// Calls take(flag, value) for each "--flag value" pair of the command line, in order. A
// flag left without its value goes to usage(why) (which must not return), rather than
// being dropped.
template <typename Take, typename Usage>
void ForEachFlag(int argc, char** argv, Take take, Usage usage) {
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 == argc) usage("option " + flag + " needs a value");
    take(flag, argv[i + 1]);
  }
}

// The time under which `share` (0 to 1) of `latencies` lie, in milliseconds; 0 when there
// are none. Reorders `latencies`.
template <typename Duration>
double QuantileMs(std::vector<Duration>& latencies, double share) {
  if (latencies.empty()) return 0;
  const auto at = latencies.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(latencies.size() - 1));
  std::nth_element(latencies.begin(), at, latencies.end());
  return std::chrono::duration<double, std::milli>(*at).count();
}

}  // namespace bench
