// The HTTP server alone, answering a fixed 200 with an empty body: what the
// server model costs without the request steps and the stores. Without IO_THREADS it runs
// with the node's concurrency (BlockingHandlerOptions).
//
//   http_bare_server PORT [IO_THREADS [WORKERS]]
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "pkg/services/webserver/router.hpp"
#include "pkg/services/webserver/server.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: http_bare_server PORT [IO_THREADS [WORKERS]]\n");
    return 2;
  }
  vantrel::webserver::Router router;
  router.Get("/", [](vantrel::webserver::ResponseWriter& w, vantrel::webserver::Request&) { w.WriteHeader(200); });
  vantrel::webserver::ServerOptions opts = vantrel::webserver::BlockingHandlerOptions();
  opts.Address = "127.0.0.1";
  opts.Port = std::atoi(argv[1]);
  opts.BodyBufferLimit = 1 << 20;
  if (argc > 2) opts.IoThreads = static_cast<unsigned>(std::atoi(argv[2]));
  if (argc > 3) opts.Workers = static_cast<unsigned>(std::atoi(argv[3]));
  vantrel::webserver::HttpServer server(opts, router.AsHandler());
  if (auto listened = server.Listen(); !listened) {
    fmt::print(stderr, "http_bare_server: {}\n", listened.error().Message());
    return 1;
  }
  auto served = server.Serve();
  fmt::print(stderr, "http_bare_server: {}\n", served.error().Message());
  return 1;
}
