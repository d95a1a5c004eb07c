#pragma once

#include <cstdint>
#include <string>

namespace vantrel::sealing {

// This process's name as a lease holder: "host:pid:random", the random part 16 hexadecimal
// digits, so that a restarted node (even with the same pid) is a new holder. The same text
// for every call in one process. Safe to call from any thread.
[[nodiscard]] const std::string& NodeId();

// The parts as NodeId joins them.
[[nodiscard]] std::string MakeNodeId(const std::string& host, long pid, uint64_t random);

}  // namespace vantrel::sealing
