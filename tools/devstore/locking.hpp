#pragma once

#include "pkg/utils/sync/mutex.hpp"

#include <mutex>

namespace vantrel::devstore {

// Takes `lock` (a std::unique_lock or std::shared_lock made with std::defer_lock), trying
// for a short while before sleeping on it: the store's locks are held for microseconds,
// and sleeping and being woken costs more than that.
template <typename Lock>
void LockSpinningFirst(Lock& lock) {
  constexpr int kTries = 200;
  for (int i = 0; i < kTries; ++i) {
    if (lock.try_lock()) return;
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
}

// Holds a sync::Mutex for its scope, taken as LockSpinningFirst takes a lock.
class VANTREL_SCOPED_CAPABILITY SpinningMutexLock {
 public:
  // The lock is taken inside LockSpinningFirst's retry loop, which the analysis cannot follow.
  explicit SpinningMutexLock(sync::Mutex& mutex) VANTREL_ACQUIRE(mutex) VANTREL_NO_THREAD_SAFETY_ANALYSIS
      : mutex_(mutex) {
    std::unique_lock<sync::Mutex> lock(mutex_, std::defer_lock);
    LockSpinningFirst(lock);
    lock.release();
  }
  ~SpinningMutexLock() VANTREL_RELEASE() { mutex_.unlock(); }
  SpinningMutexLock(const SpinningMutexLock&) = delete;
  SpinningMutexLock& operator=(const SpinningMutexLock&) = delete;

 private:
  sync::Mutex& mutex_;
};

}  // namespace vantrel::devstore
