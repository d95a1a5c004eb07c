/*
 * Renders a transaction as its two canonical JSON texts: stripped, with header and proof, and
 * full, with the payload as well. Both send their members through one writer and share the helpers
 * for the header, the proof and the closing members, so a change to a helper alters both texts.
 * Key order is simply call order, so a new member must be placed at its sorted position by hand.
 */
#include "models/transaction_encoding.hpp"

#include <string>

#include "models/records.hpp"
#include "pkg/utils/json/parser.hpp"
#include "pkg/utils/json/writer.hpp"

namespace vantrel::models {
namespace {

// Members are written in ascending byte order of their keys, which is the canonical
// order; the keys are fixed, so no sorting is needed at run time.

void writeHeader(json::Writer& w, const TransactionHeader& h) {
  w.BeginObject();
  w.Key("block_id");
  w.String(h.BlockId);
  w.Key("invoker");
  w.String(h.Invoker);
  w.Key("tag");
  w.String(h.Tag);
  w.Key("timestamp");
  w.String(h.Timestamp);
  w.Key("txn_id");
  w.String(h.TxnId);
  w.Key("txn_type");
  w.String(h.TxnType);
  w.Key("vt_id");
  w.String(h.VtId);
  w.EndObject();
}

void writeProof(json::Writer& w, const TransactionProof& p) {
  w.BeginObject();
  w.Key("full");
  w.String(p.Full);
  w.Key("stripped");
  w.String(p.Stripped);
  w.EndObject();
}

void writeVersionAndVtrn(json::Writer& w, std::string_view vtrn) {
  w.Key("version");
  w.String(kTransactionEncodingVersion);
  w.Key("vtrn");
  w.String(vtrn);
}

}  // namespace

json::Value FullFormPayload(std::string_view payloadText) {
  Result<json::Value> decoded = json::ParseWhole(payloadText);
  // Text that decodes to something else, such as an array or a number, is treated like text that
  // does not parse: [1,2] goes out as the string "[1,2]", not as an array.
  if (decoded && (decoded->IsObject() || decoded->IsNull())) return std::move(*decoded);
  return json::Value(std::string(payloadText));
}

Result<std::string> Transaction::EncodeJsonStripped() const {
  json::Writer w;
  w.BeginObject();
  w.Key("header");
  writeHeader(w, Header);
  w.Key("proof");
  writeProof(w, Proof);
  writeVersionAndVtrn(w, kStrippedVtrn);
  w.EndObject();
  return w.Take();
}

Result<std::string> Transaction::EncodeJsonFull() const {
  json::Writer w;
  w.BeginObject();
  w.Key("header");
  writeHeader(w, Header);
  w.Key("payload");
  // This is the one write checked for failure, as the payload can be an arbitrary decoded value
  // while the other members are plain strings.
  if (auto st = w.Write(FullFormPayload(Payload)); !st) return Fail(st.error());
  w.Key("proof");
  writeProof(w, Proof);
  writeVersionAndVtrn(w, kFullVtrn);
  w.EndObject();
  return w.Take();
}

}  // namespace vantrel::models
