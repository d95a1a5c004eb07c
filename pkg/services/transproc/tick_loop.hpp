#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>

#include "pkg/utils/sync/mutex.hpp"

namespace vantrel::transproc {

// The stop queue of a processor loop: a queue of booleans without buffer. A
// sender waits until the loop has taken its message; a message, or closing the
// queue, ends the loop. Safe for concurrent use.
class DoneQueue {
 public:
  DoneQueue() = default;
  DoneQueue(const DoneQueue&) = delete;
  DoneQueue& operator=(const DoneQueue&) = delete;

  // Hands `value` to the loop and returns once the loop has taken it. Returns at
  // once when the loop has already ended or the queue is closed.
  void Send(bool value) VANTREL_EXCLUDES(mu_);
  // Ends the loop without waiting for it.
  void Close() VANTREL_EXCLUDES(mu_);
  // Asks the loop for a pass now, without ending it; returns at once.
  void Wake() VANTREL_EXCLUDES(mu_);

  // Loop side: waits until `deadline` or until a message arrives, the queue is closed or
  // the loop is woken. True when the loop must end.
  [[nodiscard]] bool WaitUntil(std::chrono::steady_clock::time_point deadline) VANTREL_EXCLUDES(mu_);
  // Loop side: whether the loop was woken since the last call.
  [[nodiscard]] bool TakeWake() VANTREL_EXCLUDES(mu_);
  // Loop side: no message will be taken any more; releases any waiting sender.
  void ReceiverGone() VANTREL_EXCLUDES(mu_);

 private:
  sync::Mutex mu_;
  std::condition_variable changed_;
  bool pending_ VANTREL_GUARDED_BY(mu_) = false;
  bool closed_ VANTREL_GUARDED_BY(mu_) = false;
  bool receiverGone_ VANTREL_GUARDED_BY(mu_) = false;
  bool woken_ VANTREL_GUARDED_BY(mu_) = false;
  unsigned long taken_ VANTREL_GUARDED_BY(mu_) = 0;
};

// Runs `pass` on every tick of a ticker with the given period until `done` ends
// the loop. The first tick comes one period after the call. Passes run on the
// calling thread, so they never overlap; the ticker keeps at most one tick
// waiting, so after a pass longer than a period the next pass starts at once and
// the ticks missed meanwhile are dropped. Ticks stay on the schedule
// start + k * period; a wake (DoneQueue::Wake) runs a pass at once and starts the schedule
// anew from it.
void RunTickLoop(std::chrono::steady_clock::duration period, DoneQueue& done, const std::function<void()>& pass);

}  // namespace vantrel::transproc
