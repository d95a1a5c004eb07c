// Base58 decoding and private-key parsing.
//
// Properties: decoding succeeds exactly when every character is in the alphabet, and then
// encoding gives the text back; decoding an encoding gives the bytes back; a parsed key is
// the decoded number (1 <= d < N); a refusal never shows the key text.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "pkg/crypto/base58.hpp"
#include "pkg/crypto/crypto.hpp"

using vantrel::crypto::DecodeBase58;
using vantrel::crypto::EncodeBase58;
using vantrel::crypto::kBase58Alphabet;

namespace {

bool allInAlphabet(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return kBase58Alphabet.find(c) != std::string_view::npos; });
}

// The decoded bytes without leading zeros, left-padded to 32 bytes (when they fit).
bool equalsScalar(const std::vector<uint8_t>& decoded, const std::array<uint8_t, 32>& scalar) {
  auto first = std::find_if(decoded.begin(), decoded.end(), [](uint8_t b) { return b != 0; });
  const auto significant = static_cast<std::size_t>(decoded.end() - first);
  if (significant > 32) return false;
  return std::equal(first, decoded.end(), scalar.end() - static_cast<std::ptrdiff_t>(significant)) &&
         std::all_of(scalar.begin(), scalar.end() - static_cast<std::ptrdiff_t>(significant),
                     [](uint8_t b) { return b == 0; });
}

// A refusal is one of the fixed texts; the only variable part is the position of the
// first character outside the alphabet, so no part of the key can show.
bool isKeyFreeRefusal(const std::string& message, std::string_view text) {
  const std::string range = "a secp256k1 private key must be between 1 and N-1 (N = the group order)";
  if (message == "private key is empty: the chain needs the Base58 text of its private key") return text.empty();
  if (message == "private key is zero: " + range || message == "private key is out of range: " + range) {
    return allInAlphabet(text);
  }
  const std::size_t bad = text.find_first_not_of(kBase58Alphabet);
  return bad != std::string_view::npos &&
         message == "private key is not valid Base58: character " + std::to_string(bad + 1) +
                        " is not a Base58 digit (the Bitcoin alphabet has no 0, O, I or l)";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = DecodeBase58(text);
  FUZZ_CHECK(decoded.has_value() == allInAlphabet(text));
  if (decoded) FUZZ_CHECK(EncodeBase58(*decoded) == text);

  const std::span<const uint8_t> bytes(data, size);
  auto back = DecodeBase58(EncodeBase58(bytes));
  FUZZ_CHECK(back.has_value() && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));

  auto key = vantrel::crypto::ParsePrivateKey(text);
  if (key) {
    FUZZ_CHECK(decoded.has_value() && equalsScalar(*decoded, key->privateKey.Bytes()));
    FUZZ_CHECK(key->publicKey.compressed[0] == 0x02 || key->publicKey.compressed[0] == 0x03);
  } else {
    FUZZ_CHECK(isKeyFreeRefusal(key.error().Message(), text));
  }
  return 0;
}
