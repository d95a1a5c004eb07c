#pragma once

#include <memory>
#include <string>
#include <thread>

#include "pkg/errors/error.hpp"
#include "pkg/metrics/registry.hpp"
#include "pkg/services/webserver/router.hpp"
#include "pkg/services/webserver/server.hpp"

namespace vantrel::metrics::listener {

struct ListenerOptions {
  // Address to bind. Metrics tell about the node's load and keys in use; they stay on
  // the loopback unless the operator names another address.
  std::string Address = "127.0.0.1";
  // TCP port; 0 picks a free one (see Listener::BoundPort).
  int Port = 0;
};

// A router that answers GET /metrics with `registry` in the text exposition format, any
// other method on /metrics with 405 (Allow: GET) and any other path with 404. It refers
// to `registry`, which must outlive it.
[[nodiscard]] std::unique_ptr<webserver::Router> NewMetricsRouter(const Registry& registry);

// The metrics listener: its own HTTP server on its own port and thread, outside the API's
// request steps. Scrapes are rare and small: one I/O thread serves them.
class Listener {
 public:
  Listener(const Registry& registry, ListenerOptions options);
  // Stops serving.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and starts serving on a thread of its own. Fails as the bind does, e.g.
  // "metrics listener: listen tcp 127.0.0.1:9464: bind: address already in use". Call once.
  [[nodiscard]] Status Start();
  // The port being listened on, once Start has succeeded.
  [[nodiscard]] int BoundPort() const;
  // "http://<address>:<port>/metrics", once Start has succeeded.
  [[nodiscard]] std::string URL() const;
  // Stops serving and joins the thread. Safe to call more than once.
  void Stop();

 private:
  ListenerOptions options_;
  std::unique_ptr<webserver::Router> router_;
  std::unique_ptr<webserver::HttpServer> server_;
  std::thread serving_;
};

}  // namespace vantrel::metrics::listener
