#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/vantrel-cli/codec.hpp"
#include "pkg/errors/error.hpp"

// secp256k1 keys and signature checks for chain provisioning and verification.
namespace vantrel::cli {

struct ChainKeyPair {
  std::string PrivateKeyBase58;  // the 32-byte scalar, big-endian, in Base58
  std::string PublicKeyBase58;   // the 33-byte compressed public key in Base58
};

// A new key pair from the system's strong random source.
[[nodiscard]] Result<ChainKeyPair> GenerateChainKeyPair();

// `count` random bytes from the strong random source.
[[nodiscard]] Bytes RandomBytes(size_t count);

// The compressed public key (Base58) of a Base58 private key, or an error naming the fault.
[[nodiscard]] Result<std::string> PublicKeyOf(std::string_view privateKeyBase58);

// Checks a Base64 DER signature over a 32-byte digest with a Base58 public key
// (compressed or uncompressed). Returns nothing when it verifies, else why not.
[[nodiscard]] std::optional<std::string> CheckSignature(std::string_view publicKeyBase58,
                                                        const std::array<uint8_t, 32>& digest,
                                                        std::string_view signatureBase64);

// A Base58 public key (compressed or not) in compressed Base58 form, or nothing when it
// is not a secp256k1 public key.
[[nodiscard]] std::optional<std::string> CompressedPublicKey(std::string_view publicKeyBase58);

}  // namespace vantrel::cli
