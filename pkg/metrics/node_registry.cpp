#include "pkg/metrics/node_registry.hpp"

#include "pkg/metrics/process.hpp"

namespace vantrel::metrics {

Registry& NodeRegistry() {
  // Never destroyed: threads may still count while the process exits.
  static Registry* const registry = [] {
    auto* made = new Registry();
    RegisterBuildInfo(*made);
    made->AddCollector(NewProcessCollector());
    return made;
  }();
  return *registry;
}

}  // namespace vantrel::metrics
