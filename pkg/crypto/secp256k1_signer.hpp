#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "pkg/errors/error.hpp"

// The project's only door to libsecp256k1. One context serves the whole process: it is
// created and randomised on first use and only read afterwards, so every function here
// is safe to call from several threads at once.
namespace vantrel::crypto::secp256k1 {

// True when `secret` is a scalar d with 1 <= d <= N-1.
[[nodiscard]] bool IsValidSecretKey(const std::array<uint8_t, 32>& secret);

// d x G in compressed SEC form; nullopt when `secret` is not a valid secret key.
[[nodiscard]] std::optional<std::array<uint8_t, 33>> PublicKeyOf(const std::array<uint8_t, 32>& secret);

// An ECDSA signature over the 32-byte `digest` taken as it is (no further hashing), with
// the library's default nonce, RFC 6979 with HMAC-SHA-256 (key = d, h1 = the digest, which
// the nonce function reduces modulo N as RFC 6979 asks), and s in low form (s <= N/2),
// serialised in DER (at most 72 bytes). Fails only when `secret` is
// invalid or the library cannot produce a signature; the error says which.
[[nodiscard]] Result<std::vector<uint8_t>> SignDigest(const std::array<uint8_t, 32>& secret,
                                                      const std::array<uint8_t, 32>& digest);

}  // namespace vantrel::crypto::secp256k1
