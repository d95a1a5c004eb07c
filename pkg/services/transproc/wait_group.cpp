#include "pkg/services/transproc/wait_group.hpp"

#include "pkg/errors/fatal.hpp"

namespace vantrel::transproc {

void WaitGroup::Add(int delta) {
  std::lock_guard lock(mu_);
  count_ += delta;
  if (count_ < 0) Fatal("transproc.WaitGroup: counter lowered below zero");
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

int WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace vantrel::transproc
