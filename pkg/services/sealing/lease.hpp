#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "pkg/repos/interfaces.hpp"
#include "pkg/utils/sync/mutex.hpp"

// The decisions of one node about one chain's sealing lease, apart from the store: which
// conditional write to try, what its outcome means, and whether a pass may write now.
// Every rule is judged on two clocks: the node's monotonic clock for its own lease (so
// that a stepped wall clock or a pause cannot stretch it), and its wall clock against the
// expiry that another node wrote, with a margin for the difference between their clocks.
namespace vantrel::sealing {

// The monotonic clock that keeps running while the machine is suspended
// (CLOCK_BOOTTIME): a node that wakes from a suspend sees the time it lost.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};
using WallClock = std::chrono::system_clock;
using Duration = std::chrono::milliseconds;

// The clocks a lease is judged by; tests give their own.
class Clocks {
 public:
  virtual ~Clocks() = default;
  [[nodiscard]] virtual BootClock::time_point Monotonic() const = 0;
  [[nodiscard]] virtual WallClock::time_point Wall() const = 0;
};
// The machine's clocks. Safe to use from any thread.
[[nodiscard]] const Clocks& MachineClocks();

// The largest difference between the wall clocks of two nodes that share a chain, that
// the lease tolerates: a node takes a lease only once it ended this long ago by its own
// clock. Clocks kept by NTP agree within milliseconds.
inline constexpr Duration kMaxClockDifference = std::chrono::seconds(2);

struct LeaseTimes {
  Duration Length{std::chrono::seconds(15)};     // of a taken or renewed lease
  Duration RenewEvery{std::chrono::seconds(5)};  // while held
  // A pass starts a write only while at least this much of the lease is left: the most
  // that a write may take to reach the store.
  Duration WriteMargin{std::chrono::seconds(3)};
  Duration MaxClockDifference = kMaxClockDifference;
};
// The times of a lease `length` long on a node that ticks every `tick`: renewed every tick
// but at least three times per length, and a write margin of a fifth of the length.
[[nodiscard]] LeaseTimes LeaseTimesFor(Duration length, Duration tick);

enum class LeaseStep {
  Create,    // the chain has no lease: store the first one, term 1
  Renew,     // this node holds it: extend it, while it still holds this term
  TakeOver,  // another node's lease ended: the next term, while the stored one is unchanged and ended
  Wait,      // another node's lease still runs
};

struct LeasePlan {
  LeaseStep Step = LeaseStep::Wait;
  repos::SealingLease Next;                // the lease to write (not for Wait)
  repos::SealingLeaseCondition Condition;  // for Renew and TakeOver
  // Read before the write goes out: a lease the write wins is counted from here.
  BootClock::time_point MadeAt{};
};

enum class LeaseWrite { Applied, NotApplied, Failed };

// What an event meant for this node.
enum class LeaseChange {
  None,              // nothing changed (still a standby, or a plain renewal)
  Taken,             // this node holds the lease from now on (a pass reconciles first)
  KeptAfterFailure,  // a read or a renewal failed; the lease holds until its own end
  Lost,              // this node held the lease and holds it no more
};

// One node's view of one chain's lease. Safe for concurrent use: the keeper plans and
// settles while passes ask whether they may write.
class Lease {
 public:
  Lease(std::string chainId, std::string nodeId, LeaseTimes times, const Clocks& clocks = MachineClocks());
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // The write to try after reading `stored` from the primary (std::nullopt: the chain has
  // no lease), and what the read itself showed: Lost when another node holds the lease
  // this node held.
  [[nodiscard]] std::pair<LeasePlan, LeaseChange> Plan(const std::optional<repos::SealingLease>& stored)
      VANTREL_EXCLUDES(mutex_);
  // Records the outcome of the write of `plan` (Plan's latest).
  [[nodiscard]] LeaseChange Settle(const LeasePlan& plan, LeaseWrite outcome) VANTREL_EXCLUDES(mutex_);
  // Records that reading the lease failed.
  [[nodiscard]] LeaseChange ReadFailed() VANTREL_EXCLUDES(mutex_);

  // The number of the current holding when this node may write now, std::nullopt
  // otherwise. It changes at every taking, so a pass sees when the lease was lost and
  // taken again between two of its writes.
  [[nodiscard]] std::optional<uint64_t> WritableHolding() const VANTREL_EXCLUDES(mutex_);
  // Whether this node still has holding `holding`, with at least the write margin left.
  [[nodiscard]] bool MayWrite(uint64_t holding) const VANTREL_EXCLUDES(mutex_);

  // When the keeper should read the lease again.
  [[nodiscard]] BootClock::time_point NextLook() const VANTREL_EXCLUDES(mutex_);
  // The lease left to this node (zero when it holds none), its term, its id, the times.
  [[nodiscard]] Duration Left() const VANTREL_EXCLUDES(mutex_);
  [[nodiscard]] int64_t Term() const VANTREL_EXCLUDES(mutex_);
  [[nodiscard]] const std::string& NodeId() const { return nodeId_; }
  [[nodiscard]] const std::string& ChainId() const { return chainId_; }
  [[nodiscard]] const LeaseTimes& Times() const { return times_; }

 private:
  [[nodiscard]] bool heldAt(BootClock::time_point now) const VANTREL_REQUIRES(mutex_);
  [[nodiscard]] bool writableAt(BootClock::time_point now) const VANTREL_REQUIRES(mutex_);
  [[nodiscard]] LeaseChange dropHolding() VANTREL_REQUIRES(mutex_);

  const std::string chainId_;
  const std::string nodeId_;
  const LeaseTimes times_;
  const Clocks& clocks_;

  mutable sync::Mutex mutex_;
  bool held_ VANTREL_GUARDED_BY(mutex_) = false;
  int64_t term_ VANTREL_GUARDED_BY(mutex_) = 0;
  BootClock::time_point end_ VANTREL_GUARDED_BY(mutex_) = {};  // of the held lease, on the monotonic clock
  uint64_t holding_ VANTREL_GUARDED_BY(mutex_) = 0;
  BootClock::time_point nextLook_ VANTREL_GUARDED_BY(mutex_) = {};
};

}  // namespace vantrel::sealing
