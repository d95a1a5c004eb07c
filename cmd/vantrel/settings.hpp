#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.hpp"

namespace vantrel::node {

inline constexpr const char* kDefaultMongoUri = "mongodb://localhost:27017";
inline constexpr const char* kDefaultChainId = "rnvskV6szKgv4qkRtXpTnW2X9Kpt26J3TfWUbmJ3TaKM";
inline constexpr uint16_t kDefaultPort = 4550;
// The largest request body accepted, and the least body memory that can hold it (the
// limit and the one byte that tells a body past it).
inline constexpr int64_t kMaxRequestBodySize = 100 * 1048576;
inline constexpr uint64_t kMinBodyMemory = kMaxRequestBodySize + 1;
inline constexpr const char* kDefaultMetricsListen = "127.0.0.1";

// Which configured chains this node seals.
enum class SealingMode {
  On,     // every configured chain
  Off,    // none: the node serves the API only
  Lease,  // each configured chain while this node holds its sealing lease
};
inline constexpr int kDefaultSealingLeaseSeconds = 15;
inline constexpr int kMinSealingLeaseSeconds = 5;
inline constexpr int kMaxSealingLeaseSeconds = 3600;

// What the node may be told by its environment. Without any variable set these are
// the node's fixed values.
struct Settings {
  // VANTREL_MONGO_URI: the system database's connection string. It may hold a
  // password: never log it or put it into an error text.
  std::string MongoUri = kDefaultMongoUri;
  // VANTREL_CHAIN_IDS: the chains to serve, comma-separated, in order.
  std::vector<std::string> ChainIds{kDefaultChainId};
  // VANTREL_PORT: the API port.
  uint16_t Port = kDefaultPort;
  // VANTREL_SEALING: on, off or lease.
  SealingMode Sealing = SealingMode::On;
  // VANTREL_SEALING_LEASE_SECONDS: how long a taken or renewed sealing lease lasts.
  int SealingLeaseSeconds = kDefaultSealingLeaseSeconds;
  // VANTREL_MAX_CLOCK_SKEW: when set, a signed request's "Timestamp" must be Unix
  // seconds within this many seconds of the node's clock (a captured request then
  // cannot be replayed later). Unset: any text, as the MAC alone decides.
  std::optional<int64_t> MaxClockSkewSeconds;
  // VANTREL_MAX_BODY_MEMORY: request body bytes the node holds at once over all
  // requests; 0: a quarter of the machine's memory.
  uint64_t MaxBodyMemory = 0;
  // VANTREL_MAX_CONNECTIONS: client connections open at once; 0: derived from the
  // descriptor limit, with room kept for the stores' and Redis's connections.
  int MaxConnections = 0;
  // VANTREL_METRICS_PORT: the port of the Prometheus metrics listener; unset: none.
  std::optional<uint16_t> MetricsPort;
  // VANTREL_METRICS_LISTEN: the address that listener binds.
  std::string MetricsListen = kDefaultMetricsListen;
};

// Looks up one environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// The settings from the environment. An unset or empty variable keeps its default.
// Fails, naming the variable and what it must hold, for a port that is not a number
// from 1 to 65535, for a chain id list with an empty or repeated entry, for a clock
// skew, body memory or connection count that is not a whole number in its range, for a
// sealing mode other than on, off and lease, and for a lease length that is not a whole
// number of seconds within its bounds.
[[nodiscard]] Result<Settings> ReadSettings(const EnvLookup& lookup);

// The node's settings, fixed once in main before anything else reads them.
void SetNodeSettings(Settings settings);
[[nodiscard]] const Settings& NodeSettings();

}  // namespace vantrel::node
