/*
 * Registers metric families and turns their current values into samples. Every New function ends
 * in addFamily, which checks the names and stores the family; a metric without labels is a family
 * with no label names, whose single child is made at once. Collect reads the families and then
 * runs the collectors, all under the registry's lock, while each family guards its own children
 * with a second lock. RenderText formats the result after the registry's lock is released.
 */
#include "pkg/metrics/registry.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/errors/fatal.hpp"

namespace vantrel::metrics {

namespace {

// Relies on both lists having the same length, which WithLabelValues ensures before it stores a
// child.
LabelPairs Pair(const std::vector<std::string>& names, const std::vector<std::string>& values) {
  LabelPairs labels;
  labels.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) labels.emplace_back(names[i], values[i]);
  return labels;
}

void AppendSamples(const Counter& m, LabelPairs labels, std::vector<Sample>& out) {
  // A double holds whole numbers exactly up to 2^53; larger counts are rounded here.
  out.push_back({"", std::move(labels), static_cast<double>(m.Value())});
}

void AppendSamples(const Gauge& m, LabelPairs labels, std::vector<Sample>& out) {
  out.push_back({"", std::move(labels), m.Value()});
}

void AppendSamples(const UpDownGauge& m, LabelPairs labels, std::vector<Sample>& out) {
  out.push_back({"", std::move(labels), static_cast<double>(m.Value())});
}

void AppendSamples(const GaugeFunc& m, LabelPairs labels, std::vector<Sample>& out) {
  out.push_back({"", std::move(labels), m.Value()});
}

void AppendSamples(const Histogram& m, LabelPairs labels, std::vector<Sample>& out) {
  const Histogram::Reading r = m.Read();
  const auto& bounds = m.UpperBounds();
  for (size_t i = 0; i < r.Cumulative.size(); ++i) {
    LabelPairs withLe = labels;
    withLe.emplace_back("le", i < bounds.size() ? FormatValue(bounds[i]) : "+Inf");
    out.push_back({"_bucket", std::move(withLe), static_cast<double>(r.Cumulative[i])});
  }
  out.push_back({"_sum", labels, r.Sum});
  out.push_back({"_count", std::move(labels), static_cast<double>(r.Count)});
}

// For the kinds that need no constructor arguments; histograms need their bounds and use
// MakeHistogram.
template <class M>
std::function<std::unique_ptr<M>()> MakeDefault() {
  return [] { return std::make_unique<M>(); };
}

std::function<std::unique_ptr<Histogram>()> MakeHistogram(std::span<const double> upperBounds) {
  // Checks the bounds once, at registration, rather than at the first child.
  Histogram check(upperBounds);
  // Keeps its own copy of the bounds, because children can be made long after the caller's span
  // has gone.
  return [bounds = std::vector<double>(upperBounds.begin(), upperBounds.end())] {
    return std::make_unique<Histogram>(bounds);
  };
}

}  // namespace

template <class M>
M& Family<M>::WithLabelValues(std::span<const std::string_view> values) {
  if (values.size() != labelNames_.size()) {
    Fatal(fmt::format("metrics: {} takes {} label values, got {}", name_, labelNames_.size(), values.size()));
  }
  // Copies the values into strings, so the caller's views need to last only for this call.
  std::vector<std::string> key(values.begin(), values.end());
  sync::MutexLock lock(mu_);
  // Finding and making happen under one lock, so two threads that ask for the same new values get
  // the same child.
  auto it = children_.find(key);
  if (it == children_.end()) it = children_.emplace(std::move(key), make_()).first;
  return *it->second;
}

template <class M>
MetricFamily Family<M>::Read() const {
  MetricFamily f{.Name = name_, .Help = help_, .Type = type_, .Samples = {}};
  sync::MutexLock lock(mu_);
  // A labelled family with no children yet is still returned, with an empty list of samples.
  for (const auto& [values, child] : children_) AppendSamples(*child, Pair(labelNames_, values), f.Samples);
  return f;
}

// The member bodies are in this source file, so each metric kind must be instantiated here for
// other files to link. A new kind also needs an AppendSamples overload.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<UpDownGauge>;
template class Family<GaugeFunc>;
template class Family<Histogram>;

