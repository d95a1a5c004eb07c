#include "pkg/utils/time/time.hpp"

#include <atomic>
#include <memory>

namespace vantrel::time {

namespace {
// Readers take a reference to the clock that is current when they call; a replacement
// swaps the pointer, so a reader never sees a half-written function.
std::atomic<std::shared_ptr<const Clock>>& currentClock() {
  static std::atomic<std::shared_ptr<const Clock>> clock{std::make_shared<const Clock>(SystemTime)};
  return clock;
}
}  // namespace

models::Time SystemTime() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

models::Time GetCurrentTime() { return (*currentClock().load())(); }

void SetCurrentTime(Clock clock) {
  if (!clock) clock = SystemTime;
  currentClock().store(std::make_shared<const Clock>(std::move(clock)));
}

}  // namespace vantrel::time
