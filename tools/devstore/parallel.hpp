#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel::devstore {

// Calls `work(from, to)` over contiguous parts of [0, count): on the calling thread alone
// for short counts, else on up to `maxThreads` threads, one for each `perThread` items.
// Returns when every part is done. For work on independent items only.
template <typename Work>
void InParts(std::size_t count, std::size_t perThread, std::size_t maxThreads, const Work& work) {
  if (count / perThread <= 1) {
    work(std::size_t{0}, count);
    return;
  }
  // Asked once: the C library reads it from /sys on every call.
  static const std::size_t kCores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts = std::min({maxThreads, kCores, count / perThread});
  if (parts <= 1) {
    work(std::size_t{0}, count);
    return;
  }
  const std::size_t each = (count + parts - 1) / parts;
  std::vector<std::thread> helpers;
  for (std::size_t part = 1; part < parts; ++part) {
    const std::size_t from = std::min(count, part * each);
    const std::size_t to = std::min(count, from + each);
    try {
      helpers.emplace_back(work, from, to);
    } catch (const std::system_error&) {
      work(from, to);  // no thread to be had: this one does that part too
    }
  }
  work(std::size_t{0}, std::min(count, each));
  for (auto& helper : helpers) helper.join();
}

}  // namespace vantrel::devstore
