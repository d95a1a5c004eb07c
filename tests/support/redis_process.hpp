#pragma once

#include <string>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vantrel::testing {

struct RedisOptions {
  // When not empty: requirepass for the default user.
  std::string password;
  // When not empty: an ACL user with this name and password allowed every command and key.
  std::string aclUser;
  std::string aclPassword;
};

// A redis-server on a free port of 127.0.0.1, working in a temporary directory, with no
// persistence. The constructor returns once it accepts connections and throws
// std::runtime_error (with its log) otherwise; the destructor kills it. Not thread safe.
class RedisProcess {
 public:
  explicit RedisProcess(RedisOptions options = {});
  ~RedisProcess() = default;
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  // The server's process id (-1 once stopped).
  [[nodiscard]] pid_t Pid() const { return process_.Pid(); }
  [[nodiscard]] std::string Log() const;
  // Stops the server (SIGTERM) so that connections to Port() fail.
  void Stop();

 private:
  void WriteConfig() const;

  RedisOptions options_;
  TempDir dir_{"vantrel-redis"};
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace vantrel::testing
