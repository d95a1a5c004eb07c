/*
 * Turns environment variables into one checked Settings value and holds the copy the whole process
 * reads. ReadSettings starts from the defaults and overrides a field only when its variable has a
 * value; the first bad value ends the read with an error, so no partly filled result gets out.
 * Main stores the result through SetNodeSettings before it starts the listeners and processors,
 * which read it through NodeSettings without a lock.
 */
#include "cmd/vantrel/settings.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace vantrel::node {

namespace {

// Strips spaces and tabs only, at both ends. The result is a view into `text`, empty when all of
// it is blank.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The value of `name`, or nothing when it is unset or empty.
std::string_view valueOf(const EnvLookup& lookup, const char* name) {
  // Unset and empty both become an empty view, so callers need one test. The view points into the
  // lookup's own storage and must be copied before that changes.
  const char* value = lookup(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

// A whole decimal number from `least` to `most`; anything else fails with `hint`.
Result<uint64_t> parseWhole(const char* name, std::string_view text, uint64_t least, uint64_t most,
                            std::string_view hint) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or leading blank and stops at the first non-digit, so "+5" and " 5"
  // fail by `ec`, "4550x" by `end`, and a number past 64 bits by `ec` again.
  if (ec != std::errc() || end != text.data() + text.size() || value < least || value > most) {
    return Fail(std::string(name) + " is \"" + std::string(text) + "\": " + std::string(hint));
  }
  return value;
}

Result<uint16_t> parsePort(const char* name, std::string_view text) {
  auto value = parseWhole(name, text, 1, 65535, "give a port number from 1 to 65535");
  if (!value) return Fail(value.error());
  return static_cast<uint16_t>(*value);
}

// Splits at commas and keeps the order: "a, b" gives "a" and "b". A trailing comma leaves an empty
// last piece, so "a," is refused, as is a value of blanks alone.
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

// The match is exact: "On" or "on " is refused.
Result<SealingMode> parseSealing(std::string_view text) {
  if (text == "on") return SealingMode::On;
  if (text == "off") return SealingMode::Off;
  if (text == "lease") return SealingMode::Lease;
  return Fail("VANTREL_SEALING is \"" + std::string(text) +
              "\": give on (seal every configured chain), off (serve the API only, seal nothing) or lease (seal each "
              "configured chain while this node holds its sealing lease)");
}

// Built with the defaults on first use, so a read before SetNodeSettings sees those and not the
// environment.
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
  if (auto skew = valueOf(lookup, "VANTREL_MAX_CLOCK_SKEW"); !skew.empty()) {
    auto parsed = parseWhole("VANTREL_MAX_CLOCK_SKEW", skew, 1, 86400, "give a number of seconds from 1 to 86400");
    if (!parsed) return Fail(parsed.error());
    settings.MaxClockSkewSeconds = static_cast<int64_t>(*parsed);
  }
  if (auto memory = valueOf(lookup, "VANTREL_MAX_BODY_MEMORY"); !memory.empty()) {
    // Below one body's limit, the largest body could never be held.
    auto parsed = parseWhole("VANTREL_MAX_BODY_MEMORY", memory, kMinBodyMemory, uint64_t{1} << 50,
                             "give a number of bytes of at least 104857601 (one body of the largest size)");
    if (!parsed) return Fail(parsed.error());
    settings.MaxBodyMemory = *parsed;
  }
  if (auto connections = valueOf(lookup, "VANTREL_MAX_CONNECTIONS"); !connections.empty()) {
    // The least is 1, so the 0 that means "derived" can come only from leaving the variable unset.
    auto parsed = parseWhole("VANTREL_MAX_CONNECTIONS", connections, 1, 1'000'000,
                             "give a number of connections from 1 to 1000000");
    if (!parsed) return Fail(parsed.error());
    settings.MaxConnections = static_cast<int>(*parsed);
  }
  if (auto port = valueOf(lookup, "VANTREL_METRICS_PORT"); !port.empty()) {
    auto parsed = parsePort("VANTREL_METRICS_PORT", port);
    if (!parsed) return Fail(parsed.error());
    settings.MetricsPort = *parsed;
  }
  // Trimmed before the test, so a blank value keeps the default address. The text is not checked
  // here.
  if (auto listen = trimmed(valueOf(lookup, "VANTREL_METRICS_LISTEN")); !listen.empty()) {
    settings.MetricsListen = listen;
  }
  if (auto sealing = valueOf(lookup, "VANTREL_SEALING"); !sealing.empty()) {
    auto parsed = parseSealing(sealing);
    if (!parsed) return Fail(parsed.error());
    settings.Sealing = *parsed;
  }
  // Checked in every sealing mode: a bad length stops the start even when no lease is used.
  if (auto seconds = valueOf(lookup, "VANTREL_SEALING_LEASE_SECONDS"); !seconds.empty()) {
    auto parsed = parseWhole("VANTREL_SEALING_LEASE_SECONDS", seconds, kMinSealingLeaseSeconds, kMaxSealingLeaseSeconds,
                             "give whole seconds from " + std::to_string(kMinSealingLeaseSeconds) + " to " +
                                 std::to_string(kMaxSealingLeaseSeconds));
    if (!parsed) return Fail(parsed.error());
    settings.SealingLeaseSeconds = static_cast<int>(*parsed);
  }
  return settings;
}

// Replaces the object in place, so references already handed out by NodeSettings see the new
// values; it must not run while another thread reads them.
void SetNodeSettings(Settings settings) { nodeSettings() = std::move(settings); }

const Settings& NodeSettings() { return nodeSettings(); }

}  // namespace vantrel::node
