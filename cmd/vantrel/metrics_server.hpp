#pragma once

namespace vantrel::node {

// When VANTREL_METRICS_PORT is set, binds the metrics listener (on VANTREL_METRICS_LISTEN),
// writes "Starting metrics listener on http://<address>:<port>/metrics" to standard output
// and serves the node's registry on a thread of its own until the process ends; returns at
// once. A listener that cannot bind is a fatal error. Without the setting, does nothing.
void startMetricsListener();

}  // namespace vantrel::node
