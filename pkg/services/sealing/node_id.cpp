/*
 * Joins host name, pid and 64 random bits on first use, then keeps returning that one string.
 */
#include "pkg/services/sealing/node_id.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <random>

namespace vantrel::sealing {

std::string MakeNodeId(const std::string& host, long pid, uint64_t random) {
  return fmt::format("{}:{}:{:016x}", host, pid, random);
}

const std::string& NodeId() {
  static const std::string id = [] {
    // Zeroed and one byte longer than gethostname may fill, so a truncated name still ends in NUL.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "%s", "unknown");
    std::random_device source;
    // One draw yields 32 bits, so two fill the word.
    const uint64_t random = (static_cast<uint64_t>(source()) << 32) | source();
    return MakeNodeId(host, static_cast<long>(::getpid()), random);
  }();
  return id;
}

}  // namespace vantrel::sealing