template <class M>
Family<M>& Registry::addFamily(std::string name, std::string help, Type type, std::vector<std::string> labelNames,
                               std::function<std::unique_ptr<M>()> make) {
  if (!IsValidMetricName(name)) Fatal(fmt::format("metrics: invalid metric name \"{}\"", name));
  for (const auto& label : labelNames) {
    // AppendSamples adds "le" to each bucket itself; a family label of that name would appear
    // twice on one sample.
    if (!IsValidLabelName(label) || (type == Type::Histogram && label == "le")) {
      Fatal(fmt::format("metrics: {}: invalid label name \"{}\"", name, label));
    }
  }
  // Held from the search to the insertion, so two threads cannot both register one name.
  sync::MutexLock lock(mu_);
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
    Fatal(fmt::format("metrics: {} registered twice", name));
  }
  // Must copy the name before it is moved into the family below.
  names_.push_back(name);
  auto family =
      std::make_unique<Family<M>>(std::move(name), std::move(help), type, std::move(labelNames), std::move(make));
  // Stays valid after the move and when families_ grows, since the family itself lives on the
  // heap.
  Family<M>& ref = *family;
  families_.push_back(std::move(family));
  return ref;
}

Counter& Registry::NewCounter(std::string name, std::string help) {
  // Asking for the child now makes it exist from registration, so the counter is reported as 0
  // before its first count.
  return NewCounterFamily(std::move(name), std::move(help), {}).WithLabelValues({});
}

Family<Counter>& Registry::NewCounterFamily(std::string name, std::string help, std::vector<std::string> labelNames) {
  return addFamily<Counter>(std::move(name), std::move(help), Type::Counter, std::move(labelNames),
                            MakeDefault<Counter>());
}

Gauge& Registry::NewGauge(std::string name, std::string help) {
  return NewGaugeFamily(std::move(name), std::move(help), {}).WithLabelValues({});
}

Family<Gauge>& Registry::NewGaugeFamily(std::string name, std::string help, std::vector<std::string> labelNames) {
  return addFamily<Gauge>(std::move(name), std::move(help), Type::Gauge, std::move(labelNames), MakeDefault<Gauge>());
}

UpDownGauge& Registry::NewUpDownGauge(std::string name, std::string help) {
  return NewUpDownGaugeFamily(std::move(name), std::move(help), {}).WithLabelValues({});
}

Family<UpDownGauge>& Registry::NewUpDownGaugeFamily(std::string name, std::string help,
                                                    std::vector<std::string> labelNames) {
  // Exposed as a plain gauge: the sharding is internal and does not show in the output.
  return addFamily<UpDownGauge>(std::move(name), std::move(help), Type::Gauge, std::move(labelNames),
                                MakeDefault<UpDownGauge>());
}

GaugeFunc& Registry::NewGaugeFunc(std::string name, std::string help) {
  return NewGaugeFuncFamily(std::move(name), std::move(help), {}).WithLabelValues({});
}

Family<GaugeFunc>& Registry::NewGaugeFuncFamily(std::string name, std::string help,
                                                std::vector<std::string> labelNames) {
  return addFamily<GaugeFunc>(std::move(name), std::move(help), Type::Gauge, std::move(labelNames),
                              MakeDefault<GaugeFunc>());
}

Histogram& Registry::NewHistogram(std::string name, std::string help, std::span<const double> upperBounds) {
  return NewHistogramFamily(std::move(name), std::move(help), {}, upperBounds).WithLabelValues({});
}

Family<Histogram>& Registry::NewHistogramFamily(std::string name, std::string help, std::vector<std::string> labelNames,
                                                std::span<const double> upperBounds) {
  // MakeHistogram runs as an argument, so bad bounds are caught before the family is added.
  return addFamily<Histogram>(std::move(name), std::move(help), Type::Histogram, std::move(labelNames),
                              MakeHistogram(upperBounds));
}

void Registry::AddCollector(std::unique_ptr<Collector> collector) {
  sync::MutexLock lock(mu_);
  collectors_.push_back(std::move(collector));
}

// Holds mu_ throughout, so registering waits for a running collection. Collectors and GaugeFunc
// functions run inside it and must not call back into this registry's locking functions.
std::vector<MetricFamily> Registry::Collect() const {
  std::vector<MetricFamily> out;
  sync::MutexLock lock(mu_);
  out.reserve(families_.size());
  for (const auto& f : families_) out.push_back(f->Read());
  for (const auto& c : collectors_) c->Collect(out);
  return out;
}

std::string Registry::RenderText() const {
  const std::vector<MetricFamily> families = Collect();
  // Needs the qualifier: inside the class, plain RenderText names this member function, which
  // takes no arguments.
  return metrics::RenderText(families);
}

}  // namespace vantrel::metrics
