#pragma once

#include <condition_variable>

#include "pkg/utils/sync/mutex.hpp"

namespace vantrel::transproc {

// A completion counter shared by the processors of one start-up: raised by one
// before each processor is made, lowered by one when that processor's loop ends.
// Safe for concurrent use.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int delta) VANTREL_EXCLUDES(mu_);
  void Done() VANTREL_EXCLUDES(mu_) { Add(-1); }
  // Blocks until the counter is zero.
  void Wait() VANTREL_EXCLUDES(mu_);
  [[nodiscard]] int Count() const VANTREL_EXCLUDES(mu_);

 private:
  mutable sync::Mutex mu_;
  std::condition_variable zero_;
  int count_ VANTREL_GUARDED_BY(mu_) = 0;
};

}  // namespace vantrel::transproc
