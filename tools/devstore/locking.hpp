#pragma once

#include <mutex>
#include <shared_mutex>

#include "pkg/utils/sync/mutex.hpp"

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

// Holds a sync::SharedMutex shared for its scope, taken as LockSpinningFirst takes a lock.
// Unlock() gives it up between the steps of a long read and Lock() takes it again.
class VANTREL_SCOPED_CAPABILITY SpinningReaderLock {
 public:
  explicit SpinningReaderLock(sync::SharedMutex& mutex) VANTREL_ACQUIRE_SHARED(mutex) : mutex_(mutex) { Take(); }
  ~SpinningReaderLock() VANTREL_RELEASE() {
    if (held_) mutex_.unlock_shared();
  }
  SpinningReaderLock(const SpinningReaderLock&) = delete;
  SpinningReaderLock& operator=(const SpinningReaderLock&) = delete;

  void Unlock() VANTREL_RELEASE() {
    mutex_.unlock_shared();
    held_ = false;
  }
  void Lock() VANTREL_ACQUIRE_SHARED() { Take(); }

 private:
  // The lock is taken inside LockSpinningFirst's retry loop, which the analysis cannot follow.
  void Take() VANTREL_NO_THREAD_SAFETY_ANALYSIS {
    std::shared_lock<sync::SharedMutex> lock(mutex_, std::defer_lock);
    LockSpinningFirst(lock);
    lock.release();
    held_ = true;
  }

  sync::SharedMutex& mutex_;
  bool held_ = false;
};

}  // namespace vantrel::devstore
