#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vantrel::testing {

// Returns a TCP port on 127.0.0.1 that was free a moment ago (the kernel's choice for a
// bind to port 0). Another process may take it before you do: servers started by the
// fixtures below retry with a new port when theirs is taken.
[[nodiscard]] int FreePort();

// Whether something accepts TCP connections on 127.0.0.1:port right now.
[[nodiscard]] bool AcceptsConnections(int port);

// For a child between fork and exec; async-signal-safe. Has the kernel send the child
// SIGKILL when the thread that forked it ends, so that a test which crashes or is killed
// at its timeout takes its servers along, and ends the child at once (_exit(127)) when
// `parent` (the forking process's pid, taken before the fork) is already gone, since
// the signal would then never come. The child belongs to the forking *thread*: fork from
// a thread that outlives the child (a test's main thread), never from a short-lived one.
void DieWithParent(pid_t parent) noexcept;

// Starts `argv[0]` (a path) with `argv` and this process's environment, its standard
// input from /dev/null, its standard output and error on `outFd`, no signal blocked, and
// tied to the calling thread as DieWithParent says. Returns its pid (the caller reaps
// it); throws std::runtime_error when it cannot be started, a failed exec included.
// Safe to call from several threads at once.
[[nodiscard]] pid_t StartTiedChild(const std::vector<std::string>& argv, int outFd);

// A child process with standard output and error sent to a log file, started by
// StartTiedChild (so it dies with the thread that started it). The destructor kills it
// (SIGKILL) and reaps it. Not thread safe.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `argv[0]` (a path) with `argv`; throws std::runtime_error when it cannot.
  void Start(const std::vector<std::string>& argv, const std::string& logPath);
  // Sends `signal` and waits up to `timeout` for the exit; then SIGKILL. Returns the
  // wait status (as from waitpid), or -1 when nothing was running.
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the process is still running (reaps it when it has ended).
  [[nodiscard]] bool Running();
  [[nodiscard]] pid_t Pid() const { return pid_; }
  // The wait status of a process that ended by itself (valid when !Running()).
  [[nodiscard]] int ExitStatus() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// The whole content of a file ("" when it cannot be read).
[[nodiscard]] std::string ReadFile(const std::string& path);

}  // namespace vantrel::testing
