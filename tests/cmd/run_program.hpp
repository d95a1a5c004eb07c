#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"

namespace vantrel::testing {

// A fresh directory under the system's temporary folder, removed with everything in
// it when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The MongoDB driver keeps statistics in a shared-memory segment named after the pid; a
// stale segment left by a process that died with the same pid makes the driver print a
// warning on standard error at load. Every program started here runs without the segment,
// so that its standard error can be compared byte for byte.
inline const std::string kNoDriverSharedMemory = "MONGOC_DISABLE_SHM=1";

struct ProgramRun {
  int exitCode = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::vector<std::string> args;     // after the program path
  std::vector<std::string> env;      // the whole environment (plus kNoDriverSharedMemory)
  std::optional<std::string> input;  // standard input; nullopt = closed descriptor
  std::filesystem::path cwd;         // empty = the test's own
  mode_t umask = 022;
};

// Runs `program` to completion with exactly the given environment; standard input
// comes from a file holding `input`, and both output streams are collected through
// files, so any amount of data passes without a deadlock.
inline ProgramRun RunProgram(const std::string& program, const ProgramOptions& opts) {
  ScratchDir io;
  const auto inPath = io.Path() / "stdin";
  const auto outPath = io.Path() / "stdout";
  const auto errPath = io.Path() / "stderr";
  if (opts.input) WriteText(inPath, *opts.input);

  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = opts.env;
  envStore.push_back(kNoDriverSharedMemory);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    DieWithParent(parent);
    int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    if (opts.input) {
      int inFd = ::open(inPath.c_str(), O_RDONLY);
      ::dup2(inFd, STDIN_FILENO);
    } else {
      ::close(STDIN_FILENO);
    }
    ::umask(opts.umask);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  ProgramRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = FileText(outPath);
  run.err = FileText(errPath);
  return run;
}

// A program running in the background in a process group of its own, its output
// collected in files. The destructor kills the whole group; the program itself also dies
// with the thread that started it (DieWithParent), should the test end without it.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string& program, const ProgramOptions& opts) {
    const auto outPath = io_.Path() / "stdout";
    const auto errPath = io_.Path() / "stderr";
    std::vector<std::string> argvStore{program};
    argvStore.insert(argvStore.end(), opts.args.begin(), opts.args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = opts.env;
    envStore.push_back(kNoDriverSharedMemory);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      DieWithParent(parent);
      ::setpgid(0, 0);
      int nullFd = ::open("/dev/null", O_RDONLY);
      int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(nullFd, STDIN_FILENO);
      ::dup2(outFd, STDOUT_FILENO);
      ::dup2(errFd, STDERR_FILENO);
      if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(127);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~BackgroundProgram() {
    if (pid_ > 0 && exitCode_ == kRunning) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  [[nodiscard]] std::string Out() const { return FileText(io_.Path() / "stdout"); }
  [[nodiscard]] std::string Err() const { return FileText(io_.Path() / "stderr"); }

  // Waits until `pred` holds, polling every 100 ms; false when the program ended or the
  // time ran out first.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      if (!Running()) return pred();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Sends `sig` to the whole group, as a terminal's Ctrl-C does with SIGINT.
  void SignalGroup(int sig) const { ::kill(-pid_, sig); }
  [[nodiscard]] pid_t Pid() const { return pid_; }

  bool Running() {
    if (exitCode_ != kRunning) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  // The exit status once the program ended (128 + signal for a signal), else -1.
  [[nodiscard]] int ExitCode() const { return exitCode_ == kRunning ? -1 : exitCode_; }

 private:
  static constexpr int kRunning = -1000;
  ScratchDir io_;
  pid_t pid_ = -1;
  int exitCode_ = kRunning;
};

// Splits text into lines at line feeds; a final line feed ends the last line.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

}  // namespace vantrel::testing
