#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/services/webserver/io_lanes.hpp"
#include "pkg/services/webserver/server.hpp"
#include "pkg/utils/sync/mutex.hpp"
#include "pkg/utils/sync/thread_annotations.hpp"

// The state of one HttpServer, shared by its accepting loop (server.cpp), its I/O lanes
// (io_lanes.cpp) and its connections (session.cpp).
namespace vantrel::webserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// `text` with its first letter in lower case, as the server's error texts read.
[[nodiscard]] std::string LowerFirst(std::string text);
// Writes `text` and a line feed to standard error in one write.
void ReportToStderr(std::string_view text);
// The cap on open client connections under the process's descriptor limit, with room
// kept back for everything else the process opens.
[[nodiscard]] int ConnectionCapForDescriptorLimit();

struct HttpServer::Impl {
  Impl(ServerOptions o, Handler h) : opts(std::move(o)), handler(std::move(h)), workers(std::max(1u, opts.Workers)) {
    for (unsigned i = 0; i < std::max(1u, opts.IoThreads); ++i) lanes.push_back(std::make_unique<IoLane>());
    connectionCap = opts.MaxConnections > 0 ? opts.MaxConnections : ConnectionCapForDescriptorLimit();
  }
  ~Impl() {
    // Workers post their answers to sockets of the I/O lanes: let them end first.
    // Requests still queued are dropped (their connections close); running ones finish.
    workers.stop();
    workers.join();
  }

  void accept();
  void onAccept(const beast::error_code& ec, tcp::socket socket);
  // Accepts again after a connection closed, when accepting had paused at the cap.
  void onConnectionClosed();
  void fail(Error err) VANTREL_EXCLUDES(mu);
  void stopAll();
  // A lane not held by a handler, and of those the one with the fewest connections.
  IoLane& quietestLane();
  // Adds a thread to every lane whose threads have all been in handlers for a while.
  void watchLanes();
  void runAddedThread(IoLane& lane);
  std::string listenText() const { return fmt::format("{}:{}", opts.Address, opts.Port); }

  ServerOptions opts;
  Handler handler;
  // Runs the acceptor only, on the thread that calls Serve: a handler blocked on a
  // store never holds up accepting.
  asio::io_context ioc{1};
  // Accepting may pause at the connection cap; the loop runs on until stopped.
  asio::executor_work_guard<asio::io_context::executor_type> keepAccepting = asio::make_work_guard(ioc);
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  std::chrono::milliseconds acceptDelay{0};
  asio::thread_pool workers;
  std::atomic<bool> closed{false};
  std::atomic<bool> watching{false};
  // Client connections open now, and the most that may be; at the cap, new ones wait
  // in the listen backlog.
  std::atomic<int> openConnections{0};
  int connectionCap = 0;
  std::atomic<bool> acceptPaused{false};
  // Threads added to lanes that are still running.
  std::atomic<int> addedThreads{0};
  // Last, so that they go first: their connections, ending, tell the acceptor's loop.
  std::vector<std::unique_ptr<IoLane>> lanes;
  sync::Mutex mu;
  // The first failure of the listener, which ends Serve.
  std::optional<Error> serveError VANTREL_GUARDED_BY(mu);
  int boundPort = 0;
};

}  // namespace vantrel::webserver
