#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text encodings the client needs: Base58 (Bitcoin alphabet), Base64 (standard, padded),
// JSON strings in the node's canonical form, and the stripped transaction text.
// Written here, not shared with the node, so that `verify` checks the node's output
// against a second implementation.
namespace vantrel::cli {

using Bytes = std::vector<uint8_t>;

// Base58 of `bytes`: each leading zero byte becomes "1", the rest is the big-endian
// number in base 58.
[[nodiscard]] std::string Base58Encode(const Bytes& bytes);
// The bytes of a Base58 text, or nothing when it holds a character outside the alphabet.
[[nodiscard]] std::optional<Bytes> Base58Decode(std::string_view text);

[[nodiscard]] std::string Base64Encode(const uint8_t* data, size_t size);
[[nodiscard]] inline std::string Base64Encode(const Bytes& bytes) { return Base64Encode(bytes.data(), bytes.size()); }
// The bytes of a standard, padded Base64 text, or nothing when it is not one.
[[nodiscard]] std::optional<Bytes> Base64Decode(std::string_view text);

// `text` as a JSON string in the canonical form: quotes, the usual short escapes,
// \u00xx for other control bytes, <, >, & and U+2028/U+2029 as \u escapes, and
// \ufffd for each byte that does not begin a valid UTF-8 sequence.
[[nodiscard]] std::string CanonicalJsonString(std::string_view text);

struct StrippedFields {
  std::string BlockId;
  std::string Invoker;
  std::string Tag;
  std::string Timestamp;
  std::string TxnId;
  std::string TxnType;
  std::string VtId;
  std::string ProofFull;
  std::string ProofStripped;
};

// The stripped JSON text of a transaction with these fields.
[[nodiscard]] std::string StrippedTransactionText(const StrippedFields& f);

}  // namespace vantrel::cli
