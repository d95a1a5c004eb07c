/*
 * Creates secp256k1 key pairs, derives and normalises public keys, and checks signatures, with
 * keys as Base58 text and signatures as Base64 DER. Input text is decoded to bytes, passed to
 * libsecp256k1, and any public key that results is written back in compressed form. All curve
 * operations share one context, created on first use. Random bytes come from libsodium, and the
 * raw key buffers are overwritten after use.
 */
#include "cmd/vantrel-cli/keys.hpp"

#include <secp256k1.h>
#include <sodium.h>

#include <memory>

namespace vantrel::cli {

namespace {

// Lets unique_ptr release the context through the library's own function.
struct ContextDeleter {
  void operator()(secp256k1_context* ctx) const { secp256k1_context_destroy(ctx); }
};

// One context for signing-key checks and verification; contexts are safe to share
// for these read-only uses.
secp256k1_context* context() {
  // A function-local static is initialised exactly once, even when threads make the first call
  // together.
  static std::unique_ptr<secp256k1_context, ContextDeleter> ctx(secp256k1_context_create(SECP256K1_CONTEXT_NONE));
  return ctx.get();
}

std::string compressedBase58(const secp256k1_pubkey& pub) {
  // A compressed key is one prefix byte, which tells the parity of y, and the 32 bytes of x.
  uint8_t out33[33];
  size_t len = sizeof out33;
  secp256k1_ec_pubkey_serialize(context(), out33, &len, &pub, SECP256K1_EC_COMPRESSED);
  return Base58Encode(Bytes(out33, out33 + len));
}

}  // namespace

Bytes RandomBytes(size_t count) {
  // sodium_init may be called repeatedly: it returns 1 when the library is already initialised, so
  // only a negative value is a failure.
  if (sodium_init() < 0) throw std::runtime_error("the random source (libsodium) cannot be initialised");
  Bytes out(count);
  randombytes_buf(out.data(), out.size());
  return out;
}

Result<ChainKeyPair> GenerateChainKeyPair() {
  // The bound turns a broken random source into an error instead of an endless loop.
  for (int attempt = 0; attempt < 16; ++attempt) {
    Bytes secret = RandomBytes(32);
    secp256k1_pubkey pub;
    // Almost every 32-byte value is a valid scalar; redraw the rare one that is not.
    if (secp256k1_ec_seckey_verify(context(), secret.data()) == 1 &&
        secp256k1_ec_pubkey_create(context(), &pub, secret.data()) == 1) {
      // Leading zero bytes survive as "1" characters, so the text decodes to the same 32 bytes.
      ChainKeyPair pair{Base58Encode(secret), compressedBase58(pub)};
      // Overwrites the raw copy; the caller still holds the secret as text in the pair.
      sodium_memzero(secret.data(), secret.size());
      return pair;
    }
    sodium_memzero(secret.data(), secret.size());
  }
  return Fail("could not draw a valid secp256k1 key from the random source");
}

Result<std::string> PublicKeyOf(std::string_view privateKeyBase58) {
  auto bytes = Base58Decode(privateKeyBase58);
  // Empty text decodes successfully to no bytes, so it needs its own test.
  if (!bytes || bytes->empty()) return Fail("the private key is not Base58 text");
  // Leading zero bytes do not change the scalar; more than 32 significant bytes cannot be one.
  Bytes scalar(32, 0);
  size_t first = 0;
  while (first < bytes->size() && (*bytes)[first] == 0) ++first;
  size_t significant = bytes->size() - first;
  if (significant > 32) return Fail("the private key is larger than the curve order");
  // Aligns the number to the right, as the library expects 32 big-endian bytes. With 30
  // significant bytes the copy starts at index 2 and the first two stay zero; 33 bytes with one
  // leading zero also fit.
  std::copy(bytes->begin() + static_cast<long>(first), bytes->end(),
            scalar.begin() + static_cast<long>(32 - significant));
  secp256k1_pubkey pub;
  bool valid = secp256k1_ec_seckey_verify(context(), scalar.data()) == 1 &&
               secp256k1_ec_pubkey_create(context(), &pub, scalar.data()) == 1;
  // Both buffers are wiped before the result is examined, so an invalid key is overwritten as
  // well.
  sodium_memzero(scalar.data(), scalar.size());
  sodium_memzero(bytes->data(), bytes->size());
  if (!valid) return Fail("the private key is not a scalar between 1 and the curve order");
  return compressedBase58(pub);
}

// The parser accepts compressed and uncompressed keys; writing both in one form makes two texts of
// the same key comparable.
std::optional<std::string> CompressedPublicKey(std::string_view publicKeyBase58) {
  auto bytes = Base58Decode(publicKeyBase58);
  secp256k1_pubkey pub;
  if (!bytes || secp256k1_ec_pubkey_parse(context(), &pub, bytes->data(), bytes->size()) != 1) return std::nullopt;
  return compressedBase58(pub);
}

// Success is the empty optional; a string is the reason for refusal. The digest is used as given,
// so the caller does the hashing.
std::optional<std::string> CheckSignature(std::string_view publicKeyBase58, const std::array<uint8_t, 32>& digest,
                                          std::string_view signatureBase64) {
  auto pubBytes = Base58Decode(publicKeyBase58);
  secp256k1_pubkey pub;
  if (!pubBytes || secp256k1_ec_pubkey_parse(context(), &pub, pubBytes->data(), pubBytes->size()) != 1) {
    return "the chain's public key is not a Base58 secp256k1 public key";
  }
  auto der = Base64Decode(signatureBase64);
  if (!der) return "the signature is not Base64 text";
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_der(context(), &sig, der->data(), der->size()) != 1) {
    return "the signature is not a DER ECDSA signature";
  }
  secp256k1_ecdsa_signature normalized;
  // Returns 1 when the signature had to be changed, meaning its S was in the upper half. The
  // verify call would refuse such a signature anyway; testing here gives it a reason of its own.
  if (secp256k1_ecdsa_signature_normalize(context(), &normalized, &sig) == 1) {
    return "the signature is not in low-S form";
  }
  if (secp256k1_ecdsa_verify(context(), &sig, digest.data(), &pub) != 1) return "the signature does not verify";
  return std::nullopt;
}

}  // namespace vantrel::cli
