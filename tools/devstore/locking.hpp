#pragma once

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

}  // namespace vantrel::devstore
