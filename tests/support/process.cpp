/*
 * Finds loopback ports and runs child processes tied to the thread that forked them.
 * StartTiedChild() forks and execs, and learns through a close-on-exec pipe whether the exec
 * worked; ChildProcess adds a log file and keeps the pid. A positive pid_ means a child that has
 * not been waited for yet. Running() and Stop() set it back to -1 once they have reaped the child,
 * because the kernel may then give that pid to another process, which must not be signalled.
 */
#include "tests/support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vantrel::testing {

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("FreePort: socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // The bind makes the kernel choose a port, and getsockname writes that choice back into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Copied before close(), which may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error("FreePort: cannot bind 127.0.0.1:0: " + why);
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool AcceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Makes a real connection and drops it at once, so the server sees a short-lived client at each
  // poll.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

ChildProcess::~ChildProcess() { Stop(SIGKILL); }

void DieWithParent(pid_t parent) noexcept {
  // The setting survives the exec of an ordinary program, so the server keeps it, but children
  // that the server forks do not inherit it.
  if (::prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(SIGKILL)) != 0) ::_exit(127);
  // The parent may have ended between fork and prctl; the child was handed on to another
  // parent then, and no signal would come.
  if (::getppid() != parent) ::_exit(127);
}

pid_t StartTiedChild(const std::vector<std::string>& argv, int outFd) {
  std::vector<char*> args;
  // execve wants non-const pointers but does not write through them. They point into argv's
  // strings, which outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Everything the child needs is made before the fork: between fork and exec it may
  // only make async-signal-safe calls (another thread may hold the allocator's lock).
  sigset_t none;
  sigemptyset(&none);
  // The child writes its errno here when it cannot start; exec closes it otherwise.
  int failure[2];
  // With O_CLOEXEC a successful exec closes the child's write end, and the parent's read below
  // then returns 0.
  if (::pipe2(failure, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("StartTiedChild: pipe: ") + std::strerror(errno));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(failure[0]);
    ::close(failure[1]);
    throw std::runtime_error("cannot start " + argv.at(0) + ": fork: " + std::strerror(err));
  }
  if (pid == 0) {
    DieWithParent(parent);
    // The child must not inherit a blocked-signal mask from a test thread.
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    // The copies made by dup2 do not carry close-on-exec, so the new program keeps descriptors 0
    // to 2.
    if (in >= 0 && ::dup2(in, STDIN_FILENO) >= 0 && ::dup2(outFd, STDOUT_FILENO) >= 0 &&
        ::dup2(outFd, STDERR_FILENO) >= 0) {
      // If the parent had a standard stream closed, open() may have returned 0, 1 or 2; closing
      // that would take away a stream just set up.
      if (in > STDERR_FILENO) ::close(in);
      ::execve(args[0], args.data(), environ);
    }
    const int err = errno;
    (void)!::write(failure[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(failure[1]);
  int childErr = 0;
  ssize_t n = 0;
  do {
    // Blocks until the child has exec'd, failed or died. This needs the parent's own write end
    // closed first, or end of file would never come. For a missing binary the child sends ENOENT,
    // and the caller gets an exception instead of a pid.
    n = ::read(failure[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(failure[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(childErr));
  }
  return pid;
}

void ChildProcess::Start(const std::vector<std::string>& argv, const std::string& logPath) {
  // A second start would lose the first pid. A child that ended by itself also counts as running
  // here until Running() or Stop() reaps it.
  if (pid_ > 0) throw std::runtime_error("ChildProcess::Start: " + argv.at(0) + " is already running");
  // O_APPEND keeps the output of earlier starts with the same path. The child gets its own copies
  // of the descriptor, so this one is closed whether or not the start succeeds.
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) throw std::runtime_error("cannot open " + logPath + ": " + std::strerror(errno));
  pid_t pid = -1;
  try {
    pid = StartTiedChild(argv, log);
  } catch (...) {
    ::close(log);
    throw;
  }
  ::close(log);
  pid_ = pid;
  status_ = 0;
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // With WNOHANG, 0 means that the child exists and has not changed state.
  if (r == 0) return true;
  status_ = status;
  pid_ = -1;
  return false;
}

// The result is the raw wait status, not an exit code: exit(3) gives 768 on Linux, so use
// WIFEXITED and WEXITSTATUS.
int ChildProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    // waitpid has no timeout of its own, so the wait is a poll every 5 ms against the deadline.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) break;
    // SIGKILL cannot be caught or ignored, so the wait after it may block without a limit of its
    // own.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  status_ = status;
  return status;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // An empty or unopened file inserts nothing and sets the stream's failbit; str() still returns
  // "".
  out << in.rdbuf();
  return out.str();
}

}  // namespace vantrel::testing
