/*
 * Keeps a mutex-guarded count and blocks waiters on a condition variable until it is zero.
 */
#include "pkg/services/transproc/wait_group.hpp"

#include "pkg/errors/fatal.hpp"

namespace vantrel::transproc {

void WaitGroup::Add(int delta) {
  sync::MutexLock lock(mu_);
  count_ += delta;
  if (count_ < 0) Fatal("transproc.WaitGroup: counter lowered below zero");
  if (count_ == 0) zero_.notify_all();
}

// Returns at once on a fresh group, so raise the count first.
void WaitGroup::Wait() {
  sync::MutexLock lock(mu_);
  lock.Wait(zero_, [this] {
    mu_.AssertHeld();
    return count_ == 0;
  });
}

int WaitGroup::Count() const {
  sync::MutexLock lock(mu_);
  return count_;
}

}  // namespace vantrel::transproc
