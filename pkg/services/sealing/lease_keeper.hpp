#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>

#include "pkg/context/context.hpp"
#include "pkg/repos/interfaces.hpp"
#include "pkg/services/sealing/lease.hpp"
#include "pkg/utils/sync/mutex.hpp"

namespace vantrel::sealing {

// Keeps one chain's lease on a thread of its own: reads the lease from the store, makes
// the conditional write the lease plans and settles its outcome, then waits until the
// lease's next look (every renewal period while held; at the moment another node's lease
// becomes takeable, at the latest every period, while a standby). Logs a line when this
// node takes the lease, keeps it after a failure, or loses it, and calls `onTaken` (on its
// thread) each time this node takes it. Passes never wait for it: they ask the lease itself.
class LeaseKeeper {
 public:
  LeaseKeeper(std::shared_ptr<repos::SealingLeaseRepository> store, std::shared_ptr<Lease> lease,
              std::function<void()> onTaken = {});
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;
  // Stops the thread after the round in progress, if any.
  ~LeaseKeeper();

  // Runs a first round at once and then each round when it is due, on a new thread, with
  // `ctx` for every store call. Call once.
  void Start(const Context& ctx);
  // One round, on the calling thread.
  void RunOnce(const Context& ctx);

 private:
  void logChange(LeaseChange change, const char* cause);

  std::shared_ptr<repos::SealingLeaseRepository> store_;
  std::shared_ptr<Lease> lease_;
  std::function<void()> onTaken_;
  sync::Mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ VANTREL_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace vantrel::sealing
