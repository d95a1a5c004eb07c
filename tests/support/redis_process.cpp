/*
 * Starts a redis-server from a generated configuration file and returns once its port accepts a
 * connection. Each attempt takes a new port and rewrites the file before launching; only a server
 * that exited with the address in use leads to another attempt. The configuration, log and working
 * directory share dir_, which outlives process_ on destruction.
 */
#include "tests/support/redis_process.hpp"

#include <signal.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace vantrel::testing {
namespace {

constexpr const char* kRedisServer = "/usr/bin/redis-server";
constexpr int kStartAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(10);

}  // namespace

RedisProcess::RedisProcess(RedisOptions options) : options_(std::move(options)) {
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    port_ = FreePort();
    WriteConfig();
    process_.Start({kRedisServer, dir_.Path() + "/redis.conf"}, dir_.Path() + "/redis.log");
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (AcceptsConnections(port_)) return;
      // A server that has already exited ends the wait at once instead of using up the 10 s.
      if (!process_.Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool exited = !process_.Running();
    if (!exited) process_.Stop(SIGKILL);
    if (exited && Log().find("Address already in use") != std::string::npos && attempt < kStartAttempts) continue;
    throw std::runtime_error("redis-server did not start on port " + std::to_string(port_) + "; its log:\n" + Log());
  }
}

void RedisProcess::WriteConfig() const {
  // Truncation matters on a retry: the file must name only the new port.
  std::ofstream conf(dir_.Path() + "/redis.conf", std::ios::trunc);
  // "daemonize no" keeps the server in the process that was started, so Pid(), Stop() and the tie
  // to the parent thread act on the server itself.
  conf << "port " << port_ << "\n"
       << "bind 127.0.0.1\n"
       << "dir " << dir_.Path() << "\n"
       << "save \"\"\n"
       << "appendonly no\n"
       << "daemonize no\n"
       << "logfile \"\"\n";
  if (!options_.password.empty()) conf << "requirepass " << options_.password << "\n";
  if (!options_.aclUser.empty()) {
    // Enables the user with this password for all keys, channels and commands. The default user is
    // not changed by this line.
    conf << "user " << options_.aclUser << " on >" << options_.aclPassword << " ~* &* +@all\n";
  }
}

std::string RedisProcess::Log() const { return ReadFile(dir_.Path() + "/redis.log"); }

void RedisProcess::Stop() { process_.Stop(SIGTERM); }

}  // namespace vantrel::testing
