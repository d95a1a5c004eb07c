/*
 * Tests the sealing metrics by recording passes through per-chain handles and reading the
 * resulting samples back from the registry. Each test gets a fresh registry from the fixture, so
 * counts start at zero and exact values can be compared. The handles returned by ForChain write to
 * samples labelled with their chain, which lets the tests check that chains don't mix.
 */
#include "pkg/services/transproc/seal_metrics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "tests/metrics/sample_of.hpp"

namespace vantrel::transproc {
namespace {

using metricstest::SampleOf;
using namespace std::chrono_literals;

class SealMetricsTest : public ::testing::Test {
 protected:
  double Passes(const std::string& chain, const std::string& outcome) {
    // A missing sample reads as -1, so an expectation of 0 also proves that the series exists.
    return SampleOf(reg, "vantrel_seal_passes_total", {{"chain", chain}, {"outcome", outcome}}).value_or(-1);
  }
  double Of(const std::string& name, const std::string& chain) {
    return SampleOf(reg, name, {{"chain", chain}}).value_or(-1);
  }

  // Must be declared before seal, which is constructed from it and destroyed first.
  metrics::Registry reg;
  SealMetrics seal{reg};
};

TEST_F(SealMetricsTest, EveryOutcomeIsThereFromTheStart) {
  (void)seal.ForChain("c1");
  for (const char* outcome : {"sealed", "empty", "skipped_slot", "transient_failure"}) {
    EXPECT_EQ(Passes("c1", outcome), 0) << outcome;
  }
  EXPECT_EQ(Of("vantrel_blocks_sealed_total", "c1"), 0);
  EXPECT_EQ(Of("vantrel_seal_pass_duration_seconds_count", "c1"), 0);
}

TEST_F(SealMetricsTest, TheLeaseGaugeFollowsTheHoldingAndExistsOnlyForLeasedChains) {
  (void)seal.ForChain("on-chain");
  bool held = false;
  // The callback captures held by reference and is consulted when a sample is taken, so flipping
  // the variable changes the gauge without a second bind.
  seal.BindLeaseHeld("leased", [&held] { return held; });
  EXPECT_EQ(Of("vantrel_sealing_lease_held", "leased"), 0);
  held = true;
  EXPECT_EQ(Of("vantrel_sealing_lease_held", "leased"), 1);
  EXPECT_FALSE(SampleOf(reg, "vantrel_sealing_lease_held", {{"chain", "on-chain"}}).has_value());
}

TEST_F(SealMetricsTest, CountsPassesPerChainAndOutcome) {
  const ChainSealMetrics c1 = seal.ForChain("c1");
  const ChainSealMetrics c2 = seal.ForChain("c2");
  c1.RecordPass(PassOutcome::Sealed, 20ms, 120, 350000001);
  c1.RecordPass(PassOutcome::Sealed, 40ms, 30, 350000002);
  EXPECT_EQ(Of("vantrel_last_pass_transactions", "c1"), 30);
  c1.RecordPass(PassOutcome::TransientFailure, 5s, 0, 0);
  // A failed pass leaves the gauge at 30, while the empty pass that follows sets it to 0, as
  // checked further down.
  EXPECT_EQ(Of("vantrel_last_pass_transactions", "c1"), 30);
  c1.RecordPass(PassOutcome::Empty, 1ms, 0, 0);
  c2.RecordPass(PassOutcome::SkippedSlot, 2ms, 0, 0);

  EXPECT_EQ(Passes("c1", "sealed"), 2);
  EXPECT_EQ(Passes("c1", "transient_failure"), 1);
  EXPECT_EQ(Passes("c1", "empty"), 1);
  EXPECT_EQ(Passes("c1", "skipped_slot"), 0);
  EXPECT_EQ(Passes("c2", "skipped_slot"), 1);
  // 120 + 30 from the two sealed passes.
  EXPECT_EQ(Of("vantrel_transactions_sealed_total", "c1"), 150);
  EXPECT_EQ(Of("vantrel_blocks_sealed_total", "c1"), 2);
  EXPECT_EQ(Of("vantrel_blocks_sealed_total", "c2"), 0);
  // The later failed and empty passes carry block id 0, which must not replace the last sealed id.
  EXPECT_EQ(Of("vantrel_last_block_id", "c1"), 350000002);
  EXPECT_EQ(Of("vantrel_last_pass_transactions", "c1"), 0);
  EXPECT_EQ(Of("vantrel_seal_pass_duration_seconds_count", "c1"), 4);
  // Durations of all four c1 passes in seconds, whatever their outcome: 0.020 + 0.040 + 5 + 0.001.
  EXPECT_NEAR(Of("vantrel_seal_pass_duration_seconds_sum", "c1"), 5.061, 1e-9);
}

TEST_F(SealMetricsTest, SecondsSinceLastBlockRestartsAtEachBlock) {
  const ChainSealMetrics c1 = seal.ForChain("c1");
  std::this_thread::sleep_for(300ms);
  const double beforeBlock = Of("vantrel_seconds_since_last_block", "c1");
  EXPECT_GE(beforeBlock, 0.3);
  c1.RecordPass(PassOutcome::Empty, 1ms, 0, 0);
  // An empty pass must not restart the clock, so the reading can't fall below the earlier one.
  EXPECT_GE(Of("vantrel_seconds_since_last_block", "c1"), beforeBlock);
  c1.RecordPass(PassOutcome::Sealed, 1ms, 1, 7);
  const double afterBlock = Of("vantrel_seconds_since_last_block", "c1");
  EXPECT_GE(afterBlock, 0);
  // beforeBlock is at least 0.3 s, so a smaller reading shows that the sealed pass restarted the
  // clock.
  EXPECT_LT(afterBlock, beforeBlock);
}

}  // namespace
}  // namespace vantrel::transproc
