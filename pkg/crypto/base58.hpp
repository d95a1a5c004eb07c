#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.hpp"

// Base58 in the Bitcoin alphabet (1-9, A-Z, a-z without 0, O, I and l; "1" is digit zero),
// without version byte or checksum. Pure; thread safe.
namespace vantrel::crypto {

inline constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Each leading "1" becomes a 0x00 byte; the remaining characters, most significant first,
// give a number whose minimal big-endian bytes follow. An empty text gives no bytes.
// Fails on a character outside the alphabet, naming its position (not the character, as
// the text may be secret). Callers decoding a secret must wipe the result.
[[nodiscard]] Result<std::vector<uint8_t>> DecodeBase58(std::string_view text);

// The inverse: one "1" per leading zero byte, then the digits of the rest.
[[nodiscard]] std::string EncodeBase58(std::span<const uint8_t> bytes);

}  // namespace vantrel::crypto
