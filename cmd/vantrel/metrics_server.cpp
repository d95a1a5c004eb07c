#include "cmd/vantrel/metrics_server.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "cmd/vantrel/settings.hpp"
#include "pkg/errors/fatal.hpp"
#include "pkg/metrics/listener/listener.hpp"
#include "pkg/metrics/node_registry.hpp"

namespace vantrel::node {

void startMetricsListener() {
  const Settings& settings = NodeSettings();
  if (!settings.MetricsPort) return;
  // Serves until the process ends, and is never destroyed: threads that count may run on
  // while the process exits.
  auto* listener = new metrics::listener::Listener(metrics::NodeRegistry(),
                                                   {.Address = settings.MetricsListen, .Port = *settings.MetricsPort});
  if (auto started = listener->Start(); !started) Fatal(started.error().Message());
  std::fputs(fmt::format("Starting metrics listener on {}\n", listener->URL()).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace vantrel::node
