/*
 * Puts the request steps and the routes on one router at construction, then runs an HttpServer
 * over it for as long as Start lasts. That server is a local of Start, and Stop reaches it only
 * through `serving`, which `mu` guards together with `stopped`. Start tests the flag and publishes
 * the pointer under one lock, so a Stop either comes earlier and is seen, or comes later and finds
 * a server to shut down.
 */
#include "pkg/services/webserver/webserver.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "pkg/services/webserver/lib/middleware/authorizer.hpp"
#include "pkg/services/webserver/lib/middleware/max_body_size.hpp"
#include "pkg/services/webserver/request_metrics.hpp"
#include "pkg/services/webserver/steps.hpp"

namespace vantrel::webserver {

namespace {

void writeStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Handlers run on the I/O thread of their connection (see BlockingHandlerOptions).
ServerOptions serverOptionsFor(const WebServerOptions& opts, int64_t maxRequestBodySize) {
  ServerOptions s = BlockingHandlerOptions();
  s.Address = opts.Listen;
  s.Port = opts.Port;
  s.BodyBufferLimit = maxRequestBodySize;
  s.MaxConnections = opts.MaxConnections;
  return s;
}

}  // namespace

WebServer::WebServer(const WebServerOptions& options, const RouteInstaller& installRoutes,
                     middleware::ChainSources sources)
    : opts(options),
      maxRequestBodySize(options.MaxRequestBodySize),
      bodyBudget(options.MaxBodyMemory != 0 ? options.MaxBodyMemory : DefaultBodyBudgetBytes()) {
  routes.Use(NodeRequestMetrics().Step(routes));
  routes.Use(RequestLogger());
  routes.Use(Recoverer());
  routes.Use(middleware::MaxRequestBodySize(maxRequestBodySize));
  routes.Use(middleware::ChainCtxWith(std::move(sources)));
  // The authorizer holds the address of a member, so this object must stay where it was built.
  routes.Use(middleware::ApiKeyAuthorizerWith(
      {.MaxClockSkewSeconds = options.MaxClockSkewSeconds, .Budget = &bodyBudget, .MaxBodyBytes = maxRequestBodySize}));
  installRoutes(routes);
}

std::string WebServer::getAddr() const { return fmt::format("{}:{}", opts.Listen, opts.Port); }

void WebServer::Start() {
  writeStdout(fmt::format("Starting webserver on {}\n", getAddr()));
  HttpServer server(serverOptionsFor(opts, maxRequestBodySize), routes.AsHandler());
  Status result = server.Listen();
  if (result) {
    bool stopFirst = false;
    {
      sync::MutexLock lock(mu);
      stopFirst = stopped;
      if (!stopFirst) serving = &server;
    }
    // Serve runs without `mu`; holding it would block Stop, which needs the lock to shut the
    // server down.
    result = stopFirst ? Fail("http: Server closed") : server.Serve();
    // Cleared before `server` is destroyed. Taking the lock also waits for a Stop that is still
    // inside Shutdown.
    sync::MutexLock lock(mu);
    serving = nullptr;
  }
  writeStdout(fmt::format("Error: {}\n", result.error().Message()));
}

void WebServer::Stop() {
  sync::MutexLock lock(mu);
  // Nothing resets this, so a stopped WebServer cannot serve again.
  stopped = true;
  if (serving != nullptr) serving->Shutdown();
}

}  // namespace vantrel::webserver
