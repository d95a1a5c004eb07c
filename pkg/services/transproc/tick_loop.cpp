#include "pkg/services/transproc/tick_loop.hpp"

#include <utility>

namespace vantrel::transproc {

void DoneQueue::Send(bool /*value*/) {
  sync::MutexLock lock(mu_);
  if (closed_ || receiverGone_) return;
  // Only one message travels at a time: a second sender waits for the first.
  lock.Wait(changed_, [this] {
    mu_.AssertHeld();
    return !pending_ || closed_ || receiverGone_;
  });
  if (closed_ || receiverGone_) return;
  pending_ = true;
  const unsigned long ticket = taken_ + 1;
  changed_.notify_all();
  lock.Wait(changed_, [&] {
    mu_.AssertHeld();
    return taken_ >= ticket || closed_ || receiverGone_;
  });
}

void DoneQueue::Close() {
  sync::MutexLock lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

void DoneQueue::Wake() {
  sync::MutexLock lock(mu_);
  woken_ = true;
  changed_.notify_all();
}

bool DoneQueue::TakeWake() {
  sync::MutexLock lock(mu_);
  return std::exchange(woken_, false);
}

bool DoneQueue::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  sync::MutexLock lock(mu_);
  lock.WaitUntil(changed_, deadline, [this] {
    mu_.AssertHeld();
    return pending_ || closed_ || woken_;
  });
  if (pending_) {
    pending_ = false;
    ++taken_;
    changed_.notify_all();
    return true;
  }
  return closed_;
}

void DoneQueue::ReceiverGone() {
  sync::MutexLock lock(mu_);
  receiverGone_ = true;
  changed_.notify_all();
}

namespace {

using Clock = std::chrono::steady_clock;

// The tick that is waiting after a pass: the next scheduled one if it is still
// ahead, otherwise the latest one already due (the earlier missed ones dropped).
Clock::time_point NextTickAfterPass(Clock::time_point start, Clock::time_point scheduled, Clock::duration period,
                                    Clock::time_point now) {
  if (scheduled > now) return scheduled;
  const auto periodsElapsed = (now - start) / period;
  return start + periodsElapsed * period;
}

}  // namespace

void RunTickLoop(Clock::duration period, DoneQueue& done, const std::function<void()>& pass) {
  Clock::time_point start = Clock::now();
  Clock::time_point next = start + period;
  while (!done.WaitUntil(next)) {
    if (done.TakeWake()) {
      start = Clock::now();
      pass();
      next = NextTickAfterPass(start, start + period, period, Clock::now());
      continue;
    }
    if (Clock::now() < next) continue;  // a spurious wake-up before the tick
    pass();
    next = NextTickAfterPass(start, next + period, period, Clock::now());
  }
}

}  // namespace vantrel::transproc
