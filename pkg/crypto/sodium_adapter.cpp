/*
 * Adapts libsodium's hashing, MAC, comparison, Base64, random and wiping calls to the project's
 * types. The two stream classes keep the library's state in raw byte arrays, and functions that
 * need the library initialised see to it themselves, so callers have no setup step. A stream takes
 * its Update calls in order and then one Final.
 */
#include "pkg/crypto/sodium_adapter.hpp"

#include <sodium.h>

#include "pkg/errors/fatal.hpp"

namespace vantrel::crypto {
namespace {

// The state is built inside state_ through a cast, so a libsodium whose state is larger or more
// strictly aligned must stop the build rather than overrun the array.
static_assert(sizeof(crypto_generichash_state) <= 384, "Blake2b256::state_ is too small");
static_assert(alignof(crypto_generichash_state) <= 64, "Blake2b256::state_ is not aligned enough");

void ensureSodium() {
  // sodium_init gives 0 on first success, 1 when already initialised and -1 on failure, so
  // anything from 0 up will do. The static makes later calls cheap and the first one thread safe.
  static const bool ready = sodium_init() >= 0;
  if (!ready) Fatal("libsodium could not be initialised");
}

crypto_generichash_state* asState(std::array<unsigned char, 384>& storage) {
  return reinterpret_cast<crypto_generichash_state*>(storage.data());
}

}  // namespace

Blake2b256::Blake2b256() {
  ensureSodium();
  // No key is used. The output length is part of BLAKE2b's parameters, so it must match the digest
  // size passed to Final.
  crypto_generichash_init(asState(state_), nullptr, 0, crypto_generichash_BYTES);
}

Blake2b256::~Blake2b256() { sodium_memzero(state_.data(), state_.size()); }

void Blake2b256::Update(std::string_view bytes) {
  // Only the concatenated bytes matter: "ab" then "c" hashes like "abc".
  crypto_generichash_update(asState(state_), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void Blake2b256::Update(std::span<const uint8_t> bytes) {
  crypto_generichash_update(asState(state_), bytes.data(), bytes.size());
}

Hash32 Blake2b256::Final() {
  Hash32 digest{};
  // This finishes the state; hashing something else takes a new object.
  crypto_generichash_final(asState(state_), digest.data(), digest.size());
  return digest;
}

static_assert(sizeof(crypto_hash_sha256_state) <= 128, "Sha256Stream::state_ is too small");
static_assert(alignof(crypto_hash_sha256_state) <= 16, "Sha256Stream::state_ is not aligned enough");

Sha256Stream::Sha256Stream() {
  ensureSodium();
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()));
}

void Sha256Stream::Update(std::string_view bytes) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Hash32 Sha256Stream::Final() {
  Hash32 digest{};
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()), digest.data());
  return digest;
}

Hash32 Sha256(std::string_view bytes) {
  ensureSodium();
  Hash32 digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

Hash32 HmacSha256(std::string_view key, std::string_view message) {
  ensureSodium();
  crypto_auth_hmacsha256_state state;
  // The key may have any length; HMAC first hashes one longer than SHA-256's 64-byte block.
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  Hash32 mac{};
  crypto_auth_hmacsha256_final(&state, mac.data());
  // The state is derived from the key, so it is cleared before its stack space is reused.
  sodium_memzero(&state, sizeof state);
  return mac;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  ensureSodium();
  // Different lengths return at once, so the length is not hidden; for equal lengths the time does
  // not depend on where the contents differ.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string EncodeBase64(std::span<const uint8_t> bytes) {
  ensureSodium();
  // The length includes the terminating NUL: 32 bytes need 44 characters plus 1, so size is 45 and
  // the result is cut to 44.
  const size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the encoder writes a terminating NUL
  return out;
}

void RandomBytes(std::span<uint8_t> bytes) {
  ensureSodium();
  randombytes_buf(bytes.data(), bytes.size());
}

// Unlike a plain memset, sodium_memzero is not optimised away when the buffer is never read again.
void Wipe(std::span<uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

}  // namespace vantrel::crypto
