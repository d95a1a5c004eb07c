#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "pkg/repos/interfaces.hpp"
#include "pkg/services/sealing/lease.hpp"

namespace vantrel::sealingtest {

using namespace std::chrono_literals;

// One true time for a whole test, and a node's clocks offset from it: a node's monotonic
// clock has an arbitrary origin, its wall clock may be ahead or behind the others'.
class TrueTime {
 public:
  void Advance(sealing::Duration d) { now_ += d; }
  [[nodiscard]] sealing::Duration Now() const { return now_; }

 private:
  sealing::Duration now_{0};
};

class FakeClocks final : public sealing::Clocks {
 public:
  FakeClocks(const TrueTime& time, sealing::Duration wallOffset, sealing::Duration monotonicOrigin = 1000s)
      : time_(time), wallOffset_(wallOffset), monotonicOrigin_(monotonicOrigin) {}
  sealing::BootClock::time_point Monotonic() const override {
    return sealing::BootClock::time_point(monotonicOrigin_ + time_.Now());
  }
  sealing::WallClock::time_point Wall() const override {
    // 2027-01-01 as the true time's origin
    return sealing::WallClock::time_point(std::chrono::seconds(1798761600)) + time_.Now() + wallOffset_ + stepped_;
  }
  // The wall clock jumps (an operator or NTP sets it); the monotonic clock does not.
  void StepWall(sealing::Duration d) { stepped_ += d; }

 private:
  const TrueTime& time_;
  sealing::Duration wallOffset_;
  sealing::Duration monotonicOrigin_;
  sealing::Duration stepped_{0};
};

// A lease store that applies each write's whole condition at once, as the server does.
// Hooks let a test fail calls or let time pass around them.
class FakeLeaseStore final : public repos::SealingLeaseRepository {
 public:
  // Called before a write is applied; returning false fails it without applying it.
  std::function<bool()> BeforeWrite = [] { return true; };
  // Called after a write was applied; returning false reports a failure all the same
  // (the reply was lost).
  std::function<bool()> AfterWrite = [] { return true; };
  std::function<bool()> BeforeRead = [] { return true; };
  int Writes = 0;

  repos::One<repos::SealingLease> Get(const Context&, std::string_view chainId) override {
    if (!BeforeRead()) return Fail("read failed");
    auto it = leases_.find(std::string(chainId));
    if (it == leases_.end()) return std::optional<repos::SealingLease>();
    return std::optional<repos::SealingLease>(it->second);
  }
  repos::Many<repos::SealingLease> GetAll(const Context&) override {
    std::vector<repos::SealingLease> all;
    for (const auto& [id, lease] : leases_) all.push_back(lease);
    return all;
  }
  Result<bool> Create(const Context&, const repos::SealingLease& lease) override {
    if (!BeforeWrite()) return Fail("write failed");
    const bool created = leases_.emplace(lease.ChainId, lease).second;
    if (created) ++Writes;
    if (!AfterWrite()) return Fail("reply lost");
    return created;
  }
  Result<bool> Replace(const Context&, const repos::SealingLeaseCondition& c,
                       const repos::SealingLease& next) override {
    if (!BeforeWrite()) return Fail("write failed");
    auto it = leases_.find(next.ChainId);
    const bool matches = it != leases_.end() && it->second.Term == c.Term &&
                         (!c.Holder || it->second.Holder == *c.Holder) &&
                         (!c.ExpiredBefore || it->second.ExpiresAt < *c.ExpiredBefore);
    if (matches) {
      it->second = next;
      ++Writes;
    }
    if (!AfterWrite()) return Fail("reply lost");
    return matches;
  }

  [[nodiscard]] std::optional<repos::SealingLease> Stored(const std::string& chainId) const {
    auto it = leases_.find(chainId);
    if (it == leases_.end()) return std::nullopt;
    return it->second;
  }
  void Remove(const std::string& chainId) { leases_.erase(chainId); }

 private:
  std::map<std::string, repos::SealingLease> leases_;
};

}  // namespace vantrel::sealingtest
