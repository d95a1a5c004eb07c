/*
 * Runs a command to its end and collects its output through a pipe that serves as both standard
 * output and standard error. Reading goes on until end of file or the deadline; after that the
 * child is killed if time ran out, and reaped in either case. RunPython() only puts the
 * interpreter and script in front of the arguments.
 */
#include "tests/support/python.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/process.hpp"

namespace vantrel::testing {

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("RunCommand: pipe: ") + std::strerror(errno));
  pid_t pid = -1;
  try {
    pid = StartTiedChild(argv, pipeFds[1]);
  } catch (...) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    throw;
  }
  ::close(pipeFds[1]);
  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  char buffer[4096];
  while (true) {
    // Worked out anew in each round, so a command that keeps printing cannot extend its time. Less
    // than 1 ms left rounds down to 0 and counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipeFds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the top, where the deadline check ends the loop.
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes once no process holds the write end, which is why the parent's copy is
    // closed before the loop.
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

CommandResult RunPython(const std::string& script, const std::vector<std::string>& args, std::chrono::seconds timeout) {
  std::vector<std::string> argv = {kPython, script};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, timeout);
}

}  // namespace vantrel::testing
