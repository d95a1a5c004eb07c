/*
 * Converts between bytes and Base58 text by long multiplication in the target base. Both
 * directions count the leading zeros first, because zeros add nothing to a number and would
 * otherwise be lost. The rest is accumulated least significant place first, so that a carry can be
 * appended at the end, and is reversed on output.
 */
#include "pkg/crypto/base58.hpp"

#include <algorithm>
#include <array>

#include "pkg/crypto/sodium_adapter.hpp"

namespace vantrel::crypto {
namespace {

// Digit value of each byte, -1 for bytes outside the alphabet.
constexpr std::array<int8_t, 256> digitTable() {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (size_t i = 0; i < kBase58Alphabet.size(); ++i) {
    table[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}
constexpr std::array<int8_t, 256> kDigits = digitTable();

}  // namespace

Result<std::vector<uint8_t>> DecodeBase58(std::string_view text) {
  size_t leadingOnes = 0;
  while (leadingOnes < text.size() && text[leadingOnes] == '1') ++leadingOnes;

  // Little-endian base-256 accumulator of the digits after the leading ones.
  std::vector<uint8_t> number;
  // Each digit adds at most one byte, so this capacity is enough and the vector never reallocates,
  // which would leave a copy of a possibly secret number in freed memory.
  number.reserve(text.size());
  for (size_t i = leadingOnes; i < text.size(); ++i) {
    const int digit = kDigits[static_cast<unsigned char>(text[i])];
    if (digit < 0) {
      Wipe(number);
      return Fail("character " + std::to_string(i + 1) +
                  " is not a Base58 digit (the Bitcoin alphabet has no 0, O, I or l)");
    }
    // Computes number = number * 58 + digit. For "21" the digits are 1 and 0: the first gives the
    // byte 1, the second 1 * 58 + 0 = 58, so the result is the single byte 0x3A.
    unsigned carry = static_cast<unsigned>(digit);
    for (uint8_t& b : number) {
      carry += 58u * b;
      b = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    for (; carry > 0; carry >>= 8) number.push_back(static_cast<uint8_t>(carry));
  }

  std::vector<uint8_t> out(leadingOnes, 0);
  out.insert(out.end(), number.rbegin(), number.rend());
  Wipe(number);
  return out;
}

std::string EncodeBase58(std::span<const uint8_t> bytes) {
  size_t leadingZeros = 0;
  while (leadingZeros < bytes.size() && bytes[leadingZeros] == 0) ++leadingZeros;

  // Little-endian base-58 digits of the bytes after the leading zeros.
  std::vector<uint8_t> digits;
  for (size_t i = leadingZeros; i < bytes.size(); ++i) {
    // Computes digits = digits * 256 + byte. The byte 0x3A is 58, which leaves the digits 0 and
    // then 1, read in reverse as "21".
    unsigned carry = bytes[i];
    for (uint8_t& d : digits) {
      carry += 256u * d;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    for (; carry > 0; carry /= 58) digits.push_back(static_cast<uint8_t>(carry % 58));
  }

  std::string out(leadingZeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

}  // namespace vantrel::crypto
