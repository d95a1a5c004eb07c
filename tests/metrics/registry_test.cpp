/*
 * Tests the metric kinds on their own, then the registry that names them, hands out children by
 * label values and renders them as text. The concurrent tests have many threads update one metric
 * and read it after all have been joined, when the counts must be exact. Faulty bounds, names or
 * label counts end the process, so those cases run as death tests in a child process.
 */
#include "pkg/metrics/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace vantrel::metrics {
namespace {

// Runs `work(thread index)` on `threads` threads at once and waits for all.
template <class F>
void OnThreads(int threads, F work) {
  std::vector<std::thread> running;
  // work is captured by reference, which holds because the threads are joined before this function
  // returns. t is copied, as the loop changes it.
  for (int t = 0; t < threads; ++t) running.emplace_back([&work, t] { work(t); });
  for (auto& t : running) t.join();
}

TEST(MetricKinds, CountersAndUpDownGaugesLoseNoUpdateUnderConcurrency) {
  Counter counter;
  UpDownGauge inFlight;
  constexpr int kThreads = 24;  // more threads than shards: some share one
  constexpr int kEach = 20000;
  OnThreads(kThreads, [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      // Threads add different amounts, 1 to 24. These sum to 300, and 20000 rounds give 6,000,000,
      // the value of the formula below.
      counter.Add(static_cast<uint64_t>(t + 1));
      inFlight.Inc();
      // Even rounds undo their own increment, so a thread leaves 10000 behind and the 24 together
      // 240000.
      if (i % 2 == 0) inFlight.Dec();
    }
  });
  EXPECT_EQ(counter.Value(), uint64_t{kEach} * kThreads * (kThreads + 1) / 2);
  EXPECT_EQ(inFlight.Value(), int64_t{kThreads} * kEach / 2);
}

TEST(MetricKinds, HistogramBucketsAreUpperInclusiveAndCumulative) {
  const double bounds[] = {0.1, 1, 10};
  Histogram h(bounds);
  // A value equal to a bound belongs to that bound's bucket, so 0.1 counts under 0.1 while
  // 1.0000001 moves on to 10. NaN is not less than or equal to any bound and lands in +Inf.
  for (double v : {0.05, 0.1, 0.2, 1.0, 1.0000001, 10.0, 11.0, -5.0, std::nan("")}) h.Observe(v);
  const Histogram::Reading r = h.Read();
  // <=0.1: 0.05, 0.1, -5; <=1: +0.2, 1.0; <=10: +1.0000001, 10; +Inf: +11, NaN.
  EXPECT_EQ(r.Cumulative, (std::vector<uint64_t>{3, 5, 7, 9}));
  // Count matches the last cumulative entry, NaN included.
  EXPECT_EQ(r.Count, 9u);
  // Adding NaN once makes the whole sum NaN, whatever else is observed.
  EXPECT_TRUE(std::isnan(r.Sum));
}

TEST(MetricKinds, HistogramCountsEveryObservationFromManyThreads) {
  Histogram h(DurationBuckets());
  constexpr int kThreads = 20;
  constexpr int kEach = 5000;
  OnThreads(kThreads, [&](int t) {
    // Half the threads observe the small value and half the large one, giving 10 * 5000 = 50000
    // observations of each.
    for (int i = 0; i < kEach; ++i) h.Observe(t % 2 == 0 ? 0.003 : 20.0);
  });
  const Histogram::Reading r = h.Read();
  EXPECT_EQ(r.Count, uint64_t{kThreads} * kEach);
  // 0.003 lands in le="0.005" (index 2); 20 only in +Inf.
  EXPECT_EQ(r.Cumulative[1], 0u);
  EXPECT_EQ(r.Cumulative[2], uint64_t{kThreads / 2} * kEach);
  // The entry before last belongs to the highest finite bound. It still shows 50000, so the
  // observations of 20 appear in +Inf alone.
  EXPECT_EQ(r.Cumulative[r.Cumulative.size() - 2], uint64_t{kThreads / 2} * kEach);
  const double sum = (0.003 + 20.0) * (kThreads / 2) * kEach;
  // Floating-point addition rounds differently depending on the order in which threads add, so the
  // sum is compared with a relative tolerance and not for equality.
  EXPECT_NEAR(r.Sum, sum, sum * 1e-9);
}

TEST(MetricKinds, HistogramRefusesUnorderedOrInfiniteBounds) {
  // Equal neighbours already break the rule: the second bucket could never receive a value of its
  // own.
  const double unordered[] = {1, 1};
  // The +Inf bucket is added by the histogram itself, as three bounds gave four counts above, so
  // passing infinity is refused.
  const double infinite[] = {1, INFINITY};
  EXPECT_DEATH(Histogram{unordered}, "strictly increasing");
  EXPECT_DEATH(Histogram{infinite}, "strictly increasing");
}

