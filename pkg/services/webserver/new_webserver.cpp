/*
 * Builds a WebServer on the heap from the options, the v1 routes and the default step sources.
 */
#include "pkg/services/webserver/api/v1/routes.hpp"
#include "pkg/services/webserver/webserver.hpp"

namespace vantrel::webserver {

std::unique_ptr<WebServer> NewWebServer(const WebServerOptions& opts) {
  return std::make_unique<WebServer>(opts, v1::ApplyRoutes, middleware::DefaultChainSources());
}

}  // namespace vantrel::webserver
