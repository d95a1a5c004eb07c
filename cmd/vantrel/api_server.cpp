#include "cmd/vantrel/api_server.hpp"

#include <memory>

#include "cmd/vantrel/chain_sources.hpp"
#include "cmd/vantrel/settings.hpp"
#include "pkg/services/webserver/api/v1/routes.hpp"
#include "pkg/services/webserver/webserver.hpp"

namespace vantrel::node {

void startAPIServer() {
  // The server keeps a reference to its options: they live as long as it serves.
  const webserver::WebServerOptions opts{
      .Listen = "",
      .Port = NodeSettings().Port,
      .MaxRequestBodySize = kMaxRequestBodySize,
      .MaxBodyMemory = NodeSettings().MaxBodyMemory,
      .MaxClockSkewSeconds = NodeSettings().MaxClockSkewSeconds,
      .MaxConnections = NodeSettings().MaxConnections,
  };
  auto server = std::make_unique<webserver::WebServer>(opts, v1::ApplyRoutes, NodeChainSources());
  server->Start();
}

}  // namespace vantrel::node
