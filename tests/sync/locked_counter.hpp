#pragma once

#include "pkg/utils/sync/mutex.hpp"

// A counter whose value only its lock may touch: the fixture of the compile checks.
class LockedCounter {
 public:
  void Add() VANTREL_EXCLUDES(mutex_);
  void AddHeld() VANTREL_REQUIRES(mutex_) { ++value_; }
  int Read();

  vantrel::sync::Mutex mutex_;

 private:
  int value_ VANTREL_GUARDED_BY(mutex_) = 0;
};
