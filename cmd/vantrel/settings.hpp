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
inline constexpr const char* kDefaultMetricsListen = "127.0.0.1";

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
  // VANTREL_METRICS_PORT: the port of the Prometheus metrics listener; unset: none.
  std::optional<uint16_t> MetricsPort;
  // VANTREL_METRICS_LISTEN: the address that listener binds.
  std::string MetricsListen = kDefaultMetricsListen;
};

// Looks up one environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// The settings from the environment. An unset or empty variable keeps its default.
// Fails, naming the variable and what it must hold, for a port that is not a number
// from 1 to 65535 and for a chain id list with an empty or repeated entry.
[[nodiscard]] Result<Settings> ReadSettings(const EnvLookup& lookup);

// The node's settings, fixed once in main before anything else reads them.
void SetNodeSettings(Settings settings);
[[nodiscard]] const Settings& NodeSettings();

}  // namespace vantrel::node
