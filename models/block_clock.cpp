/*
 * Reduces a time to whole Unix seconds, then to a slot number through one shared division.
 */
#include "models/block_clock.hpp"

#include <chrono>

namespace vantrel::models {

uint64_t BlockIdAtUnixSeconds(int64_t unixSeconds) {
  // Must come before the cast: a negative difference would wrap to a huge number.
  if (unixSeconds < kBlockEpochUnixSeconds) return 0;
  return static_cast<uint64_t>(unixSeconds - kBlockEpochUnixSeconds) / kBlockSlotSeconds;
}

uint64_t BlockIdAt(Time t) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return BlockIdAtUnixSeconds(seconds);
}

uint64_t CurrentBlockId() { return BlockIdAt(std::chrono::system_clock::now()); }

}  // namespace vantrel::models
