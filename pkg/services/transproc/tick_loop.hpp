#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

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
  void Send(bool value);
  // Ends the loop without waiting for it.
  void Close();
  // Asks the loop for a pass now, without ending it; returns at once.
  void Wake();

  // Loop side: waits until `deadline` or until a message arrives, the queue is closed or
  // the loop is woken. True when the loop must end.
  [[nodiscard]] bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Loop side: whether the loop was woken since the last call.
  [[nodiscard]] bool TakeWake();
  // Loop side: no message will be taken any more; releases any waiting sender.
  void ReceiverGone();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool pending_ = false;
  bool closed_ = false;
  bool receiverGone_ = false;
  bool woken_ = false;
  unsigned long taken_ = 0;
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
