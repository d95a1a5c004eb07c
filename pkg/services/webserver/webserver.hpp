#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/services/webserver/body_budget.hpp"
#include "pkg/services/webserver/lib/middleware/chain_ctx.hpp"
#include "pkg/services/webserver/router.hpp"
#include "pkg/services/webserver/server.hpp"
#include "pkg/utils/sync/mutex.hpp"
#include "pkg/utils/sync/thread_annotations.hpp"

namespace vantrel::webserver {

// The API server's settings, owned by the caller; the server keeps a reference.
struct WebServerOptions {
  std::string Listen;              // host or address to bind; empty = every local address
  int Port = 0;                    // TCP port
  int64_t MaxRequestBodySize = 0;  // largest request body accepted, in bytes; read once, by the constructor
  // Request body bytes the server holds in memory at once, over all requests; 0: a
  // quarter of the machine's memory. Read once, by the constructor.
  uint64_t MaxBodyMemory = 0;
  // When set, a signed request's "Timestamp" must be Unix seconds within this many
  // seconds of the node's clock. Read once, by the constructor.
  std::optional<int64_t> MaxClockSkewSeconds = std::nullopt;
  // Client connections open at once; 0: derived from the descriptor limit.
  int MaxConnections = 0;
};

// Registers routes on the router (the API's ApplyRoutes).
using RouteInstaller = std::function<void(Router&)>;

// The node's web server: one router with the fixed request steps in front of
// every route (request metrics, request logger, recoverer, body-size limit, chain context, HMAC
// authorization), then the routes.
class WebServer {
 public:
  // Installs the steps in that order, the chain context with `sources`, then
  // calls `installRoutes`. Cannot fail.
  WebServer(const WebServerOptions& opts, const RouteInstaller& installRoutes, middleware::ChainSources sources);
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Writes "Starting webserver on <address>\n" to standard output and serves
  // plain HTTP there until serving fails; then writes "Error: <reason>\n" to
  // standard output and returns. Never returns without that line. Call once.
  void Start() VANTREL_EXCLUDES(mu);
  // Makes a running Start end (its line then reads "Error: http: Server closed").
  // Safe to call from any thread; before Start it makes Start end at once.
  void Stop() VANTREL_EXCLUDES(mu);

  // The router, for serving requests without a socket.
  [[nodiscard]] const Router& Routes() const { return routes; }

 private:
  // "<Listen>:<Port>", e.g. ":4550".
  [[nodiscard]] std::string getAddr() const;

  Router routes;
  const WebServerOptions& opts;
  int64_t maxRequestBodySize;
  BodyBudget bodyBudget;
  sync::Mutex mu;
  bool stopped VANTREL_GUARDED_BY(mu) = false;
  // The server Start runs, while it runs; Stop shuts it down through this.
  HttpServer* serving VANTREL_GUARDED_BY(mu) = nullptr;
};

}  // namespace vantrel::webserver
