#pragma once

#include <string_view>

#include "pkg/utils/json/value.hpp"

// The pieces of the two canonical transaction texts that callers may want on their own.
// The texts themselves are Transaction::EncodeJsonStripped and EncodeJsonFull.
namespace vantrel::models {

inline constexpr std::string_view kTransactionEncodingVersion = "2";
inline constexpr std::string_view kStrippedVtrn = "Transaction::L1::Stripped";
inline constexpr std::string_view kFullVtrn = "Transaction::L1::FullTransaction";

// The "payload" member of the full form for a stored payload text: the decoded object
// when the text is exactly one JSON object (whitespace around it allowed) that decodes;
// null when it is exactly the literal null; otherwise the text itself as a JSON string.
// Pure; safe from any thread.
[[nodiscard]] json::Value FullFormPayload(std::string_view payloadText);

}  // namespace vantrel::models
