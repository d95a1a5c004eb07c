#pragma once

namespace vantrel::node {

// Builds the API server on the configured port and serves in the foreground. Returns
// only when the listener has failed (the failure is printed by the server).
void startAPIServer();

}  // namespace vantrel::node
