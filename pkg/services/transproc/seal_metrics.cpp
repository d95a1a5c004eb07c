/*
 * Builds the per-chain sealing metrics and records passes into them. SealMetrics registers the
 * labelled families once in a registry; ForChain then resolves one chain's children and hands back
 * a ChainSealMetrics holding plain pointers, so RecordPass does no label lookup. The two function
 * gauges work the other way round: they store a callback, and their value is computed when it
 * runs. The time of the last block links both sides, written by RecordPass and read by the
 * callback through a shared atomic.
 */
#include "pkg/services/transproc/seal_metrics.hpp"

#include "pkg/metrics/node_registry.hpp"

namespace vantrel::transproc {

namespace {

// ForChain fills the counter slots from this list, and RecordPass dereferences a slot without a
// null check. An outcome added to the enum must therefore be added here too, and the four-slot
// array widened.
constexpr PassOutcome kOutcomes[] = {PassOutcome::Sealed, PassOutcome::Empty, PassOutcome::SkippedSlot,
                                     PassOutcome::TransientFailure};

// A steady clock is not moved by wall-clock changes, so the difference of two readings cannot jump
// or go negative. A single reading has no meaning of its own.
double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string_view OutcomeLabel(PassOutcome outcome) {
  switch (outcome) {
    case PassOutcome::Sealed:
      return "sealed";
    case PassOutcome::Empty:
      return "empty";
    case PassOutcome::SkippedSlot:
      return "skipped_slot";
    case PassOutcome::TransientFailure:
      return "transient_failure";
  }
  // Reached only by a value that is not an enumerator, such as a cast integer.
  return "unknown";
}

void ChainSealMetrics::RecordPass(PassOutcome outcome, std::chrono::steady_clock::duration took, uint64_t transactions,
                                  uint64_t blockId) const {
  passes_[static_cast<size_t>(outcome)]->Inc();
  passDuration_->Observe(std::chrono::duration<double>(took).count());
  // A transient failure is counted and timed, but the gauges keep the values of the pass before
  // it.
  if (outcome == PassOutcome::TransientFailure) return;
  if (outcome != PassOutcome::Sealed) {
    lastPassTransactions_->Set(0);
    return;
  }
  transactionsSealed_->Add(transactions);
  blocksSealed_->Inc();
  lastBlockId_->Set(static_cast<double>(blockId));
  lastPassTransactions_->Set(static_cast<double>(transactions));
  // Relaxed order is enough because no other data is published through this value.
  lastBlockAt_->store(SteadySeconds(), std::memory_order_relaxed);
}

SealMetrics::SealMetrics(metrics::Registry& registry)
    : passes_(registry.NewCounterFamily("vantrel_seal_passes_total", "Sealing passes, by chain and outcome.",
                                        {"chain", "outcome"})),
      passDuration_(registry.NewHistogramFamily("vantrel_seal_pass_duration_seconds",
                                                "Duration of sealing passes, by chain.", {"chain"},
                                                metrics::DurationBuckets())),
      transactionsSealed_(registry.NewCounterFamily("vantrel_transactions_sealed_total",
                                                    "Transactions sealed into blocks, by chain.", {"chain"})),
      blocksSealed_(
          registry.NewCounterFamily("vantrel_blocks_sealed_total", "Blocks stored by this node, by chain.", {"chain"})),
      lastBlockId_(
          registry.NewGaugeFamily("vantrel_last_block_id", "The id of the last block this node stored.", {"chain"})),
      lastPassTransactions_(registry.NewGaugeFamily("vantrel_last_pass_transactions",
                                                    "Transactions sealed by the last pass that ended.", {"chain"})),
      secondsSinceLastBlock_(registry.NewGaugeFuncFamily(
          "vantrel_seconds_since_last_block",
          "Seconds since this node stored its last block of the chain (since its producer started, before the "
          "first).",
          {"chain"})),
      leaseHeld_(registry.NewGaugeFuncFamily(
          "vantrel_sealing_lease_held",
          "1 while this node holds the chain's sealing lease with room to write, else 0 (chains sealed under a lease).",
          {"chain"})) {}

ChainSealMetrics SealMetrics::ForChain(const std::string& chainId) {
  ChainSealMetrics m;
  for (PassOutcome outcome : kOutcomes) {
    m.passes_[static_cast<size_t>(outcome)] = &passes_.WithLabelValues({chainId, OutcomeLabel(outcome)});
  }
  m.passDuration_ = &passDuration_.WithLabelValues({chainId});
  m.transactionsSealed_ = &transactionsSealed_.WithLabelValues({chainId});
  m.blocksSealed_ = &blocksSealed_.WithLabelValues({chainId});
  m.lastBlockId_ = &lastBlockId_.WithLabelValues({chainId});
  m.lastPassTransactions_ = &lastPassTransactions_.WithLabelValues({chainId});
  // Starting at now gives a sensible age before the first block: created at 100 s and read at 130
  // s, the gauge shows 30.
  m.lastBlockAt_ = std::make_shared<std::atomic<double>>(SteadySeconds());
  // The callback holds its own share of the atomic, so it stays valid after the returned object
  // and its copies are gone.
  secondsSinceLastBlock_.WithLabelValues({chainId}).Bind(
      [at = m.lastBlockAt_] { return SteadySeconds() - at->load(std::memory_order_relaxed); });
  return m;
}

void SealMetrics::BindLeaseHeld(const std::string& chainId, std::function<bool()> held) {
  leaseHeld_.WithLabelValues({chainId}).Bind([held = std::move(held)] { return held() ? 1.0 : 0.0; });
}

SealMetrics& NodeSealMetrics() {
  // Allocated once and not deleted, so the reference stays usable while other statics are being
  // destroyed at exit.
  static SealMetrics* const node = new SealMetrics(metrics::NodeRegistry());
  return *node;
}

}  // namespace vantrel::transproc
