#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace vantrel::parallel {

// `configured` threads, or one per hardware thread when it is 0.
inline size_t ThreadCount(unsigned configured = 0) {
  if (configured > 0) return configured;
  return std::max(1u, std::thread::hardware_concurrency());
}

// Calls `work(begin, end)` for contiguous chunks that together cover [0, n), on up to
// `threads` threads, the calling one among them, giving no thread fewer than
// `minPerThread` items (below that, starting a thread costs more than it saves).
// Returns when every chunk is done. `work` must not throw.
template <class Work>
void ForChunks(size_t n, size_t threads, size_t minPerThread, const Work& work) {
  if (n == 0) return;
  const size_t used = std::clamp<size_t>(n / std::max<size_t>(minPerThread, 1), 1, std::max<size_t>(threads, 1));
  const size_t chunk = (n + used - 1) / used;
  std::vector<std::jthread> workers;
  workers.reserve(used - 1);
  for (size_t begin = chunk; begin < n; begin += chunk) {
    workers.emplace_back([&work, begin, end = std::min(begin + chunk, n)] { work(begin, end); });
  }
  work(0, std::min(chunk, n));
}

}  // namespace vantrel::parallel
