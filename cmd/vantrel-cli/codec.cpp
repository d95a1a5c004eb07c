/*
 * Turns bytes and strings into the exact texts the client compares or sends, and back. The two
 * decoders return nothing for text they cannot read completely, while the JSON writer accepts any
 * bytes and replaces the bad ones. The stripped transaction text is built by joining members that
 * each pass through the JSON string writer, which in turn relies on the UTF-8 check to decide what
 * may be copied unchanged. The functions hold no shared state, so the order of calls does not
 * matter. Output must stay the same byte for byte, because a changed escape or key order gives a
 * different text for the same transaction.
 */
#include "cmd/vantrel-cli/codec.hpp"

#include <sodium.h>

#include <algorithm>

namespace vantrel::cli {

namespace {

constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Length of the valid UTF-8 sequence that starts at text[i], or 0 when none starts there.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  // The cast to unsigned matters: a plain char may be signed, and bytes from 0x80 up would then
  // fail the mask tests below.
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  size_t len = 0;
  uint32_t min = 0;
  uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length; cp starts with the payload bits of
    // the lead byte.
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the loop below
  // inside the text.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. E2 82 AC starts with cp 2, becomes 130, then 8364,
    // which is U+20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates. C0 80 decodes to 0,
  // below the minimum 0x80 for two bytes, so it yields 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Writes no comma; the caller puts one between members.
void appendMember(std::string& out, std::string_view key, std::string_view value) {
  out.append(CanonicalJsonString(key)).push_back(':');
  out.append(CanonicalJsonString(value));
}

}  // namespace

std::string Base58Encode(const Bytes& bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<uint8_t> digits;
  // Multiplies the number so far by 256 and adds the next byte. For 00 01 00 the zero is counted
  // apart, byte 01 gives digits {1}, and the last byte makes 256 = 4 * 58 + 24, so digits are {24,
  // 4} and the result is "15R".
  for (size_t i = zeros; i < bytes.size(); ++i) {
    uint32_t carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    // What is left of the carry becomes new high digits, so the top digit is never zero.
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

std::optional<Bytes> Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Bytes of the number, least significant first.
  std::vector<uint8_t> number;
  // The reverse of encoding: multiply by 58, add the digit, and keep base-256 bytes. Empty text
  // passes through as an empty result, not as a failure.
  for (size_t i = ones; i < text.size(); ++i) {
    size_t digit = kBase58Alphabet.find(text[i]);
    if (digit == std::string_view::npos) return std::nullopt;
    uint32_t carry = static_cast<uint32_t>(digit);
    for (auto& b : number) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      number.push_back(static_cast<uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  Bytes out(ones, 0);
  out.insert(out.end(), number.rbegin(), number.rend());
  return out;
}

std::string Base64Encode(const uint8_t* data, size_t size) {
  // The macro's length counts a terminating NUL, which sodium writes and the resize below removes.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<Bytes> Base64Decode(std::string_view text) {
  // Room for three bytes per group of four characters, plus a spare group for a length that is not
  // a multiple of four.
  Bytes out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium can report success after stopping at a foreign character, so the
  // end must also be compared with the end of the text. No characters are ignored, so a line break
  // makes the text invalid.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string CanonicalJsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    switch (c) {
      case '"':
        out.append("\\\"");
        ++i;
        continue;
      case '\\':
        out.append("\\\\");
        ++i;
        continue;
      case '\b':
        out.append("\\b");
        ++i;
        continue;
      case '\t':
        out.append("\\t");
        ++i;
        continue;
      case '\n':
        out.append("\\n");
        ++i;
        continue;
      case '\f':
        out.append("\\f");
        ++i;
        continue;
      case '\r':
        out.append("\\r");
        ++i;
        continue;
      case '<':
        out.append("\\u003c");
        ++i;
        continue;
      case '>':
        out.append("\\u003e");
        ++i;
        continue;
      case '&':
        out.append("\\u0026");
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out.append("\\u00").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    size_t len = utf8SequenceLength(text, i);
    if (len == 0) {
      // Moves on by one byte only, so a truncated E2 82 produces two replacements and a valid
      // character after it is still found.
      out.append("\\ufffd");
      ++i;
      continue;
    }
    std::string_view seq = text.substr(i, len);
    // These are the UTF-8 bytes of U+2028; the next branch handles U+2029.
    if (seq == "\xe2\x80\xa8") {
      out.append("\\u2028");
    } else if (seq == "\xe2\x80\xa9") {
      out.append("\\u2029");
    } else {
      out.append(seq);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string StrippedTransactionText(const StrippedFields& f) {
  // Keys at every level in byte order.
  std::string out = "{\"header\":{";
  appendMember(out, "block_id", f.BlockId);
  out.push_back(',');
  appendMember(out, "invoker", f.Invoker);
  out.push_back(',');
  appendMember(out, "tag", f.Tag);
  out.push_back(',');
  appendMember(out, "timestamp", f.Timestamp);
  out.push_back(',');
  appendMember(out, "txn_id", f.TxnId);
  out.push_back(',');
  appendMember(out, "txn_type", f.TxnType);
  out.push_back(',');
  appendMember(out, "vt_id", f.VtId);
  out.append("},\"proof\":{");
  appendMember(out, "full", f.ProofFull);
  out.push_back(',');
  appendMember(out, "stripped", f.ProofStripped);
  out.append("},\"version\":\"2\",\"vtrn\":\"Transaction::L1::Stripped\"}");
  return out;
}

}  // namespace vantrel::cli
