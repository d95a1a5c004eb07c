#include "pkg/repos/cache/redis/redis.hpp"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "pkg/metrics/node_registry.hpp"

namespace vantrel::redis {
namespace {

using SteadyClock = std::chrono::steady_clock;

// hiredis takes a timeout as a timeval; a zero timeval would mean "wait forever".
struct timeval timeLeft(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  return tv;
}

bool expired(SteadyClock::time_point deadline) { return SteadyClock::now() >= deadline; }

metrics::Counter& livenessFailures() {
  static metrics::Counter& failures = metrics::NodeRegistry().NewCounter(
      "vantrel_redis_liveness_failures_total", "Liveness checks of a chain's Redis server (PING) that failed.");
  return failures;
}
// Registered at start-up, so that the count reads 0 before the first failure.
[[maybe_unused]] metrics::Counter& livenessFailuresAtStart = livenessFailures();

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// One chain's place in the registry. Its own lock serialises the liveness check for
// that chain, so that concurrent first callers wait for one check, and a Redis that
// hangs holds up only the callers of its own chain.
struct Slot {
  sync::Mutex mutex;
  std::shared_ptr<ChainClient> client VANTREL_GUARDED_BY(mutex);
};

// The connection registry: chain id to its slot. The registry's lock guards the map
// only and is never held across a network wait. Never destroyed, so that a
// connection stays usable by other threads while the process exits.
struct Registry {
  sync::Mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots VANTREL_GUARDED_BY(mutex);
};
Registry& chainClients() {
  static Registry* registry = new Registry();
  return *registry;
}

std::shared_ptr<Slot> slotOf(const std::string& chainId) {
  Registry& registry = chainClients();
  sync::MutexLock lock(registry.mutex);
  auto& slot = registry.slots[chainId];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

}  // namespace

Client::Client(ClientOptions options)
    : options_(std::move(options)), addr_(fmt::format("{}:{}", options_.Host, options_.Port)) {}

Client::~Client() { Close(); }

void Client::Close() {
  sync::MutexLock lock(mutex_);
  closeLocked();
}

void Client::closeLocked() {
  if (conn_ != nullptr) redisFree(conn_);
  conn_ = nullptr;
}

Status Client::connect(SteadyClock::time_point deadline) {
  if (options_.Port < 1 || options_.Port > 65535) {
    return Fail(fmt::format("redis at {}: the port must be between 1 and 65535", addr_));
  }
  // An empty host names the local machine.
  std::string host = options_.Host.empty() ? "127.0.0.1" : options_.Host;
  conn_ = redisConnectWithTimeout(host.c_str(), static_cast<int>(options_.Port), timeLeft(deadline));
  if (conn_ == nullptr) return Fail(fmt::format("redis at {}: out of memory while connecting", addr_));
  if (conn_->err != 0) {
    std::string why = expired(deadline) ? "no answer before the deadline" : conn_->errstr;
    closeLocked();
    return Fail(fmt::format("error connecting to redis at {}: {}", addr_, why));
  }
  if (!options_.Password.empty()) {
    if (options_.Username.empty()) {
      if (auto s = command(deadline, "AUTH", {"AUTH", options_.Password}, nullptr); !s) return s;
    } else {
      if (auto s = command(deadline, "AUTH", {"AUTH", options_.Username, options_.Password}, nullptr); !s) return s;
    }
  }
  if (options_.DB > 0) {
    if (auto s = command(deadline, "SELECT", {"SELECT", std::to_string(options_.DB)}, nullptr); !s) return s;
  }
  return {};
}

// Sends one command on the open connection; any failure closes it.
Status Client::command(SteadyClock::time_point deadline, const char* step, std::initializer_list<std::string> args,
                       std::string* status) {
  if (expired(deadline)) {
    closeLocked();
    return Fail(fmt::format("redis {} at {}: no answer before the deadline", step, addr_));
  }
  redisSetTimeout(conn_, timeLeft(deadline));
  std::vector<const char*> argv;
  std::vector<size_t> argl;
  for (const auto& a : args) {
    argv.push_back(a.data());
    argl.push_back(a.size());
  }
  ReplyPtr reply(
      static_cast<redisReply*>(redisCommandArgv(conn_, static_cast<int>(argv.size()), argv.data(), argl.data())));
  if (!reply) {
    // A read that hit the socket timeout reports EAGAIN.
    bool timedOut = expired(deadline) || std::strcmp(conn_->errstr, std::strerror(EAGAIN)) == 0;
    std::string why = timedOut ? "no answer before the deadline" : std::string(conn_->errstr);
    closeLocked();
    return Fail(fmt::format("redis {} at {}: {}", step, addr_, why));
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    std::string serverError(reply->str, reply->len);
    closeLocked();
    return Fail(fmt::format("redis {} at {}: {}", step, addr_, serverError));
  }
  if (status != nullptr && (reply->type == REDIS_REPLY_STATUS || reply->type == REDIS_REPLY_STRING)) {
    status->assign(reply->str, reply->len);
  }
  return {};
}

Status Client::Ping(SteadyClock::time_point deadline) {
  sync::MutexLock lock(mutex_);
  if (conn_ != nullptr && conn_->err != 0) closeLocked();
  if (conn_ == nullptr) {
    if (auto s = connect(deadline); !s) return s;
  }
  std::string answer;
  if (auto s = command(deadline, "PING", {"PING"}, &answer); !s) return s;
  if (answer != "PONG") {
    closeLocked();
    return Fail(fmt::format("redis PING at {}: unexpected answer \"{}\"", addr_, answer));
  }
  return {};
}

ChainClient::ChainClient(std::string chainId, std::unique_ptr<Client> client)
    : chainId(std::move(chainId)), client(std::move(client)) {}

void ChainClient::Close() {
  {
    auto slot = slotOf(chainId);
    sync::MutexLock lock(slot->mutex);
    if (slot->client.get() == this) slot->client.reset();
  }
  client->Close();
}

Result<std::shared_ptr<ChainClient>> GetChainClient(const std::string& chainId, const std::string& host, int64_t port,
                                                    const std::string& username, const std::string& password,
                                                    int64_t dbIdx) {
  auto slot = slotOf(chainId);
  sync::MutexLock lock(slot->mutex);
  if (slot->client) return slot->client;
  auto client = std::make_unique<Client>(ClientOptions{host, port, username, password, dbIdx});
  if (auto s = client->Ping(SteadyClock::now() + kPingDeadline); !s) {
    livenessFailures().Inc();
    return Fail(s.error());
  }
  slot->client = std::make_shared<ChainClient>(chainId, std::move(client));
  return slot->client;
}

}  // namespace vantrel::redis
