#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/vantrel-cli/chain_db.hpp"
#include "cmd/vantrel-cli/command.hpp"

namespace vantrel::cli {

// verify.
[[nodiscard]] std::vector<Command> VerifyCommands();

// The 32-byte BLAKE2b block hash over the header texts, the transaction texts and,
// when set, the nonce as 8 big-endian bytes. Nothing when the nonce is not an unsigned
// 64-bit decimal number.
[[nodiscard]] std::optional<std::array<uint8_t, 32>> BlockHash(const BlockDocument& block);

struct TransactionHashes {
  std::array<uint8_t, 32> full;
  std::array<uint8_t, 32> stripped;
};
// Both transaction hashes over the stored fields, with the block id the transaction held
// when it was signed: empty at its first sealing, the failed pass's block id at a later one.
[[nodiscard]] TransactionHashes HashesAtSigning(const TransactionDocument& txn, std::string_view signedOverBlockId);

}  // namespace vantrel::cli
