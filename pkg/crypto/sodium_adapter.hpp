#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The project's only door to libsodium: BLAKE2b-256, SHA-256, HMAC-SHA-256, constant-time
// comparison, Base64, random bytes and wiping secrets.
// Every function is thread safe; libsodium is initialised once on first use.
namespace vantrel::crypto {

using Hash32 = std::array<uint8_t, 32>;

// An unkeyed BLAKE2b state with a 32-byte digest (no salt, no personalisation).
// Feed it with Update in any number of pieces; Final gives the digest of their
// concatenation. One state per thread.
class Blake2b256 {
 public:
  Blake2b256();
  Blake2b256(const Blake2b256&) = delete;
  Blake2b256& operator=(const Blake2b256&) = delete;
  ~Blake2b256();

  void Update(std::string_view bytes);
  void Update(std::span<const uint8_t> bytes);
  // The digest. The state must not be used afterwards.
  [[nodiscard]] Hash32 Final();

 private:
  alignas(64) std::array<unsigned char, 384> state_{};  // holds a crypto_generichash_state
};

// A SHA-256 state: Update in any number of pieces, then Final gives the digest of
// their concatenation (for hashing a body as it arrives). One state per thread.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view bytes);
  // The digest. The state must not be used afterwards.
  [[nodiscard]] Hash32 Final();

 private:
  alignas(16) std::array<unsigned char, 128> state_{};  // holds a crypto_hash_sha256_state
};

// SHA-256 of `bytes`.
[[nodiscard]] Hash32 Sha256(std::string_view bytes);

// HMAC-SHA-256 (RFC 2104) of `message`, keyed by the bytes of `key` (any length).
[[nodiscard]] Hash32 HmacSha256(std::string_view key, std::string_view message);

// Whether `a` and `b` hold the same bytes. The time taken depends only on the
// lengths, never on where the texts differ (for comparing MACs).
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Standard Base64 alphabet with "=" padding.
[[nodiscard]] std::string EncodeBase64(std::span<const uint8_t> bytes);

// Fills `bytes` from the system's cryptographically strong random source.
void RandomBytes(std::span<uint8_t> bytes);

// Overwrites `bytes` with zeros in a way the compiler cannot drop.
void Wipe(std::span<uint8_t> bytes);

}  // namespace vantrel::crypto
