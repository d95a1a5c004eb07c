#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel::parallel {

// The machine's hardware threads, asked once: the C library reads them from /sys on
// every call.
inline size_t HardwareThreads() {
  static const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  return threads;
}

// `configured` threads, or one per hardware thread when it is 0.
inline size_t ThreadCount(unsigned configured = 0) { return configured > 0 ? configured : HardwareThreads(); }

// Calls `work(begin, end)` for contiguous chunks that together cover [0, n), on up to
// `threads` threads, the calling one among them, giving no thread fewer than
// `minPerThread` items (below that, starting a thread costs more than it saves).
// Returns when every chunk is done. A chunk no thread can be started for is done on the
// calling thread. `work` must not throw.
template <class Work>
void ForChunks(size_t n, size_t threads, size_t minPerThread, const Work& work) {
  if (n == 0) return;
  const size_t used = std::clamp<size_t>(n / std::max<size_t>(minPerThread, 1), 1, std::max<size_t>(threads, 1));
  const size_t chunk = (n + used - 1) / used;
  std::vector<std::jthread> workers;
  workers.reserve(used - 1);
  for (size_t begin = chunk; begin < n; begin += chunk) {
    const size_t end = std::min(begin + chunk, n);
    try {
      workers.emplace_back([&work, begin, end] { work(begin, end); });
    } catch (const std::system_error&) {
      work(begin, end);
    }
  }
  work(0, std::min(chunk, n));
}

}  // namespace vantrel::parallel
