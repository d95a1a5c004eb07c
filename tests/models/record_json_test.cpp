/*
 * Compares the JSON text of blocks, transaction types and smart contracts with exact expected
 * strings, so key order, escapes and the choice between null and an empty list are all pinned.
 * Blocks and contracts give a plain string. A transaction type gives a Result, because its custom
 * indexes hold free JSON values that may have no text. The last test covers the time format that
 * the contract's two times use.
 */
#include "models/record_json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace vantrel::models {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Id and Created are set here only to show that they stay out of the text; the blockId in it comes
// from the header.
TEST(RecordJsonTest, BlockKeysInDeclarationOrderWithoutIdAndCreated) {
  Lvl1Block b;
  b.Id = 53552356;
  b.Created = Time(seconds(1700000000));
  b.Vtrn = "Block::L1::AtRest";
  b.Header = {"53552356", "8Yq2v", Level{1}, "53552355", "MEU=", "1700000000"};
  b.Proof = {"", "MEQ=", "trust"};
  b.Transactions = std::vector<std::string>{R"({"header":{"tag":"<a>"}})", "x"};
  b.Version = "1";
  EXPECT_EQ(ToJson(b), R"({"vtrn":"Block::L1::AtRest","header":{"blockId":"53552356","vtId":"8Yq2v","level":1,)"
                       R"("prevId":"53552355","prevProof":"MEU=","timestamp":"1700000000"},)"
                       R"("proof":{"nonce":"","proof":"MEQ=","scheme":"trust"},)"
                       R"("transactions":["{\"header\":{\"tag\":\"\u003ca\u003e\"}}","x"],"version":"1"})");
}

TEST(RecordJsonTest, BlockWithoutTransactionListWritesNull) {
  Lvl1Block b;
  // The unset level is written as the number 0, although String() throws for that level.
  EXPECT_EQ(ToJson(b),
            R"({"vtrn":"","header":{"blockId":"","vtId":"","level":0,"prevId":"","prevProof":"",)"
            R"("timestamp":""},"proof":{"nonce":"","proof":"","scheme":""},"transactions":null,"version":""})");
  // An optional that holds an empty list gives [], while one that holds nothing gives null.
  b.Transactions.emplace();
  EXPECT_NE(ToJson(b).find(R"("transactions":[],)"), std::string::npos);
}

TEST(RecordJsonTest, TransactionType) {
  TransactionType t;
  t.Created = Time(seconds(1));
  t.Version = "2";
  t.TxnType = "ping";
  t.CustomIndexes.emplace();
  t.ActiveSinceBlock = "53552356";
  EXPECT_EQ(
      *ToJson(t),
      R"({"version":"2","txn_type":"ping","custom_indexes":[],"contract_id":"","active_since_block":"53552356"})");
  t.CustomIndexes.reset();
  EXPECT_EQ(
      *ToJson(t),
      R"({"version":"2","txn_type":"ping","custom_indexes":null,"contract_id":"","active_since_block":"53552356"})");
  // The object's keys come out sorted, a before b, whatever order they were given in.
  t.CustomIndexes = std::vector<json::Value>{json::Value(json::Object{{"b", 1}, {"a", "<"}}), 2.5};
  EXPECT_EQ(*ToJson(t), R"({"version":"2","txn_type":"ping","custom_indexes":[{"a":"\u003c","b":1},2.5],)"
                        R"("contract_id":"","active_since_block":"53552356"})");
  t.CustomIndexes = std::vector<json::Value>{std::nan("")};
  Result<std::string> bad = ToJson(t);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: unsupported value: NaN (JSON has no text for NaN or infinities)");
}

TEST(RecordJsonTest, SmartContractUsesFieldNamesAndRfc3339Times) {
  SmartContract c;
  c.Id = "sc1";
  c.Created = Time(seconds(1700000000));
  // 120 ms is written as .12: trailing zeros of the fraction are dropped, and a whole second has
  // no fraction at all.
  c.Modified = Time(seconds(1700000000) + milliseconds(120));
  c.Version = "1";
  c.Stage = "live";
  c.TransactionType = "ping";
  c.ExecutablePath = "/opt/x & y";
  c.EnvVars = {{"B", "2"}, {"A", "1"}};
  c.Enabled = true;
  EXPECT_EQ(ToJson(c), R"({"Id":"sc1","Created":"2023-11-14T22:13:20Z","Modified":"2023-11-14T22:13:20.12Z",)"
                       R"("Version":"1","Stage":"live","TransactionType":"ping","ExecutablePath":"/opt/x \u0026 y",)"
                       R"("EnvVars":{"A":"1","B":"2"},"Enabled":true})");
  // An empty map is written as null, unlike the empty custom_indexes list above, which stays [].
  c.EnvVars.clear();
  EXPECT_NE(ToJson(c).find(R"("EnvVars":null,)"), std::string::npos);
}

TEST(RecordJsonTest, Rfc3339Forms) {
  struct Case {
    Time t;
    std::string text;
  };
  // Times before 1970 round down to the whole second and count the fraction forward from there:
  // Time::min() is -9223372036.854775808 s, so its fraction is 1 - 0.854775808 = 0.145224192.
  const Case cases[] = {
      {Time{}, "1970-01-01T00:00:00Z"},
      {Time(seconds(951782400)), "2000-02-29T00:00:00Z"},
      {Time(seconds(1700000000) + nanoseconds(1)), "2023-11-14T22:13:20.000000001Z"},
      {Time(seconds(1700000000) + nanoseconds(500'000'000)), "2023-11-14T22:13:20.5Z"},
      {Time(seconds(-1)), "1969-12-31T23:59:59Z"},
      {Time::max(), "2262-04-11T23:47:16.854775807Z"},
      {Time::min(), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRfc3339(c.t), c.text);
}

}  // namespace
}  // namespace vantrel::models
