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

// Whether a replacement clock is set. Loading the shared pointer takes a lock that every
// request thread contends for; with the system clock in place, none need to.
std::atomic<bool>& replaced() {
  static std::atomic<bool> flag{false};
  return flag;
}
}  // namespace

models::Time SystemTime() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

models::Time GetCurrentTime() {
  if (!replaced().load(std::memory_order_acquire)) return SystemTime();
  return (*currentClock().load())();
}

void SetCurrentTime(Clock clock) {
  const bool replacing = static_cast<bool>(clock);
  if (!replacing) clock = SystemTime;
  currentClock().store(std::make_shared<const Clock>(std::move(clock)));
  replaced().store(replacing, std::memory_order_release);
}

}  // namespace vantrel::time
