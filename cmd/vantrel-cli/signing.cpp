/*
 * Builds the Authorization value of a signed request. AuthorizationHeader has HmacMessage lay the
 * request facts out as text, computes the MAC of that text with the secret, and puts the key id in
 * front.
 */
#include "cmd/vantrel-cli/signing.hpp"

#include <sodium.h>

#include <cctype>

#include "cmd/vantrel-cli/codec.hpp"

namespace vantrel::cli {

namespace {

std::string upperCased(std::string text) {
  // toupper is undefined for negative values other than EOF, which a plain char above 0x7F can be,
  // hence the unsigned cast.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string bodyDigest(std::string_view body) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(body.data()), body.size());
  return Base64Encode(digest, sizeof digest);
}

std::string hmacSha256Base64(std::string_view secret, std::string_view message) {
  crypto_auth_hmacsha256_state state;
  // The multi-part calls accept a key of any length, while libsodium's one-shot function expects
  // exactly 32 bytes.
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const uint8_t*>(message.data()), message.size());
  uint8_t mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&state, mac);
  sodium_memzero(&state, sizeof state);
  return Base64Encode(mac, sizeof mac);
}

}  // namespace

std::string HmacMessage(const RequestFacts& facts) {
  std::string message = upperCased(facts.Method);
  for (std::string_view line : {std::string_view(facts.Path), std::string_view(facts.ChainId),
                                std::string_view(facts.Timestamp), std::string_view(facts.ContentType)}) {
    // The separator is added even for an empty field, so a request without a content type keeps a
    // blank fifth line and the digest stays on the sixth.
    message.push_back('\n');
    message.append(line);
  }
  message.push_back('\n');
  message.append(bodyDigest(facts.Body));
  return message;
}

std::string AuthorizationHeader(std::string_view keyId, std::string_view secret, const RequestFacts& facts) {
  std::string header = "VT1-HMAC-SHA256 ";
  header.append(keyId).push_back(':');
  header.append(hmacSha256Base64(secret, HmacMessage(facts)));
  return header;
}

}  // namespace vantrel::cli
