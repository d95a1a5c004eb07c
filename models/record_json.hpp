#pragma once

#include <string>

#include "models/records.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/utils/json/writer.hpp"

// JSON renderings of the records that the API answers with: members in the records'
// declaration order under their JSON keys, fields without a JSON key left out, strings
// escaped as by the canonical writer. The Write* forms append to a writer (to put records
// inside a larger answer; after a failure the writer holds a partial text to discard);
// the ToJson forms return the finished text.
// All are pure and safe from any thread for records nobody modifies.
namespace vantrel::models {

// {"vtrn":…,"header":{"blockId","vtId","level" (a number),"prevId","prevProof","timestamp"},
//  "proof":{"nonce","proof","scheme"},"transactions":[…] or null,"version":…}.
// Id and Created are not written. Cannot fail.
void WriteJson(json::Writer& w, const Lvl1Block& block);
[[nodiscard]] std::string ToJson(const Lvl1Block& block);

// {"version","txn_type","custom_indexes" ([…], or null when absent),"contract_id",
//  "active_since_block"}; the two times are not written. Fails when a custom index holds
// a number JSON cannot write (NaN or infinite).
[[nodiscard]] Status WriteJson(json::Writer& w, const TransactionType& type);
[[nodiscard]] Result<std::string> ToJson(const TransactionType& type);

// The field names as keys ("Id", "Created", … "Enabled"); times as by FormatRfc3339;
// EnvVars as an object ordered by key, or null when empty. Cannot fail.
void WriteJson(json::Writer& w, const SmartContract& contract);
[[nodiscard]] std::string ToJson(const SmartContract& contract);

// A time as RFC 3339 text in UTC, with the fraction of a second (to nanoseconds, trailing
// zeros dropped) only when it is not zero: "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5Z".
// Every Time (years 1677 to 2262) has such a text.
[[nodiscard]] std::string FormatRfc3339(Time t);

}  // namespace vantrel::models
