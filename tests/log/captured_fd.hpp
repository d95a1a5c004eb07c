#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace vantrel::log::testing {

// An anonymous in-memory file that a hook writes to; Contents() reads everything
// written so far.
class CapturedFd {
 public:
  CapturedFd() : fd_(::memfd_create("log-capture", 0)) {}
  ~CapturedFd() { ::close(fd_); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  [[nodiscard]] int Fd() const { return fd_; }

  [[nodiscard]] std::string Contents() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace vantrel::log::testing
