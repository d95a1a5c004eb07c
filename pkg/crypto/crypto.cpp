/*
 * Turns the stored Base58 text of a private key into a key pair. The text is decoded, fitted into
 * a 32-byte scalar and checked for range while its public key is derived; only then is a
 * PrivateKey made, through the factory. From there the key has a single owner, since moving it
 * wipes the source and destruction wipes the bytes.
 */
#include "pkg/crypto/crypto.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "pkg/crypto/base58.hpp"
#include "pkg/crypto/secp256k1_signer.hpp"
#include "pkg/crypto/sodium_adapter.hpp"

namespace vantrel::crypto {

// The one place allowed to make a PrivateKey from bytes.
struct PrivateKeyFactory {
  static PrivateKey Make(const std::array<uint8_t, 32>& bytes) { return PrivateKey(bytes); }
};

PrivateKey::PrivateKey(PrivateKey&& other) noexcept : bytes_(other.bytes_) { Wipe(other.bytes_); }

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  // Without this test a self-move would wipe the very key it should keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    Wipe(other.bytes_);
  }
  return *this;
}

PrivateKey::~PrivateKey() { Wipe(bytes_); }

namespace {

constexpr std::string_view kKeyRangeHint = "a secp256k1 private key must be between 1 and N-1 (N = the group order)";

// The scalar's 32 big-endian bytes from the decoded ones; leading zero bytes do not
// change the value. Fails when the value needs more than 32 bytes.
Result<std::array<uint8_t, 32>> scalarBytes(const std::vector<uint8_t>& decoded) {
  // Only the bytes from the first non-zero one count towards the limit, so 33 bytes that start
  // with 0x00 are still accepted. Shorter values are right-aligned: the single byte 0x3A becomes
  // 31 zero bytes followed by 0x3A.
  auto first = std::find_if(decoded.begin(), decoded.end(), [](uint8_t b) { return b != 0; });
  const auto significant = static_cast<size_t>(decoded.end() - first);
  if (significant > 32) return Fail(std::string("private key is out of range: ") + std::string(kKeyRangeHint));
  std::array<uint8_t, 32> out{};
  std::copy(first, decoded.end(), out.begin() + (32 - significant));
  return out;
}

bool isZero(const std::array<uint8_t, 32>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

Result<KeyPair> keyPairOf(const std::array<uint8_t, 32>& scalar) {
  // Zero is tested first to get its own message; what PublicKeyOf then refuses is a scalar of N or
  // more.
  if (isZero(scalar)) return Fail(std::string("private key is zero: ") + std::string(kKeyRangeHint));
  std::optional<std::array<uint8_t, 33>> pub = secp256k1::PublicKeyOf(scalar);
  if (!pub) return Fail(std::string("private key is out of range: ") + std::string(kKeyRangeHint));
  return KeyPair{PrivateKeyFactory::Make(scalar), PublicKey{*pub}};
}

}  // namespace

Result<KeyPair> ParsePrivateKey(std::string_view privateKeyStr) {
  if (privateKeyStr.empty()) return Fail("private key is empty: the chain needs the Base58 text of its private key");
  Result<std::vector<uint8_t>> decoded = DecodeBase58(privateKeyStr);
  if (!decoded) return Fail(Annotate("private key is not valid Base58", decoded.error()));
  Result<std::array<uint8_t, 32>> scalar = scalarBytes(*decoded);
  // Wiped before the error check, so that the decoded bytes are also cleared when the scalar is
  // refused.
  Wipe(*decoded);
  if (!scalar) return Fail(scalar.error());
  Result<KeyPair> pair = keyPairOf(*scalar);
  Wipe(*scalar);
  return pair;
}

}  // namespace vantrel::crypto
