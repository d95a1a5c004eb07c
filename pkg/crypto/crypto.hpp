#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "pkg/errors/error.hpp"

// Private and public keys of the chain's secp256k1 signing key.
namespace vantrel::crypto {

// A secp256k1 secret scalar d, 1 <= d <= N-1, as 32 big-endian bytes. Only ParsePrivateKey
// makes one. Move-only; its bytes are wiped when it is destroyed or moved from.
class PrivateKey {
 public:
  PrivateKey(PrivateKey&& other) noexcept;
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();

  [[nodiscard]] const std::array<uint8_t, 32>& Bytes() const { return bytes_; }

 private:
  explicit PrivateKey(const std::array<uint8_t, 32>& bytes) : bytes_(bytes) {}
  friend struct PrivateKeyFactory;

  std::array<uint8_t, 32> bytes_{};
};

// d x G in compressed SEC form (0x02 or 0x03, then the 32-byte x coordinate).
struct PublicKey {
  std::array<uint8_t, 33> compressed{};
};

struct KeyPair {
  PrivateKey privateKey;
  PublicKey publicKey;
};

// Reads a chain's stored private-key text: Base58 (Bitcoin alphabet, each leading "1" a
// zero byte, no version byte, no checksum) of d's big-endian bytes. Refuses, with an error
// that names the fault but never shows the key, a text that is empty, holds a character
// outside the alphabet (such as 0, O, I or l), or gives d = 0 or d >= N. Intermediate
// buffers are wiped. Thread safe.
[[nodiscard]] Result<KeyPair> ParsePrivateKey(std::string_view privateKeyStr);

}  // namespace vantrel::crypto
