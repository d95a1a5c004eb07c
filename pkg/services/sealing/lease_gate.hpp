#pragma once

#include <memory>

#include "pkg/services/sealing/lease.hpp"
#include "pkg/services/transproc/pass_gate.hpp"

namespace vantrel::sealing {

// A chain's sealing lease as its processor's gate: a pass writes only within a holding of
// the lease, each write only while the write margin is left.
class LeaseGate final : public transproc::PassGate {
 public:
  explicit LeaseGate(std::shared_ptr<const Lease> lease) : lease_(std::move(lease)) {}
  [[nodiscard]] std::optional<uint64_t> WritableHolding() const override { return lease_->WritableHolding(); }
  [[nodiscard]] bool MayWrite(uint64_t holding) const override { return lease_->MayWrite(holding); }

 private:
  std::shared_ptr<const Lease> lease_;
};

}  // namespace vantrel::sealing
