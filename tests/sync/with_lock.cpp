// Compiles under -Werror=thread-safety: every touch of the guarded field holds its lock.
#include <condition_variable>

#include "tests/sync/locked_counter.hpp"

void LockedCounter::Add() {
  vantrel::sync::MutexLock lock(mutex_);
  ++value_;
  AddHeld();
}

int LockedCounter::Read() {
  std::condition_variable cv;
  vantrel::sync::MutexLock lock(mutex_);
  lock.WaitFor(cv, std::chrono::milliseconds(0), [this] {
    mutex_.AssertHeld();
    return value_ >= 0;
  });
  return value_;
}
