// Must fail under -Werror=thread-safety: the lock is given back before the field is read.
#include "tests/sync/locked_counter.hpp"

void LockedCounter::Add() {
  vantrel::sync::MutexLock lock(mutex_);
  AddHeld();
}

int LockedCounter::Read() {
  vantrel::sync::MutexLock lock(mutex_);
  lock.Unlock();
  return value_;
}
