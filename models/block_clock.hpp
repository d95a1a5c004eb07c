#pragma once

#include <cstdint>

#include "models/records.hpp"

// The block clock: block numbers count 5-second slots since the block epoch,
// Unix time 1432238220 (2015-05-21 19:57:00 UTC). Thread safe.
namespace vantrel::models {

inline constexpr int64_t kBlockEpochUnixSeconds = 1432238220;
inline constexpr int64_t kBlockSlotSeconds = 5;

// The number of the slot holding whole Unix second `unixSeconds`:
// (unixSeconds - epoch) / 5, rounded down. Seconds before the epoch are outside the
// clock's range and give 0.
[[nodiscard]] uint64_t BlockIdAtUnixSeconds(int64_t unixSeconds);

// The same for a point in time, its fraction of a second dropped.
[[nodiscard]] uint64_t BlockIdAt(Time t);

// The number of the current slot, read from the system wall clock (never from a
// replaceable clock).
[[nodiscard]] uint64_t CurrentBlockId();

}  // namespace vantrel::models
