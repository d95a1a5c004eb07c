#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <thread>

#include "pkg/utils/parallel/workers.hpp"

namespace vantrel::parallel {

// The machine's hardware threads, asked once: the C library reads them from /sys on
// every call.
inline size_t HardwareThreads() {
  static const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  return threads;
}

// `configured` threads, or one per hardware thread when it is 0.
inline size_t ThreadCount(unsigned configured = 0) { return configured > 0 ? configured : HardwareThreads(); }

// Calls `work(begin, end)` for consecutive batches of `batch` items (the last one may be
// shorter) that together cover [0, n), on the calling thread and on up to `threads` - 1
// of the process's kept workers (Workers::Shared) as they are free. Each takes the next
// batch as it finishes one, so a thread that others on the machine slow down simply does
// fewer batches, and no thread is started or ended for the call. Returns when every
// batch is done. `work` must not throw.
template <class Work>
void ForBatches(size_t n, size_t threads, size_t batch, const Work& work) {
  const std::function<void(size_t, size_t)> call = [&work](size_t begin, size_t end) { work(begin, end); };
  Workers::Shared().ForChunks(n, batch, call, threads > 1 ? threads - 1 : 0);
}

}  // namespace vantrel::parallel
