/*
 * Binds a TCP listener and, when asked, a Unix-socket one, then runs an accept loop on each and
 * hands every accepted connection to a detached thread. That thread takes whole messages from a
 * buffered reader, parses and runs them one at a time, and sends the replies in the same order.
 * Listening has to succeed before serving starts, since the loops use the stored descriptors.
 * Connection and request ids come from atomic counters shared by all threads, and a stop flag
 * together with a socket shutdown ends the loops.
 */
#include "tools/devstore/server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel::devstore {
namespace {

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed peer
// into an ordinary error; without it SIGPIPE would by default end the whole process, not just this
// connection.
bool WriteFull(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads whole messages from a socket through one buffer, so that a small request costs a
// single recv.
class MessageReader {
 public:
  // The member initializers have already set start_ and end_ to 0, so this first Allocate has no
  // old bytes to copy.
  explicit MessageReader(int fd) : fd_(fd) { Allocate(kInitialBuffer); }

  // The next whole message, valid until the next call; nullopt at end of stream or on a
  // bad length (then *error says why).
  std::optional<std::pair<const std::uint8_t*, std::size_t>> Next(std::string* error) {
    // With nothing unread, the offsets go back to 0 so that the whole buffer is free again. This
    // is also the moment to give up a large buffer, which is why the previous message is valid
    // only until this call.
    if (start_ == end_) {
      start_ = end_ = 0;
      if (capacity_ > kShrinkAbove) Allocate(kInitialBuffer);
    }
    if (!Fill(kHeaderBytes)) return std::nullopt;
    auto header = ParseHeader(buffer_.get() + start_);
    if (!header) {
      *error = header.error();
      return std::nullopt;
    }
    // The length counts the header too, and start_ has not moved past it, so the second Fill asks
    // for the whole message from its first byte.
    const auto length = static_cast<std::size_t>(header->messageLength);
    if (!Fill(length)) return std::nullopt;
    // Taken only after Fill, which may have moved the bytes or replaced the buffer.
    const std::uint8_t* message = buffer_.get() + start_;
    start_ += length;
    return std::make_pair(message, length);
  }

 private:
  static constexpr std::size_t kInitialBuffer = 64 * 1024;
  static constexpr std::size_t kShrinkAbove = 1024 * 1024;

  // A buffer of `capacity` bytes holding the unread bytes of the previous one. Not
  // cleared first: a message of 48 MB is received into it directly.
  void Allocate(std::size_t capacity) {
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    // The old buffer must still be in place here; the offsets are rebased only after its unread
    // bytes are copied to the front.
    if (end_ > start_) std::memcpy(fresh.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    buffer_ = std::move(fresh);
    capacity_ = capacity;
  }

  // Makes `size` bytes available from start_.
  bool Fill(std::size_t size) {
    // The room from start_ to the end of the buffer is too small. With capacity 65536, start_
    // 65000 and size 1000, only 536 bytes remain, so the unread bytes slide to the front; a size
    // above 65536 gets a new buffer of exactly that size.
    if (capacity_ - start_ < size) {
      if (capacity_ < size) {
        Allocate(size);
      } else {
        std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
    }
    while (end_ - start_ < size) {
      // Asks for as much as the buffer can hold, not just the missing bytes, so following messages
      // may arrive in the same call and wait between start_ and end_.
      const ssize_t n = ::recv(fd_, buffer_.get() + end_, capacity_ - end_, 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      end_ += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Whether a server accepts connections on the Unix socket at `address`.
bool SomeoneListens(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  // A socket file outlives the process that bound it, so only a successful connect shows that a
  // server is behind it.
  const bool connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return connected;
}

}  // namespace

std::expected<void, std::string> Server::Listen(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(fmt::format("cannot resolve --bind {}: {}", address, ::gai_strerror(rc)));
  }
  std::string lastError = "no address";
  // Tries the resolved addresses in turn and keeps the first that both binds and listens; the
  // others are not used.
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) {
      listenFd_ = fd;
      break;
    }
    // Read before close, which may overwrite errno.
    lastError = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (listenFd_ < 0) return std::unexpected(fmt::format("cannot listen on {}:{}: {}", address, port, lastError));
  // An IPv6 address gets brackets to keep its colons apart from the port's: "::1" with port 27017
  // becomes "[::1]:27017".
  address_ = address.find(':') != std::string::npos ? fmt::format("[{}]:{}", address, port)
                                                    : fmt::format("{}:{}", address, port);
  return {};
}

std::expected<void, std::string> Server::ListenUnix(const std::string& path) {
  sockaddr_un address{};
  // The path must leave room for a terminating zero, which the zeroed structure supplies because
  // the copy below leaves it out.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return std::unexpected(
        fmt::format("--socket {} must be a path of 1 to {} bytes", path, sizeof address.sun_path - 1));
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  struct stat existing {};
  // lstat does not follow symbolic links, so a link at this path is refused as not a socket, even
  // if it points to one.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return std::unexpected(
          fmt::format("--socket {} exists and is not a socket; remove it or choose another path", path));
    }
    if (SomeoneListens(address)) {
      return std::unexpected(
          fmt::format("--socket {} is served by a running server; stop it or choose another path", path));
    }
    ::unlink(path.c_str());  // left by a server that did not stop cleanly
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("cannot create a Unix socket: {}", std::strerror(errno)));
  // There is no access control: the socket is this user's only.
  const mode_t previous = ::umask(0177);
  // bind creates the socket file, with mode 0777 less the umask: 0177 leaves 0600. The umask
  // belongs to the whole process, so it is put back at once.
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(previous);
  if (!bound || ::listen(fd, 1024) != 0) {
    const std::string cause = std::strerror(errno);
    ::close(fd);
    return std::unexpected(fmt::format("cannot listen on --socket {}: {}", path, cause));
  }
  unixFd_ = fd;
  unixPath_ = path;
  return {};
}

void Server::Serve() {
  std::thread unixAcceptor;
  // The Unix loop gets its own thread because accept blocks; the TCP loop runs on the caller's.
  // Serve returns once both have ended.
  if (unixFd_ >= 0) unixAcceptor = std::thread([this] { AcceptLoop(unixFd_, false); });
  AcceptLoop(listenFd_, true);
  if (unixAcceptor.joinable()) unixAcceptor.join();
}

void Server::AcceptLoop(int listenFd, bool tcp) {
  while (!stopping_) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The waiting connection stays queued when descriptors run out, so retrying at once would
      // spin until another connection closes.
      if (errno == EMFILE || errno == ENFILE) {
        std::fprintf(stderr, "devstore: too many open connections (%s); waiting before accepting more\n",
                     std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      break;
    }
    // Sends small replies without Nagle's delay, which exists only for TCP.
    if (tcp) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    const std::uint64_t id = nextConnection_++;
    try {
      // Nobody joins this thread, so Serve can return while it still runs; the server, the runner
      // and the cursor table must outlive it.
      std::thread([this, fd, id] { HandleConnection(fd, id); }).detach();
    } catch (const std::system_error& e) {
      // Out of threads: refuse this connection and keep serving the others.
      std::fprintf(stderr, "devstore: cannot serve connection %llu: %s\n", static_cast<unsigned long long>(id),
                   e.what());
      ::close(fd);
    }
  }
}

void Server::Stop() {
  // Set before the shutdowns, so that a loop woken from accept by one of them sees the flag and
  // leaves.
  stopping_ = true;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  if (unixFd_ >= 0) {
    ::shutdown(unixFd_, SHUT_RDWR);
    ::unlink(unixPath_.c_str());
  }
}

void Server::HandleConnection(int fd, std::uint64_t id) {
  MessageReader reader(fd);
  std::string error;
  // Ends without an error text when the client disconnects, so only bad messages are logged below.
  while (auto message = reader.Next(&error)) {
    auto request = ParseRequest(message->first, message->second);
    if (!request) {
      error = "malformed message: " + request.error();
      break;
    }
    const BsonPtr reply = runner_.Run(*request, id);
    if (!reply) break;                                                 // closed on purpose, by a fail point
    // The command has already run by now; only its reply is dropped. Legacy requests are always
    // answered.
    if (!request->legacy && (request->flags & kMoreToCome)) continue;  // the client wants no reply
    const std::int32_t replyId = nextRequestId_++;
    const std::string bytes = request->legacy ? BuildOpReply(replyId, request->header.requestId, reply.get())
                                              : BuildOpMsg(replyId, request->header.requestId, reply.get());
    if (!WriteFull(fd, bytes)) break;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "devstore: closing connection %llu: %s\n", static_cast<unsigned long long>(id), error.c_str());
  }
  // Reached from every way out of the loop, so what the cursor table and the runner hold under
  // this id is released before the descriptor is closed.
  cursors_.CloseConnection(id);
  runner_.ConnectionClosed(id);
  ::close(fd);
}

}  // namespace vantrel::devstore
