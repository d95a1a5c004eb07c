#include "pkg/services/webserver/server.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/services/webserver/server_impl.hpp"
#include "pkg/services/webserver/session.hpp"
#include "pkg/utils/parallel/parallel.hpp"

namespace vantrel::webserver {

namespace {

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

// Descriptors left for what is not a client connection: the stores' and Redis's
// connections, the listener, log and data files.
int DescriptorsKeptBack(int limit) { return std::max(256, limit / 4); }

}  // namespace

int ConnectionCapForDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 768;
  constexpr rlim_t kLargest = 1 << 20;
  const int soft = static_cast<int>(limit.rlim_cur == RLIM_INFINITY ? kLargest : std::min(limit.rlim_cur, kLargest));
  return std::max(16, soft - DescriptorsKeptBack(soft));
}

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

void ReportToStderr(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Handing each request to a separate worker pool costs a wake-up per request and
// contention on that pool's one queue, and one event loop shared by all threads costs the
// same again; bench/run shows both in GET /health's rate. Handlers block on the stores, so
// there are a few more threads than cores, and no more: at 64 connections on 15 cores, 16
// threads served 15% more requests than 64 did, at a lower p99, as fewer threads then wait
// for the store's locks and for a core (8 threads served half as many). Trade-off: a
// handler blocked on a slow store holds up the other connections of its thread, not the
// server.
ServerOptions BlockingHandlerOptions() {
  ServerOptions s;
  s.IoThreads = static_cast<unsigned>(std::max<size_t>(16, parallel::HardwareThreads() + 1));
  s.Workers = 0;
  return s;
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void HttpServer::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
  if (closed) return;
  if (ec) {
    if (IsTemporaryAcceptError(ec)) {
      // Out of descriptors or similar: wait a little longer each time, then retry.
      acceptDelay = std::min(std::max(acceptDelay * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      ReportToStderr(
          fmt::format("http: Accept error: {}; retrying in {}ms", LowerFirst(ec.message()), acceptDelay.count()));
      acceptRetry.expires_after(acceptDelay);
      acceptRetry.async_wait([this](beast::error_code) { accept(); });
      return;
    }
    return fail(Error(fmt::format("accept tcp {}: {}", listenText(), LowerFirst(ec.message()))));
  }
  acceptDelay = std::chrono::milliseconds(0);
  IoLane& lane = quietestLane();
  // Counted before the hand-over, so that the check below sees this connection.
  ++openConnections;
  if (!StartSession(std::move(socket), *this, lane)) --openConnections;
  if (openConnections.load() < connectionCap) return accept();
  // At the cap: new connections wait in the listen backlog until one closes. Paused first,
  // then checked again, so that a close in between is not missed.
  acceptPaused = true;
  if (openConnections.load() < connectionCap && acceptPaused.exchange(false)) accept();
}

void HttpServer::Impl::onConnectionClosed() {
  if (--openConnections < connectionCap && acceptPaused.exchange(false)) {
    asio::post(ioc, [this] {
      if (!closed) accept();
    });
  }
}

void HttpServer::Impl::stopAll() {
  ioc.stop();
  for (auto& lane : lanes) lane->ioc.stop();
}

void HttpServer::Impl::fail(Error err) {
  {
    sync::MutexLock lock(mu);
    if (!serveError) serveError = std::move(err);
  }
  stopAll();
}

HttpServer::HttpServer(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() = default;

Status HttpServer::Listen() {
  Impl& s = *impl_;
  std::string where = s.listenText();
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (s.opts.Address.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(s.opts.Port));
    dualStack = true;
  } else {
    tcp::resolver resolver(s.ioc);
    beast::error_code ec;
    auto results = resolver.resolve(s.opts.Address, std::to_string(s.opts.Port), ec);
    if (ec || results.empty()) {
      return Fail(fmt::format("listen tcp {}: lookup {}: {}", where, s.opts.Address,
                              ec ? LowerFirst(ec.message()) : "no such host"));
    }
    endpoint = results.begin()->endpoint();
  }

  beast::error_code ec;
  s.acceptor.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this machine: every IPv4 address then.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(s.opts.Port));
    dualStack = false;
    ec = {};
    s.acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Fail(fmt::format("listen tcp {}: socket: {}", where, LowerFirst(ec.message())));
  if (dualStack) s.acceptor.set_option(asio::ip::v6_only(false), ec);
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  s.acceptor.bind(endpoint, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: bind: {}", where, LowerFirst(ec.message())));
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fmt::format("listen tcp {}: listen: {}", where, LowerFirst(ec.message())));
  s.boundPort = s.acceptor.local_endpoint().port();
  return {};
}

int HttpServer::BoundPort() const { return impl_->boundPort; }

Status HttpServer::Serve() {
  Impl& s = *impl_;
  if (!s.acceptor.is_open()) return Fail("http: Server is not listening");
  s.accept();
  std::vector<std::thread> threads;
  for (auto& lane : s.lanes) threads.emplace_back([&ioc = lane->ioc] { ioc.run(); });
  s.watching = true;
  std::thread watch([&s] { s.watchLanes(); });
  s.ioc.run();
  s.stopAll();
  s.watching = false;
  watch.join();
  for (auto& t : threads) t.join();
  // Added threads leave their lane's stopped loop at once; a handler may still hold one.
  while (s.addedThreads.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  beast::error_code ignored;
  s.acceptor.close(ignored);
  sync::MutexLock lock(s.mu);
  if (s.serveError) return Fail(*s.serveError);
  return Fail("http: Server closed");
}

void HttpServer::Shutdown() {
  Impl& s = *impl_;
  s.closed = true;
  asio::post(s.ioc, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.acceptRetry.cancel();
  });
  s.stopAll();
}

}  // namespace vantrel::webserver