TEST(MetricsRegistry, RendersEveryKindWithChildrenOrderedByLabelValues) {
  Registry reg;
  auto& requests = reg.NewCounterFamily("t_requests_total", "Requests.", {"route", "status"});
  // Children are created in the order b/200, a/500, a/200 but rendered sorted by route and then by
  // status. The families keep the order of their registration.
  requests.WithLabelValues({"/v1/b", "200"}).Add(2);
  requests.WithLabelValues({"/v1/a", "500"}).Inc();
  requests.WithLabelValues({"/v1/a", "200"}).Inc();
  reg.NewGauge("t_last_block_id", "Last block.").Set(42);
  reg.NewUpDownGauge("t_in_flight", "In flight.").Inc();
  int asked = 0;
  // The value reveals how often the function was called: 1.5 at the first rendering, 2.5 at the
  // second. An extra call, at Bind for instance, would shift both.
  reg.NewGaugeFunc("t_age_seconds", "Age.").Bind([&asked] { return 1.5 + asked++; });
  const double bounds[] = {0.5};
  auto& passes = reg.NewHistogramFamily("t_pass_seconds", "Pass time.", {"chain"}, bounds);
  // 0.25 counts in both buckets and 2 in +Inf alone, with a sum of 2.25. In the bucket lines le
  // follows the family's own labels.
  passes.WithLabelValues({"c\"1"}).Observe(0.25);
  passes.WithLabelValues({"c\"1"}).Observe(2);

  EXPECT_EQ(reg.RenderText(),
            "# HELP t_requests_total Requests.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/v1/a\",status=\"200\"} 1\n"
            "t_requests_total{route=\"/v1/a\",status=\"500\"} 1\n"
            "t_requests_total{route=\"/v1/b\",status=\"200\"} 2\n"
            "# HELP t_last_block_id Last block.\n"
            "# TYPE t_last_block_id gauge\n"
            "t_last_block_id 42\n"
            "# HELP t_in_flight In flight.\n"
            "# TYPE t_in_flight gauge\n"
            "t_in_flight 1\n"
            "# HELP t_age_seconds Age.\n"
            "# TYPE t_age_seconds gauge\n"
            "t_age_seconds 1.5\n"
            "# HELP t_pass_seconds Pass time.\n"
            "# TYPE t_pass_seconds histogram\n"
            "t_pass_seconds_bucket{chain=\"c\\\"1\",le=\"0.5\"} 1\n"
            "t_pass_seconds_bucket{chain=\"c\\\"1\",le=\"+Inf\"} 2\n"
            "t_pass_seconds_sum{chain=\"c\\\"1\"} 2.25\n"
            "t_pass_seconds_count{chain=\"c\\\"1\"} 2\n");
  // The function is asked again at every reading.
  EXPECT_NE(reg.RenderText().find("t_age_seconds 2.5\n"), std::string::npos);
}

TEST(MetricsRegistry, GivesTheSameChildForTheSameLabelValues) {
  Registry reg;
  auto& family = reg.NewCounterFamily("t_total", "T.", {"a"});
  Counter& first = family.WithLabelValues({"x"});
  // Addresses are compared, not values: a second child for "x" would also start at zero, and
  // updates would be split between the two.
  EXPECT_EQ(&first, &family.WithLabelValues({"x"}));
  EXPECT_NE(&first, &family.WithLabelValues({"y"}));
}

TEST(MetricsRegistry, AnUnusedFamilyStillHasItsHelpAndType) {
  Registry reg;
  (void)reg.NewCounterFamily("t_errors_total", "Errors.", {"operation"});
  // HELP and TYPE appear before the first child exists, so the metric can be seen before an error
  // has been counted.
  EXPECT_EQ(reg.RenderText(), "# HELP t_errors_total Errors.\n# TYPE t_errors_total counter\n");
}

TEST(MetricsRegistry, RefusesFaultyRegistrations) {
  Registry reg;
  (void)reg.NewCounter("t_total", "T.");
  const double bounds[] = {1};
  // Names are unique across kinds: the existing metric is a counter and the refused one a gauge.
  EXPECT_DEATH((void)reg.NewGauge("t_total", "again"), "t_total registered twice");
  EXPECT_DEATH((void)reg.NewGauge("t-bad", "x"), "invalid metric name \"t-bad\"");
  EXPECT_DEATH((void)reg.NewGaugeFamily("t_g", "x", {"__x"}), "invalid label name \"__x\"");
  // le is well formed as a name but taken in histograms, where it carries the bucket's bound; a
  // second one would make the lines ambiguous.
  EXPECT_DEATH((void)reg.NewHistogramFamily("t_h", "x", {"le"}, bounds), "invalid label name \"le\"");
  auto& family = reg.NewCounterFamily("t_two_total", "T.", {"a", "b"});
  // The number of values must equal the number of label names, two here. The check happens when
  // the child is requested, not at registration.
  EXPECT_DEATH((void)family.WithLabelValues({"only one"}), "t_two_total takes 2 label values, got 1");
}

}  // namespace
}  // namespace vantrel::metrics
