#pragma once

#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vantrel::testing {

struct DevstoreOptions {
  // Passed as --journal-commit-ms.
  int journalCommitMs = 100;
  // Further command-line arguments.
  std::vector<std::string> extraArgs;
};

// A dev store (the built tools/devstore/devstore) on a free port of 127.0.0.1 with a fresh
// temporary --dbpath. The constructor returns once the server accepts connections and
// throws std::runtime_error (with the server's log) when it does not start within 10 s.
// The destructor kills the server and removes the dbpath. Not thread safe.
//
//   vantrel::testing::DevstoreProcess store;
//   mongoc_client_t* client = mongoc_client_new(store.Uri().c_str());
class DevstoreProcess {
 public:
  explicit DevstoreProcess(DevstoreOptions options = {});
  ~DevstoreProcess() = default;
  DevstoreProcess(const DevstoreProcess&) = delete;
  DevstoreProcess& operator=(const DevstoreProcess&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  // "mongodb://127.0.0.1:PORT"
  [[nodiscard]] std::string Uri() const;
  [[nodiscard]] const std::string& DbPath() const { return dbpath_.Path(); }
  // What the server wrote to standard output and error so far.
  [[nodiscard]] std::string Log() const;
  [[nodiscard]] bool Running() { return process_.Running(); }
  // The server's process id (for reading its resource use in benchmarks).
  [[nodiscard]] pid_t Pid() const { return process_.Pid(); }

  // Clean stop (SIGTERM): the server flushes its journal and exits. Returns the wait status.
  int Stop();
  // Crash (SIGKILL): nothing is flushed beyond what the server already wrote.
  void Kill();
  // Stops the server if it runs and starts it again on the same dbpath, on the same port
  // when that is still free (Port() tells). Throws like the constructor.
  void Restart();

  // Path of the devstore binary in the build tree.
  [[nodiscard]] static std::string BinaryPath();

 private:
  void Start();

  DevstoreOptions options_;
  TempDir dbpath_{"vantrel-devstore"};
  TempDir logDir_{"vantrel-devstore-log"};
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace vantrel::testing
