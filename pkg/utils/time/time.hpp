#pragma once

#include <functional>

#include "models/records.hpp"

namespace vantrel::time {

using Clock = std::function<models::Time()>;

// The current time from the process-wide clock: initially the system clock. Safe to
// call from any thread, also while SetCurrentTime runs.
[[nodiscard]] models::Time GetCurrentTime();

// Replaces the process-wide clock for every later GetCurrentTime; an empty function
// restores the system clock. Safe to call concurrently with GetCurrentTime.
void SetCurrentTime(Clock clock);

// The system clock at nanosecond resolution.
[[nodiscard]] models::Time SystemTime();

}  // namespace vantrel::time
