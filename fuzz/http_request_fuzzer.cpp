// The HTTP request path: the server's parser (request line, header fields, bodies with a
// length, chunked bodies, "Expect: 100-continue", keep-alive), the body buffer limit and the
// body-size step, the router, and the header limit (see requestBytes).
//
// One server runs for the whole fuzzing session, with a 64-byte body limit so that the
// limit is within the fuzzer's reach. Each input is sent over a fresh connection, which is
// then half-closed. Properties: the server ends every exchange (answers and closes) within
// a few seconds and keeps accepting; every answer starts with a status line of a status
// the server can give; a body handed to a request is the declared length (when complete)
// and never more than the limit, and a body past the limit fails with the step's error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/check.hpp"
#include "pkg/services/webserver/lib/middleware/max_body_size.hpp"
#include "pkg/services/webserver/router.hpp"
#include "pkg/services/webserver/server.hpp"

namespace web = vantrel::webserver;

namespace {

constexpr int64_t kBodyLimit = 64;
constexpr size_t kPaddedFieldBytes = 128 << 10;
// Long enough for a heavily loaded machine; a server that never ends the exchange still fails.
constexpr int kExchangeTimeoutMs = 30'000;

// Reads the whole body through the body-size step's reader and checks what it delivers.
void readBodyStep(const web::Handler& next, web::ResponseWriter& w, web::Request& r) {
  std::string body;
  auto read = web::ReadAll(*r.Body, body);
  if (!read) {
    FUZZ_CHECK(read.error().Is(vantrel::middleware::ErrBodyTooLarge()));
    FUZZ_CHECK(static_cast<int64_t>(body.size()) == kBodyLimit);
    w.WriteHeader(413);
    (void)w.Write(read.error().Message());
    return;
  }
  FUZZ_CHECK(static_cast<int64_t>(body.size()) <= kBodyLimit);
  if (r.ContentLength >= 0) FUZZ_CHECK(static_cast<int64_t>(body.size()) == r.ContentLength);
  next(w, r);
}

void echoHandler(web::ResponseWriter& w, web::Request& r) {
  w.Header().Set("Content-Type", "text/plain");
  (void)w.Write(r.Method + " " + r.Path + "?" + r.RawQuery);
}

void itemHandler(web::ResponseWriter& w, web::Request& r) {
  FUZZ_CHECK(!r.PathValue("id").empty());
  (void)w.Write(std::string(r.PathValue("id")) + "=" + r.QueryValue("x"));
}

struct FuzzServer {
  web::Router router;
  std::unique_ptr<web::HttpServer> server;
  std::thread serving;
  int port = 0;
};

// Never destroyed: the server's threads run until the process ends.
FuzzServer& startServer() {
  static FuzzServer& s = *new FuzzServer;
  s.router.Use(vantrel::middleware::MaxRequestBodySize(kBodyLimit));
  s.router.Use(
      [](web::Handler next) { return [next](web::ResponseWriter& w, web::Request& r) { readBodyStep(next, w, r); }; });
  s.router.Post("/echo", echoHandler);
  s.router.Get("/echo", echoHandler);
  s.router.Get("/items/{id}", itemHandler);
  s.router.Group("/v1").Get("/items/{id}", itemHandler);
  s.server = std::make_unique<web::HttpServer>(
      web::ServerOptions{
          .Address = "127.0.0.1", .Port = 0, .BodyBufferLimit = kBodyLimit, .IoThreads = 2, .Workers = 4},
      s.router.AsHandler());
  FUZZ_CHECK(s.server->Listen().has_value());
  s.port = s.server->BoundPort();
  s.serving = std::thread([] { (void)s.server->Serve(); });
  s.serving.detach();
  return s;
}

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Out of local ports or backlog is the client's trouble: wait a little. A refused
  // connection means the server stopped accepting.
  for (int attempt = 0; ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++attempt) {
    const int err = errno;
    if ((err != EADDRNOTAVAIL && err != EAGAIN) || attempt == 200) {
      std::fprintf(stderr, "connect to the server failed: %s\n", std::strerror(err));
      FUZZ_CHECK(!"the server accepts connections");
    }
    ::usleep(10'000);
  }
  return fd;
}

// Sends everything it can (the server may close early) and then half-closes.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
}

// Everything the server writes until it closes; a silent, open connection is a failure.
std::string receiveAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kExchangeTimeoutMs) != 1) {
      std::fprintf(stderr, "no end of the exchange after %d ms; received so far:\n%s\n", kExchangeTimeoutMs,
                   out.c_str());
      FUZZ_CHECK(!"the server ended the exchange");
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Closes with a reset, so that fuzzing leaves no socket waiting in TIME_WAIT.
void closeAbruptly(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void checkStatusLine(const std::string& answer) {
  if (answer.empty()) return;
  static const std::set<std::string> kStatuses = {"100", "200", "400", "404", "405", "413", "431"};
  FUZZ_CHECK(answer.rfind("HTTP/1.1 ", 0) == 0 || answer.rfind("HTTP/1.0 ", 0) == 0);
  FUZZ_CHECK(answer.size() >= 12 && kStatuses.count(answer.substr(9, 3)) == 1);
}

// An input that starts with byte 0x01 gets a 128 KiB header field after its first line, so
// that the header limit is within the fuzzer's reach without megabyte inputs.
std::string requestBytes(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.empty() || bytes[0] != '\x01') return bytes;
  bytes.erase(0, 1);
  const size_t lineEnd = bytes.find("\r\n");
  const size_t at = lineEnd == std::string::npos ? bytes.size() : lineEnd + 2;
  bytes.insert(at, "X-Pad: " + std::string(kPaddedFieldBytes, 'a') + "\r\n");
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzServer& server = startServer();
  const int fd = connectTo(server.port);
  sendAll(fd, requestBytes(data, size));
  const std::string answer = receiveAll(fd);
  closeAbruptly(fd);
  checkStatusLine(answer);
  return 0;
}
