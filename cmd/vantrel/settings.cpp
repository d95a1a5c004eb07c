#include "cmd/vantrel/settings.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace vantrel::node {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The value of `name`, or nothing when it is unset or empty.
std::string_view valueOf(const EnvLookup& lookup, const char* name) {
  const char* value = lookup(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

Result<uint16_t> parsePort(std::string_view name, std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return Fail(std::string(name) + " is \"" + std::string(text) + "\": give a port number from 1 to 65535");
  }
  return static_cast<uint16_t>(value);
}

Result<std::vector<std::string>> parseChainIds(std::string_view text) {
  std::vector<std::string> ids;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view id = trimmed(text.substr(0, comma));
    if (id.empty()) {
      return Fail("VANTREL_CHAIN_IDS holds an empty chain id: give chain ids separated by single commas");
    }
    // Two processors on one chain would both seal its pending transactions.
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
      return Fail("VANTREL_CHAIN_IDS names chain \"" + std::string(id) + "\" twice: give each chain id once");
    }
    ids.emplace_back(id);
    if (comma == std::string_view::npos) return ids;
    text.remove_prefix(comma + 1);
  }
}

Settings& nodeSettings() {
  static Settings settings;
  return settings;
}

}  // namespace

Result<Settings> ReadSettings(const EnvLookup& lookup) {
  Settings settings;
  if (auto uri = valueOf(lookup, "VANTREL_MONGO_URI"); !uri.empty()) settings.MongoUri = uri;
  if (auto ids = valueOf(lookup, "VANTREL_CHAIN_IDS"); !ids.empty()) {
    auto parsed = parseChainIds(ids);
    if (!parsed) return Fail(parsed.error());
    settings.ChainIds = std::move(*parsed);
  }
  if (auto port = valueOf(lookup, "VANTREL_PORT"); !port.empty()) {
    auto parsed = parsePort("VANTREL_PORT", port);
    if (!parsed) return Fail(parsed.error());
    settings.Port = *parsed;
  }
  if (auto port = valueOf(lookup, "VANTREL_METRICS_PORT"); !port.empty()) {
    auto parsed = parsePort("VANTREL_METRICS_PORT", port);
    if (!parsed) return Fail(parsed.error());
    settings.MetricsPort = *parsed;
  }
  if (auto listen = trimmed(valueOf(lookup, "VANTREL_METRICS_LISTEN")); !listen.empty()) {
    settings.MetricsListen = listen;
  }
  return settings;
}

void SetNodeSettings(Settings settings) { nodeSettings() = std::move(settings); }

const Settings& NodeSettings() { return nodeSettings(); }

}  // namespace vantrel::node
