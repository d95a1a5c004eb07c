#pragma once

#include <condition_variable>
#include <mutex>

namespace vantrel::transproc {

// A completion counter shared by the processors of one start-up: raised by one
// before each processor is made, lowered by one when that processor's loop ends.
// Safe for concurrent use.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int delta);
  void Done() { Add(-1); }
  // Blocks until the counter is zero.
  void Wait();
  [[nodiscard]] int Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;
};

}  // namespace vantrel::transproc
