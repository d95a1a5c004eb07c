#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/error.hpp"
#include "pkg/services/webserver/router.hpp"

namespace vantrel::webserver {

struct ServerOptions {
  // Host name or address to bind; empty binds every local address (IPv6 and IPv4).
  std::string Address;
  // TCP port; 0 picks a free one (see HttpServer::BoundPort).
  int Port = 0;
  // Bytes of a request body read before the handler runs. A longer body is cut
  // after BodyBufferLimit + 1 bytes, so that a limited reader of BodyBufferLimit
  // bytes can tell that it was passed; such a connection is closed after the answer.
  int64_t BodyBufferLimit = 0;
  // I/O threads, each with its own event loop and its own share of the connections
  // (a new connection goes to a thread not held by a handler, and of those to the one
  // with the fewest connections). Waiting costs no thread per connection.
  unsigned IoThreads = 4;
  // Threads that run handlers, which may block (on the stores). 0: each handler runs
  // on the I/O thread of its connection, which saves a hand-over (a wake-up of
  // another thread) per request; IoThreads then bounds the handlers blocked at once,
  // and a handler that stays blocked for a moment has its thread's loop taken over
  // by an added thread, so that it holds up no other connection.
  // With workers, a request's body is read before its handler runs; without, the
  // handler reads it from the connection as it asks for it, so that nothing of a
  // body is held before the request steps have seen its header.
  unsigned Workers = 64;
  // Client connections open at once; at the cap, new ones wait in the listen backlog
  // until one closes. 0: the descriptor limit less the room kept for the stores' and
  // Redis's connections and files (a quarter of it, at least 256).
  int MaxConnections = 0;
};

// The concurrency of a server whose handlers block on stores, as the node's do: each
// handler on the I/O thread of its connection, and a few more I/O threads than cores.
[[nodiscard]] ServerOptions BlockingHandlerOptions();

// Plain HTTP/1.1 with keep-alive around one Handler.
//
// Connections are accepted on the thread that calls Serve and handed to one of the
// I/O threads, which reads each request header asynchronously. With workers, the body
// is read too, and the complete request (or one whose body passed the buffer limit) is
// handed to a worker thread; without, the handler runs on the I/O thread as soon as
// the header is in, and reads the body from the connection. A body it leaves unread is
// read and counted, never kept, after the answer (or, for a chunked body, before it).
// The answer is then written back asynchronously, so an idle or slow client holds no
// worker. Requests of one connection are served one at a time, in order.
//
// Defaults of the plain server: no time-outs, at most 1 MiB of request header,
// "Expect: 100-continue" answered at once, "Date" and "Content-Length" added to
// every answer, an unlabelled body labelled "text/plain; charset=utf-8".
class HttpServer {
 public:
  HttpServer(ServerOptions options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. Fails with, e.g., "listen tcp :4550: bind: address already in use".
  [[nodiscard]] Status Listen();
  // The port being listened on, once Listen has succeeded.
  [[nodiscard]] int BoundPort() const;
  // Serves until the listener fails (its error) or Shutdown is called
  // ("http: Server closed"). Blocks the calling thread; call once, after Listen.
  [[nodiscard]] Status Serve();
  // Stops listening and serving; Serve returns. Safe to call from any thread.
  void Shutdown();

  // Implementation detail, named here so that connections can refer to it.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::webserver
