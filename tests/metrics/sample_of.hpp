#pragma once

#include <optional>
#include <string>

#include "pkg/metrics/registry.hpp"

namespace vantrel::metricstest {

// The value of the sample `name` (the family's name and the sample's suffix) with exactly
// `labels`, in one reading of `reg`; nullopt when there is none.
inline std::optional<double> SampleOf(const metrics::Registry& reg, const std::string& name,
                                      const metrics::LabelPairs& labels) {
  for (const auto& family : reg.Collect()) {
    for (const auto& s : family.Samples) {
      if (family.Name + s.Suffix == name && s.Labels == labels) return s.Value;
    }
  }
  return std::nullopt;
}

}  // namespace vantrel::metricstest
