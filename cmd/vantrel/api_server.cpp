#include "cmd/vantrel/api_server.hpp"

#include "cmd/vantrel/settings.hpp"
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
  std::unique_ptr<webserver::WebServer> server = webserver::NewWebServer(opts);
  server->Start();
}

}  // namespace vantrel::node
