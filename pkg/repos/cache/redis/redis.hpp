#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/error.hpp"
#include "pkg/repos/interfaces.hpp"
#include "pkg/utils/sync/mutex.hpp"

struct redisContext;

namespace vantrel::redis {

// Connection settings of one Redis server. The connection is plain TCP.
struct ClientOptions {
  std::string Host;  // empty: the local machine
  int64_t Port = 0;
  std::string Username;  // sent only together with a non-empty Password
  std::string Password;  // empty: no AUTH at all
  int64_t DB = 0;        // SELECT only when above 0
};

// A Redis client over one connection, opened on first use and opened again after
// it broke. Every new connection authenticates (when a password is set) and
// selects its database (when the index is above 0) before any command. Safe for
// concurrent use: commands take turns on the connection. Passwords never appear
// in an error text.
class Client {
 public:
  explicit Client(ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // "host:port", as dialled (an empty host gives ":6379").
  [[nodiscard]] const std::string& Addr() const { return addr_; }

  // Sends "PING" and expects "PONG", connecting first when needed; the connect,
  // AUTH, SELECT and PING together must finish before `deadline`. On failure the
  // connection is closed. Errors name the failed step and the server's answer.
  [[nodiscard]] Status Ping(std::chrono::steady_clock::time_point deadline) VANTREL_EXCLUDES(mutex_);

  // Closes the connection; a later command opens a new one.
  void Close() VANTREL_EXCLUDES(mutex_);

 private:
  [[nodiscard]] Status connect(std::chrono::steady_clock::time_point deadline) VANTREL_REQUIRES(mutex_);
  [[nodiscard]] Status command(std::chrono::steady_clock::time_point deadline, const char* step,
                               std::initializer_list<std::string> args, std::string* status) VANTREL_REQUIRES(mutex_);
  void closeLocked() VANTREL_REQUIRES(mutex_);

  const ClientOptions options_;
  const std::string addr_;
  sync::Mutex mutex_;
  // The hiredis context is not safe for concurrent use: the lock makes commands take turns.
  redisContext* conn_ VANTREL_GUARDED_BY(mutex_) VANTREL_PT_GUARDED_BY(mutex_) = nullptr;
};

// One chain's Redis connection, shared by the connection registry and every
// bundle of the chain.
class ChainClient : public repos::ChainCache {
 public:
  ChainClient(std::string chainId, std::unique_ptr<Client> client);

  [[nodiscard]] const std::string& ChainId() const override { return chainId; }
  // Removes this connection from the registry (when it is the registered one) and closes it.
  void Close();

 private:
  std::string chainId;
  std::unique_ptr<Client> client;
};

// How long the liveness check of a new connection may take.
inline constexpr std::chrono::seconds kPingDeadline{5};

// The chain's Redis connection: the registered one for chainId (the other
// arguments are then not compared), or a new client checked with "PING" under a
// 5-second deadline and registered. A failed check closes the new client,
// registers nothing and returns the client's error. Safe for concurrent use;
// each chain gets exactly one connection.
[[nodiscard]] Result<std::shared_ptr<ChainClient>> GetChainClient(const std::string& chainId, const std::string& host,
                                                                  int64_t port, const std::string& username,
                                                                  const std::string& password, int64_t dbIdx);

}  // namespace vantrel::redis
