#include "pkg/services/sealing/lease.hpp"

#include <time.h>

#include <algorithm>

namespace vantrel::sealing {
namespace {

// After a lost race for the lease (another node wrote between the read and the write).
constexpr Duration kLookAgainAfterRace = std::chrono::milliseconds(250);
// After a failed read or write, at most; a holder retries well before its lease ends.
constexpr Duration kLookAgainAfterFailure = std::chrono::seconds(1);
// A standby looks this long after the moment it computed the lease becomes takeable, so
// that its wall clock has passed that moment when it writes.
constexpr Duration kPastTakeable = std::chrono::milliseconds(20);

class MachineClocksImpl final : public Clocks {
 public:
  BootClock::time_point Monotonic() const override { return BootClock::now(); }
  WallClock::time_point Wall() const override { return WallClock::now(); }
};

}  // namespace

BootClock::time_point BootClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

const Clocks& MachineClocks() {
  static const MachineClocksImpl clocks;
  return clocks;
}

LeaseTimes LeaseTimesFor(Duration length, Duration tick) {
  LeaseTimes times;
  times.Length = length;
  times.RenewEvery = std::min(tick, length / 3);
  times.WriteMargin = length / 5;
  return times;
}

Lease::Lease(std::string chainId, std::string nodeId, LeaseTimes times, const Clocks& clocks)
    : chainId_(std::move(chainId)), nodeId_(std::move(nodeId)), times_(times), clocks_(clocks) {}

bool Lease::heldAt(BootClock::time_point now) const { return held_ && now < end_; }

bool Lease::writableAt(BootClock::time_point now) const { return held_ && now + times_.WriteMargin <= end_; }

LeaseChange Lease::dropHolding() {
  if (!held_) return LeaseChange::None;
  held_ = false;
  return LeaseChange::Lost;
}

std::pair<LeasePlan, LeaseChange> Lease::Plan(const std::optional<repos::SealingLease>& stored) {
  sync::MutexLock lock(mutex_);
  const auto now = clocks_.Monotonic();
  const auto wallNow = clocks_.Wall();
  LeasePlan plan;
  plan.MadeAt = now;
  plan.Next.ChainId = chainId_;
  plan.Next.Holder = nodeId_;
  // Stored to the millisecond: rounded up, so that no reader sees the lease end early.
  plan.Next.ExpiresAt = std::chrono::ceil<std::chrono::milliseconds>(wallNow + times_.Length);
  if (!stored) {
    // Removed by hand while this node held it, or never taken: both start at term 1.
    const LeaseChange change = dropHolding();
    plan.Step = LeaseStep::Create;
    plan.Next.Term = 1;
    return {std::move(plan), change};
  }
  if (stored->Holder == nodeId_) {
    plan.Step = LeaseStep::Renew;
    plan.Next.Term = stored->Term;
    plan.Condition.Term = stored->Term;
    plan.Condition.Holder = nodeId_;
    return {std::move(plan), LeaseChange::None};
  }
  const LeaseChange change = dropHolding();
  // By this node's clock the other node's lease ended at least the largest clock
  // difference ago, so it ended by the other node's clock too.
  const auto takeableAt = stored->ExpiresAt + times_.MaxClockDifference;
  if (wallNow > takeableAt) {
    plan.Step = LeaseStep::TakeOver;
    plan.Next.Term = stored->Term + 1;
    plan.Condition.Term = stored->Term;
    plan.Condition.ExpiredBefore = wallNow - times_.MaxClockDifference;
    return {std::move(plan), change};
  }
  plan.Step = LeaseStep::Wait;
  const auto untilTakeable = std::chrono::duration_cast<Duration>(takeableAt - wallNow) + kPastTakeable;
  nextLook_ = now + std::min(times_.RenewEvery, untilTakeable);
  return {std::move(plan), change};
}

LeaseChange Lease::Settle(const LeasePlan& plan, LeaseWrite outcome) {
  sync::MutexLock lock(mutex_);
  const auto now = clocks_.Monotonic();
  if (plan.Step == LeaseStep::Wait) return LeaseChange::None;
  switch (outcome) {
    case LeaseWrite::Applied: {
      // A renewal continues the holding only while the lease it extends still ran when
      // the renewal was made; one that lapsed in between (a pause, failed renewals) may
      // have cut a pass off, so it counts as taken anew.
      const bool continued = plan.Step == LeaseStep::Renew && held_ && term_ == plan.Next.Term && plan.MadeAt < end_;
      held_ = true;
      term_ = plan.Next.Term;
      end_ = plan.MadeAt + times_.Length;
      nextLook_ = plan.MadeAt + times_.RenewEvery;
      if (continued) return LeaseChange::None;
      ++holding_;
      return LeaseChange::Taken;
    }
    case LeaseWrite::NotApplied:
      // Another node changed the lease after it was read: a renewal that finds it
      // changed has lost it.
      nextLook_ = now + kLookAgainAfterRace;
      return dropHolding();
    case LeaseWrite::Failed:
      break;
  }
  nextLook_ = now + std::min(times_.RenewEvery, kLookAgainAfterFailure);
  if (heldAt(now)) return LeaseChange::KeptAfterFailure;
  return dropHolding();
}

LeaseChange Lease::ReadFailed() {
  sync::MutexLock lock(mutex_);
  const auto now = clocks_.Monotonic();
  nextLook_ = now + std::min(times_.RenewEvery, kLookAgainAfterFailure);
  if (heldAt(now)) return LeaseChange::KeptAfterFailure;
  return dropHolding();
}

std::optional<uint64_t> Lease::WritableHolding() const {
  sync::MutexLock lock(mutex_);
  if (!writableAt(clocks_.Monotonic())) return std::nullopt;
  return holding_;
}

bool Lease::MayWrite(uint64_t holding) const {
  sync::MutexLock lock(mutex_);
  return holding_ == holding && writableAt(clocks_.Monotonic());
}

BootClock::time_point Lease::NextLook() const {
  sync::MutexLock lock(mutex_);
  return nextLook_;
}

Duration Lease::Left() const {
  sync::MutexLock lock(mutex_);
  const auto now = clocks_.Monotonic();
  if (!heldAt(now)) return Duration::zero();
  return std::chrono::duration_cast<Duration>(end_ - now);
}

int64_t Lease::Term() const {
  sync::MutexLock lock(mutex_);
  return term_;
}

}  // namespace vantrel::sealing
