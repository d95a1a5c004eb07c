#include "cmd/vantrel/api_server.hpp"

#include "cmd/vantrel/settings.hpp"
#include "pkg/services/webserver/webserver.hpp"

namespace vantrel::node {

namespace {
constexpr int64_t kMaxRequestBodySize = 100 * 1048576;
}  // namespace

void startAPIServer() {
  // The server keeps a reference to its options: they live as long as it serves.
  const webserver::WebServerOptions opts{
      .Listen = "",
      .Port = NodeSettings().Port,
      .MaxRequestBodySize = kMaxRequestBodySize,
  };
  std::unique_ptr<webserver::WebServer> server = webserver::NewWebServer(opts);
  server->Start();
}

}  // namespace vantrel::node
