/*
 * Writes block, transaction type and contract records as JSON, member by member, into a
 * json::Writer. The WriteJson overloads append to the caller's writer, while the ToJson ones
 * create their own and take its text. Only the transaction type can report failure, because it
 * alone holds free-form JSON values.
 */
#include "models/record_json.hpp"

#include <fmt/format.h>

#include <chrono>

namespace vantrel::models {
namespace {

void stringMember(json::Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

void writeHeader(json::Writer& w, const Lvl1BlockHeader& h) {
  w.BeginObject();
  stringMember(w, "blockId", h.BlockId);
  stringMember(w, "vtId", h.VtId);
  w.Key("level");
  // Written as the raw number, not through Level::String(), so a level outside 1 to 5 does not
  // throw here.
  w.Unsigned(h.Level.value);
  stringMember(w, "prevId", h.PrevId);
  stringMember(w, "prevProof", h.PrevProof);
  stringMember(w, "timestamp", h.Timestamp);
  w.EndObject();
}

void writeProof(json::Writer& w, const Lvl1Proof& p) {
  w.BeginObject();
  stringMember(w, "nonce", p.Nonce);
  stringMember(w, "proof", p.Proof);
  stringMember(w, "scheme", p.Scheme);
  w.EndObject();
}

template <class Record>
Result<std::string> finish(const Record& record) {
  json::Writer w;
  // On failure the half-written text is dropped with the local writer.
  if (auto st = WriteJson(w, record); !st) return Fail(st.error());
  return w.Take();
}

}  // namespace

std::string FormatRfc3339(Time t) {
  using namespace std::chrono;
  // Flooring keeps the time of day non-negative before 1970 too: one second before the Unix epoch
  // gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const int y = static_cast<int>(date.year());
  const hh_mm_ss clock{t - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(date.month()),
                                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                                 clock.seconds().count());
  // Zero must skip this block, or the erase would empty the fraction and leave a bare dot.
  // Nine-digit padding keeps the place value: 5000000 nanoseconds become 005000000, then .005.
  if (const auto nanos = clock.subseconds().count(); nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  text += "Z";
  return text;
}

void WriteJson(json::Writer& w, const Lvl1Block& block) {
  w.BeginObject();
  stringMember(w, "vtrn", block.Vtrn);
  w.Key("header");
  writeHeader(w, block.Header);
  w.Key("proof");
  writeProof(w, block.Proof);
  w.Key("transactions");
  // An unset list becomes null, a set but empty one [].
  if (block.Transactions) {
    w.BeginArray();
    // Each transaction goes out as a JSON string, even if its text is itself JSON.
    for (const std::string& text : *block.Transactions) w.String(text);
    w.EndArray();
  } else {
    w.Null();
  }
  stringMember(w, "version", block.Version);
  w.EndObject();
}

std::string ToJson(const Lvl1Block& block) {
  json::Writer w;
  WriteJson(w, block);
  return w.Take();
}

Status WriteJson(json::Writer& w, const TransactionType& type) {
  w.BeginObject();
  stringMember(w, "version", type.Version);
  stringMember(w, "txn_type", type.TxnType);
  w.Key("custom_indexes");
  if (type.CustomIndexes) {
    w.BeginArray();
    for (const json::Value& index : *type.CustomIndexes) {
      // Returns with the array and object still open, so the caller must discard what the writer
      // holds.
      if (auto st = w.Write(index); !st) return st;
    }
    w.EndArray();
  } else {
    w.Null();
  }
  stringMember(w, "contract_id", type.ContractId);
  stringMember(w, "active_since_block", type.ActiveSinceBlock);
  w.EndObject();
  return {};
}

Result<std::string> ToJson(const TransactionType& type) { return finish(type); }

void WriteJson(json::Writer& w, const SmartContract& contract) {
  w.BeginObject();
  stringMember(w, "Id", contract.Id);
  stringMember(w, "Created", FormatRfc3339(contract.Created));
  stringMember(w, "Modified", FormatRfc3339(contract.Modified));
  stringMember(w, "Version", contract.Version);
  stringMember(w, "Stage", contract.Stage);
  stringMember(w, "TransactionType", contract.TransactionType);
  stringMember(w, "ExecutablePath", contract.ExecutablePath);
  w.Key("EnvVars");
  // Unlike the lists above, an empty map becomes null, never {}.
  if (contract.EnvVars.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [name, value] : contract.EnvVars) stringMember(w, name, value);
    w.EndObject();
  }
  w.Key("Enabled");
  w.Bool(contract.Enabled);
  w.EndObject();
}

std::string ToJson(const SmartContract& contract) {
  json::Writer w;
  WriteJson(w, contract);
  return w.Take();
}

}  // namespace vantrel::models
