/*
 * Computes CRC-32C over a byte range, eight bytes a step and then byte by byte for the rest, with
 * either the processor's instruction or tables built at compile time. Both ways invert the seed on
 * entry and the result on exit, so a result passed as the next seed continues the checksum.
 */
#include "tools/devstore/crc32c.hpp"

#include <array>

namespace vantrel::devstore {
namespace {

constexpr std::uint32_t kReflectedPolynomial = 0x82F63B78u;

// Eight tables for slicing-by-8: table[k][b] is the CRC of byte b followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<std::uint32_t, 256>, 8> tables{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? (crc >> 1) ^ kReflectedPolynomial : crc >> 1;
    }
    tables[0][b] = crc;
  }
  for (std::uint32_t b = 0; b < 256; ++b) {
    for (int k = 1; k < 8; ++k) {
      const std::uint32_t prev = tables[k - 1][b];
      // Feeds one more zero byte through the previous table's value, so the rows must be filled in
      // rising k.
      tables[k][b] = (prev >> 8) ^ tables[0][prev & 0xFFu];
    }
  }
  return tables;
}

constexpr auto kTables = MakeTables();

#if defined(__x86_64__)
// The same CRC through the processor's CRC32 instruction (SSE 4.2), eight bytes a step.
__attribute__((target("sse4.2"))) std::uint32_t Crc32cByInstruction(const void* data, std::size_t size,
                                                                    std::uint32_t seed) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t crc = ~seed;
  for (; size >= 8; size -= 8, p += 8) {
    std::uint64_t word;
    __builtin_memcpy(&word, p, sizeof word);
    crc = __builtin_ia32_crc32di(crc, word);
  }
  auto crc32 = static_cast<std::uint32_t>(crc);
  for (; size > 0; --size) crc32 = __builtin_ia32_crc32qi(crc32, *p++);
  return ~crc32;
}

// Set during static initialization. A call made earlier would see false and take the table path,
// with the same result.
const bool kHasCrc32Instruction = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

std::uint32_t Crc32c(const void* data, std::size_t size, std::uint32_t seed) {
#if defined(__x86_64__)
  if (kHasCrc32Instruction) return Crc32cByInstruction(data, size, seed);
#endif
  return Crc32cByTable(data, size, seed);
}

std::uint32_t Crc32cByTable(const void* data, std::size_t size, std::uint32_t seed) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::uint32_t crc = ~seed;
  while (size >= 8) {
    // The running CRC covers four bytes, so it is mixed into the first four only. Shifting the
    // bytes together keeps this independent of the machine's byte order.
    const std::uint32_t lo =
        crc ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
    // p[0] has seven bytes after it in this step and so uses table 7; p[7] has none and uses table
    // 0.
    crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^ kTables[4][lo >> 24] ^
          kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) {
    crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFFu];
  }
  return ~crc;
}

}  // namespace vantrel::devstore
