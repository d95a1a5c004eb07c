#include "pkg/metrics/listener/listener.hpp"

#include <fmt/format.h>

#include "pkg/log/logger.hpp"

namespace vantrel::metrics::listener {

std::unique_ptr<webserver::Router> NewMetricsRouter(const Registry& registry) {
  auto router = std::make_unique<webserver::Router>();
  router->Get("/metrics", [&registry](webserver::ResponseWriter& w, webserver::Request&) {
    const std::string text = registry.RenderText();
    w.Header().Set("Content-Type", kTextContentType);
    w.WriteHeader(200);
    // A write fails only when the answer can carry no body, which a 200 always can.
    (void)w.Write(text);
  });
  return router;
}

Listener::Listener(const Registry& registry, ListenerOptions options)
    : options_(std::move(options)), router_(NewMetricsRouter(registry)) {
  webserver::ServerOptions server;
  server.Address = options_.Address;
  server.Port = options_.Port;
  server.IoThreads = 1;
  // The handler only reads counters: it runs on the I/O thread.
  server.Workers = 0;
  // A scraper or two; a client that opens more only waits, and takes no descriptors that
  // the API's connections and the stores need.
  server.MaxConnections = 16;
  server_ = std::make_unique<webserver::HttpServer>(server, router_->AsHandler());
}

Listener::~Listener() { Stop(); }

Status Listener::Start() {
  if (auto listening = server_->Listen(); !listening) return Fail(Annotate("metrics listener", listening.error()));
  serving_ = std::thread([this] {
    if (auto served = server_->Serve(); !served && served.error().Message() != "http: Server closed") {
      log::Errorf("metrics listener stopped: %s", served.error().Message());
    }
  });
  return {};
}

int Listener::BoundPort() const { return server_->BoundPort(); }

std::string Listener::URL() const {
  const bool v6 = options_.Address.find(':') != std::string::npos;
  return v6 ? fmt::format("http://[{}]:{}/metrics", options_.Address, BoundPort())
            : fmt::format("http://{}:{}/metrics", options_.Address, BoundPort());
}

void Listener::Stop() {
  server_->Shutdown();
  if (serving_.joinable()) serving_.join();
}

}  // namespace vantrel::metrics::listener
