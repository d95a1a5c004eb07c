#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tools/devstore/commands.hpp"

namespace vantrel::devstore {

// Accepts TCP connections, and Unix-socket ones when asked to, and serves each on its own
// thread: read a message, run it, write the reply. A malformed message closes only its
// own connection.
class Server {
 public:
  Server(CommandRunner& runner, CursorTable& cursors) : runner_(runner), cursors_(cursors) {}

  // Binds and listens; fails with a text naming the address and the cause.
  [[nodiscard]] std::expected<void, std::string> Listen(const std::string& address, int port);
  // Also listens on a Unix socket at `path` (replacing a stale socket there), open to
  // this user only; fails with a text naming the path and the cause.
  [[nodiscard]] std::expected<void, std::string> ListenUnix(const std::string& path);
  // Accepts connections until Stop(); returns then.
  void Serve();
  // Stops accepting; safe to call from another thread.
  void Stop();
  [[nodiscard]] std::string Address() const { return address_; }

 private:
  void AcceptLoop(int listenFd, bool tcp);
  void HandleConnection(int fd, std::uint64_t id);

  CommandRunner& runner_;
  CursorTable& cursors_;
  int listenFd_ = -1;
  int unixFd_ = -1;
  std::string unixPath_;
  std::string address_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> nextConnection_{1};
  std::atomic<std::int32_t> nextRequestId_{1};
};

}  // namespace vantrel::devstore
