#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "pkg/errors/error.hpp"

// Integer conversions with exact, documented byte and text forms. Pure; thread safe.
namespace vantrel::number {

// The 8 bytes of `i`, most significant first. Cannot fail.
[[nodiscard]] std::array<uint8_t, 8> Uint64ToBytes(uint64_t i);

// The causes ParseUint64 wraps, for callers that test with Is().
const Error& ErrSyntax();  // "invalid syntax (expected decimal digits 0-9 only)"
const Error& ErrRange();   // "value out of range (largest is 18446744073709551615)"

// Parses an unsigned decimal number of at most 64 bits: one or more digits 0-9 and
// nothing else (no sign, no space, no fraction; leading zeros allowed). On failure the
// error reads `parsing "<text>": <cause>` and wraps ErrSyntax() or ErrRange().
[[nodiscard]] Result<uint64_t> ParseUint64(std::string_view text);

}  // namespace vantrel::number
