#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <string>

// A stand-in for the node in tests of the vantrel-cli program.
namespace vantrel::testing {

// Listens on a free port of 127.0.0.1, answers one HTTP request with a canned answer and
// hands back what it received: Received() waits for that request and may be called once.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    received_ = std::async(std::launch::async, [this, answer = std::move(answer)] { return serve(answer); });
  }
  ~OneShotServer() { ::close(fd_); }

  [[nodiscard]] std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Received() { return received_.get(); }

 private:
  std::string serve(const std::string& answer) {
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return "";
    std::string data;
    char buf[4096];
    for (;;) {
      size_t headerEnd = data.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        size_t length = 0;
        size_t at = data.find("Content-Length: ");
        if (at != std::string::npos && at < headerEnd) length = std::stoul(data.substr(at + 16));
        if (data.size() >= headerEnd + 4 + length) break;
      }
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    (void)!::write(conn, answer.data(), answer.size());
    ::close(conn);
    return data;
  }

  int fd_;
  uint16_t port_ = 0;
  std::future<std::string> received_;
};

// The value of header `name` in a raw HTTP request ("" when it is absent).
inline std::string headerOf(const std::string& request, const std::string& name) {
  size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return request.substr(at, request.find("\r\n", at) - at);
}

}  // namespace vantrel::testing
