/*
 * Makes callers that need body memory wait until enough of one shared count is free. Reserve
 * blocks on the condition variable and adds to the count under the mutex; when the last copy of
 * the returned pointer goes, its deleter calls release, which subtracts the same amount and wakes
 * the waiters.
 */
#include "pkg/services/webserver/body_budget.hpp"

#include <unistd.h>

#include <algorithm>

namespace vantrel::webserver {

BodyBudget::BodyBudget(uint64_t capacity) : capacity_(std::max<uint64_t>(capacity, 1)) {}

BodyBudget::Reservation BodyBudget::Reserve(uint64_t bytes) {
  bytes = std::min(bytes, capacity_);
  {
    sync::MutexLock lock(mutex_);
    lock.Wait(freed_, [&] {
      mutex_.AssertHeld();
      // Cannot wrap, as inUse_ stays within capacity_: with a capacity of 100 and 70 in use, 30
      // passes and 31 waits.
      return capacity_ - inUse_ >= bytes;
    });
    inUse_ += bytes;
  }
  // The pointer itself means nothing: its deleter gives the room back.
  return Reservation(static_cast<void*>(this), [this, bytes](void*) { release(bytes); });
}

uint64_t BodyBudget::InUse() const {
  sync::MutexLock lock(mutex_);
  return inUse_;
}

void BodyBudget::release(uint64_t bytes) {
  {
    sync::MutexLock lock(mutex_);
    inUse_ -= bytes;
  }
  // Waiters ask for different amounts, so all must test again; waking just one could pick a
  // request that still does not fit.
  freed_.notify_all();
}

uint64_t DefaultBodyBudgetBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  constexpr uint64_t kFloor = uint64_t{64} << 20;
  if (pages <= 0 || pageSize <= 0) return kFloor;
  return std::max(static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 4, kFloor);
}

}  // namespace vantrel::webserver
