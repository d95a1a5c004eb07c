/*
 * Runs the dev store as a child process and polls until it can be used. The constructor picks the
 * first port and Start() does the launch; Restart() goes through Start() too, so port, dbpath and
 * log file carry over unless the port turns out to be taken. In the class, process_ is declared
 * after both directories and so is destroyed first: the server is dead before its files are
 * removed.
 */
#include "tests/support/devstore_process.hpp"

#include <signal.h>

#include <stdexcept>
#include <thread>

namespace vantrel::testing {
namespace {

// Counts the first launch too, so one Start() changes the port at most four times.
constexpr int kStartAttempts = 5;
// Applies to each attempt. A server that is still running when it expires is killed and not
// retried.
constexpr auto kStartTimeout = std::chrono::seconds(10);

}  // namespace

std::string DevstoreProcess::BinaryPath() { return std::string(VANTREL_BINARY_DIR) + "/tools/devstore/devstore"; }

DevstoreProcess::DevstoreProcess(DevstoreOptions options) : options_(std::move(options)) {
  port_ = FreePort();
  Start();
}

std::string DevstoreProcess::Uri() const { return "mongodb://127.0.0.1:" + std::to_string(port_); }

std::string DevstoreProcess::Log() const { return ReadFile(logDir_.Path() + "/devstore.log"); }

void DevstoreProcess::Start() {
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    std::vector<std::string> argv = {BinaryPath(),
                                     "--port",
                                     std::to_string(port_),
                                     "--dbpath",
                                     dbpath_.Path(),
                                     "--journal-commit-ms",
                                     std::to_string(options_.journalCommitMs)};
    argv.insert(argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    process_.Start(argv, logDir_.Path() + "/devstore.log");
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The port accepts connections from the moment it listens, a little before the
      // server says where it listens; tests read that line.
      if (AcceptsConnections(port_) && Log().find("devstore: listening on") != std::string::npos) return;
      if (!process_.Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Taken before Stop(), since Running() returns false after it in either case.
    const bool exited = !process_.Running();
    if (!exited) process_.Stop(SIGKILL);
    // Someone else took the port between FreePort() and the bind: try another one.
    if (exited && Log().find("Address already in use") != std::string::npos && attempt < kStartAttempts) {
      port_ = FreePort();
      continue;
    }
    throw std::runtime_error("devstore did not start on port " + std::to_string(port_) + "; its log:\n" + Log());
  }
}

int DevstoreProcess::Stop() { return process_.Stop(SIGTERM); }

void DevstoreProcess::Kill() { process_.Stop(SIGKILL); }

void DevstoreProcess::Restart() {
  // Waits until the old server is reaped; ChildProcess::Start() throws while it still holds a pid.
  // With nothing running this returns -1 and changes nothing.
  process_.Stop(SIGTERM);
  Start();
}

}  // namespace vantrel::testing
