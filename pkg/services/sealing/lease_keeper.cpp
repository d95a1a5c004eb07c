/*
 * Keeps a node's view of one chain's lease current: a round reads the stored lease, lets
 * Lease::Plan pick a conditional write, sends it and hands the outcome to Lease::Settle. Start
 * repeats such rounds on a thread of its own, sleeping until the moment Lease names. Lease holds
 * the state that passes consult, while the mutex here covers only the stop flag.
 */
#include "pkg/services/sealing/lease_keeper.hpp"

#include <string>

#include "pkg/log/logger.hpp"

namespace vantrel::sealing {
namespace {

LeaseWrite outcomeOf(const Result<bool>& written) {
  if (!written) return LeaseWrite::Failed;
  return *written ? LeaseWrite::Applied : LeaseWrite::NotApplied;
}

// Must not be called with a Wait plan, which would fall through to Replace with a default
// condition.
Result<bool> write(repos::SealingLeaseRepository& store, const Context& ctx, const LeasePlan& plan) {
  if (plan.Step == LeaseStep::Create) return store.Create(ctx, plan.Next);
  return store.Replace(ctx, plan.Condition, plan.Next);
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

LeaseKeeper::LeaseKeeper(std::shared_ptr<repos::SealingLeaseRepository> store, std::shared_ptr<Lease> lease,
                         std::function<void()> onTaken)
    : store_(std::move(store)), lease_(std::move(lease)), onTaken_(std::move(onTaken)) {}

LeaseKeeper::~LeaseKeeper() {
  {
    // Setting the flag under the mutex keeps the thread from missing the wake-up between testing
    // the flag and going to sleep.
    sync::MutexLock lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LeaseKeeper::Start(const Context& ctx) {
  thread_ = std::thread([this, ctx] {
    for (;;) {
      RunOnce(ctx);
      // Time spent in the round shortens the sleep: a plan made at 100 s and renewed every 5 s,
      // settled at 101 s, leaves 4 s.
      const auto wait = lease_->NextLook() - BootClock::now();
      sync::MutexLock lock(mutex_);
      const bool stop = lock.WaitFor(stopped_, wait, [this] {
        mutex_.AssertHeld();
        return stopping_;
      });
      if (stop) return;
    }
  });
}

void LeaseKeeper::RunOnce(const Context& ctx) {
  auto stored = store_->Get(ctx, lease_->ChainId());
  if (!stored) {
    logChange(lease_->ReadFailed(), stored.error().Message().c_str());
    return;
  }
  auto [plan, change] = lease_->Plan(*stored);
  if (change == LeaseChange::Lost) {
    const std::string cause =
        *stored ? "node " + (*stored)->Holder + " holds it (term " + std::to_string((*stored)->Term) + ")"
                : std::string("its document was removed");
    logChange(change, cause.c_str());
  }
  if (plan.Step == LeaseStep::Wait) return;
  const auto written = write(*store_, ctx, plan);
  const LeaseChange settled = lease_->Settle(plan, outcomeOf(written));
  if (!written) {
    logChange(settled, written.error().Message().c_str());
  } else {
    // This cause is printed only for Lost, which a completed write yields only when it was not
    // applied.
    logChange(settled, "another node changed it first");
  }
}

void LeaseKeeper::logChange(LeaseChange change, const char* cause) {
  const Lease& l = *lease_;
  switch (change) {
    case LeaseChange::None:
      return;
    case LeaseChange::Taken:
      log::Log(log::NewEvent(log::Level::INFO, "sealing lease of chain %s taken by node %s: term %d, %.0f s long",
                             l.ChainId(), l.NodeId(), l.Term(), seconds(l.Times().Length)));
      // Runs on the thread that called RunOnce, so a slow callback delays the next renewal.
      if (onTaken_) onTaken_();
      return;
    case LeaseChange::KeptAfterFailure:
      log::Warnf("sealing lease of chain %s kept by node %s after a failure, %.1f s left unless a renewal succeeds: %s",
                 l.ChainId(), l.NodeId(), seconds(l.Left()), cause);
      return;
    case LeaseChange::Lost:
      log::Warnf(
          "sealing lease of chain %s lost by node %s (term %d): %s; this node seals the chain no more until it "
          "takes the lease again",
          l.ChainId(), l.NodeId(), l.Term(), cause);
      return;
  }
}

}  // namespace vantrel::sealing
