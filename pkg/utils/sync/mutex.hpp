#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/utils/sync/thread_annotations.hpp"

namespace vantrel::sync {

// std::mutex with the annotations Clang's analysis needs (libstdc++'s has none). Lock it
// with MutexLock; lock()/unlock() exist so that std::scoped_lock and the like also work.
class VANTREL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VANTREL_ACQUIRE() { mutex_.lock(); }
  void unlock() VANTREL_RELEASE() { mutex_.unlock(); }
  [[nodiscard]] bool try_lock() VANTREL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // For code the analysis cannot follow (a condition variable's predicate runs with the
  // lock held, inside the library): states that the caller holds the lock.
  void AssertHeld() const VANTREL_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. Wait* release it while waiting on a condition variable and
// hold it again when they return, as std::condition_variable does with std::unique_lock.
class VANTREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VANTREL_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() VANTREL_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Gives the lock back before the scope ends, and takes it again.
  void Unlock() VANTREL_RELEASE() { lock_.unlock(); }
  void Lock() VANTREL_ACQUIRE() { lock_.lock(); }

  // The predicate runs with the lock held; inside it, call the mutex's AssertHeld() before
  // touching guarded fields.
  template <typename Predicate>
  void Wait(std::condition_variable& cv, Predicate pred) {
    cv.wait(lock_, std::move(pred));
  }
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout, Predicate pred) {
    return cv.wait_for(lock_, timeout, std::move(pred));
  }
  template <typename Rep, typename Period>
  std::cv_status WaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout) {
    return cv.wait_for(lock_, timeout);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline, Predicate pred) {
    return cv.wait_until(lock_, deadline, std::move(pred));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// std::shared_mutex with the annotations: many readers or one writer.
class VANTREL_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() VANTREL_ACQUIRE() { mutex_.lock(); }
  void unlock() VANTREL_RELEASE() { mutex_.unlock(); }
  [[nodiscard]] bool try_lock() VANTREL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void lock_shared() VANTREL_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() VANTREL_RELEASE_SHARED() { mutex_.unlock_shared(); }
  [[nodiscard]] bool try_lock_shared() VANTREL_TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }

  void AssertHeld() const VANTREL_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const VANTREL_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mutex_;
};

// Holds a SharedMutex exclusively for its scope. Movable, so that a function can take the
// lock and hand it to its caller together with what it guards.
class VANTREL_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) VANTREL_ACQUIRE(mutex) : mutex_(&mutex) { mutex_->lock(); }
  ~WriterLock() VANTREL_RELEASE() {
    if (mutex_ != nullptr) mutex_->unlock();
  }
  WriterLock(WriterLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  WriterLock& operator=(WriterLock&&) = delete;

 private:
  SharedMutex* mutex_;
};

// Holds a SharedMutex shared for its scope; movable like WriterLock.
class VANTREL_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) VANTREL_ACQUIRE_SHARED(mutex) : mutex_(&mutex) { mutex_->lock_shared(); }
  ~ReaderLock() VANTREL_RELEASE() {
    if (mutex_ != nullptr) mutex_->unlock_shared();
  }
  ReaderLock(ReaderLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  ReaderLock& operator=(ReaderLock&&) = delete;

 private:
  SharedMutex* mutex_;
};

}  // namespace vantrel::sync
