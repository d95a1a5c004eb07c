#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/metrics/exposition.hpp"
#include "pkg/metrics/metric.hpp"
#include "pkg/utils/sync/mutex.hpp"

namespace vantrel::metrics {

// A family as the registry reads it, whatever its metric kind.
class ReadableFamily {
 public:
  virtual ~ReadableFamily() = default;
  [[nodiscard]] virtual MetricFamily Read() const = 0;
};

// One metric name with a fixed list of label names, and one metric (a "child") per
// distinct list of label values. Children are made at first use and live as long as the
// family: the reference WithLabelValues returns stays valid, and updating it takes no
// lock. WithLabelValues itself takes the family's lock, so a hot path resolves its
// children once and keeps the references. Safe to use from any number of threads.
template <class M>
class Family final : public ReadableFamily {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> labelNames,
         std::function<std::unique_ptr<M>()> make)
      : name_(std::move(name)),
        help_(std::move(help)),
        type_(type),
        labelNames_(std::move(labelNames)),
        make_(std::move(make)) {}

  // The child for `values`, one per label name in order (a wrong count is a fatal check).
  [[nodiscard]] M& WithLabelValues(std::initializer_list<std::string_view> values) {
    return WithLabelValues(std::span<const std::string_view>(values.begin(), values.size()));
  }
  [[nodiscard]] M& WithLabelValues(std::span<const std::string_view> values) VANTREL_EXCLUDES(mu_);

  [[nodiscard]] MetricFamily Read() const override VANTREL_EXCLUDES(mu_);

 private:
  std::string name_;
  std::string help_;
  Type type_;
  std::vector<std::string> labelNames_;
  std::function<std::unique_ptr<M>()> make_;
  mutable sync::Mutex mu_;
  // Ordered by label values, so that the output is stable from one reading to the next.
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_ VANTREL_GUARDED_BY(mu_);
};

// Metrics not kept in a family but read afresh at each collection (the process metrics).
class Collector {
 public:
  virtual ~Collector() = default;
  // Appends this collector's families to `out`. Runs on the collecting thread.
  virtual void Collect(std::vector<MetricFamily>& out) const = 0;
};

// The node's metrics: families registered once, at start-up, and read by the metrics
// listener. Registering a name twice, an invalid metric or label name, or a histogram
// with a label named "le" is a fatal check (a fault in our own code). All member
// functions are safe to call from any thread.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  [[nodiscard]] Counter& NewCounter(std::string name, std::string help);
  [[nodiscard]] Family<Counter>& NewCounterFamily(std::string name, std::string help,
                                                  std::vector<std::string> labelNames);
  [[nodiscard]] Gauge& NewGauge(std::string name, std::string help);
  [[nodiscard]] Family<Gauge>& NewGaugeFamily(std::string name, std::string help, std::vector<std::string> labelNames);
  [[nodiscard]] UpDownGauge& NewUpDownGauge(std::string name, std::string help);
  [[nodiscard]] Family<UpDownGauge>& NewUpDownGaugeFamily(std::string name, std::string help,
                                                          std::vector<std::string> labelNames);
  [[nodiscard]] GaugeFunc& NewGaugeFunc(std::string name, std::string help);
  [[nodiscard]] Family<GaugeFunc>& NewGaugeFuncFamily(std::string name, std::string help,
                                                      std::vector<std::string> labelNames);
  [[nodiscard]] Histogram& NewHistogram(std::string name, std::string help, std::span<const double> upperBounds);
  [[nodiscard]] Family<Histogram>& NewHistogramFamily(std::string name, std::string help,
                                                      std::vector<std::string> labelNames,
                                                      std::span<const double> upperBounds);

  void AddCollector(std::unique_ptr<Collector> collector) VANTREL_EXCLUDES(mu_);

  // A reading of every family, in registration order, then the collectors' families.
  [[nodiscard]] std::vector<MetricFamily> Collect() const VANTREL_EXCLUDES(mu_);
  // Collect() in the text exposition format.
  [[nodiscard]] std::string RenderText() const;

 private:
  template <class M>
  Family<M>& addFamily(std::string name, std::string help, Type type, std::vector<std::string> labelNames,
                       std::function<std::unique_ptr<M>()> make) VANTREL_EXCLUDES(mu_);

  mutable sync::Mutex mu_;
  std::vector<std::string> names_ VANTREL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<ReadableFamily>> families_ VANTREL_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<Collector>> collectors_ VANTREL_GUARDED_BY(mu_);
};

}  // namespace vantrel::metrics
