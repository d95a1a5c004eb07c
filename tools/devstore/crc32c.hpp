#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::devstore {

// CRC-32C (Castagnoli), as used by OP_MSG checksums and by the journal's records.
// Pure function, safe to call concurrently. `seed` continues a previous result.
[[nodiscard]] std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t seed = 0);
// The same through lookup tables only; Crc32c uses the processor's CRC32 instruction where
// there is one.
[[nodiscard]] std::uint32_t Crc32cByTable(const void* data, std::size_t size, std::uint32_t seed = 0);

}  // namespace vantrel::devstore
