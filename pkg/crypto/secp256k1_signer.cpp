/*
 * Wraps libsecp256k1 for checking secret keys, deriving public keys and signing digests. The
 * functions share one context, which is built on the first call and kept until the process ends.
 */
#include "pkg/crypto/secp256k1_signer.hpp"

#include <secp256k1.h>

#include "pkg/crypto/sodium_adapter.hpp"
#include "pkg/errors/fatal.hpp"

namespace vantrel::crypto::secp256k1 {
namespace {

const secp256k1_context* context() {
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // so the randomising is finished before any caller sees the context.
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

}  // namespace

bool IsValidSecretKey(const std::array<uint8_t, 32>& secret) {
  return secp256k1_ec_seckey_verify(context(), secret.data()) == 1;
}

std::optional<std::array<uint8_t, 33>> PublicKeyOf(const std::array<uint8_t, 32>& secret) {
  secp256k1_pubkey pubkey;
  if (!secp256k1_ec_pubkey_create(context(), &pubkey, secret.data())) return std::nullopt;
  std::array<uint8_t, 33> out{};
  // In: the room in the buffer; out: the bytes written, which is 33 for the compressed form.
  size_t size = out.size();
  secp256k1_ec_pubkey_serialize(context(), out.data(), &size, &pubkey, SECP256K1_EC_COMPRESSED);
  return out;
}

Result<std::vector<uint8_t>> SignDigest(const std::array<uint8_t, 32>& secret, const std::array<uint8_t, 32>& digest) {
  // Checked up front because the signing call returns the same 0 for a bad key as for a failed
  // nonce, and the two need different messages.
  if (!IsValidSecretKey(secret)) return Fail("secret key is not between 1 and N-1");
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_sign(context(), &sig, digest.data(), secret.data(), nullptr, nullptr)) {
    return Fail("secp256k1 could not produce a signature (no usable nonce)");
  }
  // The signer already gives low s; normalising again keeps the serialised form low-S
  // whatever produced `sig`.
  secp256k1_ecdsa_signature_normalize(context(), &sig, &sig);
  // The DER upper bound: 2 bytes of sequence header, then for r and s 2 bytes of header and up to
  // 33 of value each (a zero byte is prepended when the top bit is set), so 2 + 35 + 35 = 72.
  std::vector<uint8_t> der(72);
  size_t size = der.size();
  if (!secp256k1_ecdsa_signature_serialize_der(context(), der.data(), &size, &sig)) {
    return Fail("secp256k1 could not serialise the signature in DER");
  }
  // The length varies with r and s, so the unused tail is cut off.
  der.resize(size);
  return der;
}

}  // namespace vantrel::crypto::secp256k1
