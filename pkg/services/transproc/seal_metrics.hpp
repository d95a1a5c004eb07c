#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/metrics/registry.hpp"

namespace vantrel::transproc {

// How a sealing pass ended.
enum class PassOutcome {
  Sealed,            // a block was stored
  Empty,             // nothing was pending
  SkippedSlot,       // the chain already held a block of this slot or a later one
  TransientFailure,  // a store failure that may pass ended it before it wrote anything
};

// The label value of `outcome`: "sealed", "empty", "skipped_slot", "transient_failure".
[[nodiscard]] std::string_view OutcomeLabel(PassOutcome outcome);

// One chain's sealing metrics, children of the families of SealMetrics. Copies share the
// time of the last block. Safe for concurrent use; a processor records from its own task.
class ChainSealMetrics {
 public:
  // Counts one pass: its outcome and duration; for a sealed pass also its transactions,
  // its block and the block's id. A pass that ended, failed or not, sets the last pass's
  // size to the transactions it sealed (0 unless it sealed).
  void RecordPass(PassOutcome outcome, std::chrono::steady_clock::duration took, uint64_t transactions,
                  uint64_t blockId) const;

 private:
  friend class SealMetrics;
  std::array<metrics::Counter*, 4> passes_{};
  metrics::Histogram* passDuration_ = nullptr;
  metrics::Counter* transactionsSealed_ = nullptr;
  metrics::Counter* blocksSealed_ = nullptr;
  metrics::Gauge* lastBlockId_ = nullptr;
  metrics::Gauge* lastPassTransactions_ = nullptr;
  // Steady-clock seconds of the last block this node sealed (or of the start).
  std::shared_ptr<std::atomic<double>> lastBlockAt_;
};

// The sealing metric families, per chain (label "chain", the chain's public id):
//   vantrel_seal_passes_total{chain,outcome}       passes by outcome
//   vantrel_seal_pass_duration_seconds{chain}      pass durations
//   vantrel_transactions_sealed_total{chain}       transactions sealed into blocks
//   vantrel_blocks_sealed_total{chain}             blocks stored
//   vantrel_last_block_id{chain}                   the id of the last block stored
//   vantrel_last_pass_transactions{chain}          transactions the last pass sealed
//   vantrel_seconds_since_last_block{chain}        since this node stored its last block of
//                                                  the chain, or since ForChain when none
//   vantrel_sealing_lease_held{chain}              1 while this node may seal the chain under
//                                                  its sealing lease, else 0 (leased chains only)
class SealMetrics {
 public:
  // Registers the families in `registry`, which must outlive this object.
  explicit SealMetrics(metrics::Registry& registry);

  // The children of `chainId`; every outcome's counter exists from here on, at 0.
  [[nodiscard]] ChainSealMetrics ForChain(const std::string& chainId);
  // Shows `held` as the chain's lease gauge, read at each collection.
  void BindLeaseHeld(const std::string& chainId, std::function<bool()> held);

 private:
  metrics::Family<metrics::Counter>& passes_;
  metrics::Family<metrics::Histogram>& passDuration_;
  metrics::Family<metrics::Counter>& transactionsSealed_;
  metrics::Family<metrics::Counter>& blocksSealed_;
  metrics::Family<metrics::Gauge>& lastBlockId_;
  metrics::Family<metrics::Gauge>& lastPassTransactions_;
  metrics::Family<metrics::GaugeFunc>& secondsSinceLastBlock_;
  metrics::Family<metrics::GaugeFunc>& leaseHeld_;
};

// The node's sealing metrics, in metrics::NodeRegistry().
[[nodiscard]] SealMetrics& NodeSealMetrics();

}  // namespace vantrel::transproc
