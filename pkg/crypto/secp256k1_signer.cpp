#include "pkg/crypto/secp256k1_signer.hpp"

#include <secp256k1.h>

#include <algorithm>

#include "pkg/crypto/sodium_adapter.hpp"
#include "pkg/errors/fatal.hpp"

namespace vantrel::crypto::secp256k1 {
namespace {

// The group order N, big-endian.
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41,
};

const secp256k1_context* context() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) Fatal("secp256k1: could not create the signing context");
    // Blinding against side channels; signatures stay deterministic.
    std::array<uint8_t, 32> seed{};
    RandomBytes(seed);
    if (!secp256k1_context_randomize(c, seed.data())) Fatal("secp256k1: could not randomise the signing context");
    Wipe(seed);
    return c;
  }();
  return ctx;
}

// x mod N for a 32-byte big-endian x; one subtraction suffices because 2^256 < 2N.
std::array<uint8_t, 32> reduceModOrder(const unsigned char* x) {
  std::array<uint8_t, 32> out{};
  std::copy(x, x + 32, out.begin());
  if (!std::lexicographical_compare(out.begin(), out.end(), kGroupOrder.begin(), kGroupOrder.end())) {
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
      int diff = int{out[i]} - int{kGroupOrder[i]} - borrow;
      borrow = diff < 0 ? 1 : 0;
      out[i] = static_cast<uint8_t>(diff + (borrow << 8));
    }
  }
  return out;
}

// RFC 6979 feeds the key with bits2octets(h1), the digest reduced modulo N; the library's
// own nonce function takes the digest unreduced, which differs for digests >= N.
int rfc6979ReducedDigest(unsigned char* nonce32, const unsigned char* msg32, const unsigned char* key32,
                         const unsigned char* algo16, void* data, unsigned int attempt) {
  const std::array<uint8_t, 32> reduced = reduceModOrder(msg32);
  return secp256k1_nonce_function_rfc6979(nonce32, reduced.data(), key32, algo16, data, attempt);
}

}  // namespace

bool IsValidSecretKey(const std::array<uint8_t, 32>& secret) {
  return secp256k1_ec_seckey_verify(context(), secret.data()) == 1;
}

std::optional<std::array<uint8_t, 33>> PublicKeyOf(const std::array<uint8_t, 32>& secret) {
  secp256k1_pubkey pubkey;
  if (!secp256k1_ec_pubkey_create(context(), &pubkey, secret.data())) return std::nullopt;
  std::array<uint8_t, 33> out{};
  size_t size = out.size();
  secp256k1_ec_pubkey_serialize(context(), out.data(), &size, &pubkey, SECP256K1_EC_COMPRESSED);
  return out;
}

Result<std::vector<uint8_t>> SignDigest(const std::array<uint8_t, 32>& secret, const std::array<uint8_t, 32>& digest) {
  if (!IsValidSecretKey(secret)) return Fail("secret key is not between 1 and N-1");
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_sign(context(), &sig, digest.data(), secret.data(), rfc6979ReducedDigest, nullptr)) {
    return Fail("secp256k1 could not produce a signature (no usable nonce)");
  }
  // The signer already gives low s; normalising again keeps the serialised form low-S
  // whatever produced `sig`.
  secp256k1_ecdsa_signature_normalize(context(), &sig, &sig);
  std::vector<uint8_t> der(72);
  size_t size = der.size();
  if (!secp256k1_ecdsa_signature_serialize_der(context(), der.data(), &size, &sig)) {
    return Fail("secp256k1 could not serialise the signature in DER");
  }
  der.resize(size);
  return der;
}

}  // namespace vantrel::crypto::secp256k1
