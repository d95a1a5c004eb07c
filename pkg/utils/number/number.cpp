/*
 * Converts unsigned 64-bit integers to big-endian bytes and parses them from decimal text,
 * wrapping one of two shared error values on failure.
 */
#include "pkg/utils/number/number.hpp"

#include <charconv>
#include <string>

namespace vantrel::number {

std::array<uint8_t, 8> Uint64ToBytes(uint64_t i) {
  std::array<uint8_t, 8> out{};
  // Index 0 shifts by 56 and index 7 by 0, so 0x0102 ends in the bytes 01 02.
  for (size_t k = 0; k < out.size(); ++k) out[k] = static_cast<uint8_t>(i >> (8 * (7 - k)));
  return out;
}

const Error& ErrSyntax() {
  static const Error e("invalid syntax (expected decimal digits 0-9 only)");
  return e;
}

const Error& ErrRange() {
  static const Error e("value out of range (largest is 18446744073709551615)");
  return e;
}

Result<uint64_t> ParseUint64(std::string_view text) {
  const std::string prefix = "parsing \"" + std::string(text) + "\"";
  // Tested up front because from_chars stops at the first non-digit and would accept the 12 of
  // "12a".
  const bool allDigits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!allDigits) return Fail(Wrap(prefix, ErrSyntax()));
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return Fail(Wrap(prefix, ErrRange()));
  if (ec != std::errc() || ptr != text.data() + text.size()) return Fail(Wrap(prefix, ErrSyntax()));
  return value;
}

}  // namespace vantrel::number
