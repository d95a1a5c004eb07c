/*
 * Pins the exact text of a transaction's full and stripped JSON forms. Both write their keys in
 * sorted order and differ in two places: the full form has a payload member, and the vtrn names
 * the form. A worked example fixes each form as a whole; the tables then vary one field of an
 * otherwise empty transaction, the tag for string escapes and the payload for the choice between
 * embedding and quoting.
 */
#include "models/transaction_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "models/records.hpp"

namespace vantrel::models {
namespace {

// The sealed transaction of the worked example: proof made while the block id was empty.
Transaction workedExample() {
  Transaction tx;
  tx.Id = "0f8b9c2e-3a41-4c6b-9d2e-7a1b2c3d4e5f";
  tx.Header.TxnId = "0f8b9c2e-3a41-4c6b-9d2e-7a1b2c3d4e5f";
  tx.Header.TxnType = "ping";
  tx.Header.VtId = "8Yq2v";
  tx.Header.BlockId = "53552356";
  tx.Header.Tag = "demo";
  tx.Header.Timestamp = "1699999998";
  // Stored as text, but an object, so the full form embeds it unquoted; the escapes are decoded
  // and then written again.
  tx.Payload = R"({"amount":12.5,"note":"\u003cok\u003e"})";
  tx.Proof.Full = "Ubn1eiGLJyDl1RvVhfMFcf7Usi3n28IJFcSRsOG12EM=";
  tx.Proof.Stripped = "S";
  tx.Version = "2";
  tx.Processed = true;
  return tx;
}

const char kWorkedFull[] = R"({"header":{"block_id":"53552356","invoker":"","tag":"demo","timestamp":"1699999998",)"
                           R"("txn_id":"0f8b9c2e-3a41-4c6b-9d2e-7a1b2c3d4e5f","txn_type":"ping","vt_id":"8Yq2v"},)"
                           R"("payload":{"amount":12.5,"note":"\u003cok\u003e"},)"
                           R"("proof":{"full":"Ubn1eiGLJyDl1RvVhfMFcf7Usi3n28IJFcSRsOG12EM=","stripped":"S"},)"
                           R"("version":"2","vtrn":"Transaction::L1::FullTransaction"})";

// There is no payload key at all, and the empty block_id keeps its key.
const char kWorkedStripped[] = R"({"header":{"block_id":"","invoker":"","tag":"demo","timestamp":"1699999998",)"
                               R"("txn_id":"0f8b9c2e-3a41-4c6b-9d2e-7a1b2c3d4e5f","txn_type":"ping","vt_id":"8Yq2v"},)"
                               R"("proof":{"full":"Ubn1eiGLJyDl1RvVhfMFcf7Usi3n28IJFcSRsOG12EM=","stripped":"S"},)"
                               R"("version":"2","vtrn":"Transaction::L1::Stripped"})";

TEST(TransactionEncodingTest, WorkedExampleFullForm) { EXPECT_EQ(*workedExample().EncodeJsonFull(), kWorkedFull); }

TEST(TransactionEncodingTest, WorkedExampleStrippedFormBeforeTheBlockIdIsSet) {
  Transaction tx = workedExample();
  tx.Header.BlockId.clear();
  EXPECT_EQ(*tx.EncodeJsonStripped(), kWorkedStripped);
}

TEST(TransactionEncodingTest, PendingTransactionWithNothingSet) {
  EXPECT_EQ(*Transaction{}.EncodeJsonStripped(),
            R"({"header":{"block_id":"","invoker":"","tag":"","timestamp":"","txn_id":"","txn_type":"","vt_id":""},)"
            R"("proof":{"full":"","stripped":""},"version":"2","vtrn":"Transaction::L1::Stripped"})");
}

TEST(TransactionEncodingTest, RecordOnlyFieldsNeverAppear) {
  Transaction a = workedExample();
  Transaction b = a;
  b.Id = "other";
  b.Created = Time(std::chrono::seconds(1));
  b.Modified = Time(std::chrono::seconds(2));
  b.Processed = !a.Processed;
  // The version in the text does not follow this field: both forms still say "2".
  b.Version = "9";
  EXPECT_EQ(*a.EncodeJsonFull(), *b.EncodeJsonFull());
  EXPECT_EQ(*a.EncodeJsonStripped(), *b.EncodeJsonStripped());
  // Encoding the same transaction twice must give the same text.
  EXPECT_EQ(*a.EncodeJsonFull(), *a.EncodeJsonFull());
}

TEST(TransactionEncodingTest, TagEscapes) {
  struct Case {
    std::string tag;
    std::string written;
  };
  const Case cases[] = {
      {"<script> & x", R"(\u003cscript\u003e \u0026 x)"},
      {"say \"hi\"", R"(say \"hi\")"},
      {"a\nb", R"(a\nb)"},
      {"\x1f", R"(\u001f)"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE2\x80\xA8", R"(\u2028)"},
      {"\xFF\xFE", R"(\ufffd\ufffd)"},
  };
  for (const Case& c : cases) {
    Transaction tx;
    tx.Header.Tag = c.tag;
    const std::string expected =
        R"({"header":{"block_id":"","invoker":"","tag":")" + c.written +
        R"(","timestamp":"","txn_id":"","txn_type":"","vt_id":""},)"
        R"("proof":{"full":"","stripped":""},"version":"2","vtrn":"Transaction::L1::Stripped"})";
    EXPECT_EQ(*tx.EncodeJsonStripped(), expected) << c.written;
  }
}

// The "payload" member of the full form for each stored payload text.
TEST(TransactionEncodingTest, PayloadMemberOfTheFullForm) {
  struct Case {
    std::string stored;
    std::string member;
  };
  // Only text that is one whole JSON object, or null, is embedded as JSON; surrounding whitespace
  // is allowed. Everything else, including valid arrays, numbers and strings, becomes a JSON
  // string of the stored text. Embedded objects are rewritten: keys are sorted at each depth, the
  // last of two equal keys wins, and numbers pass through a double, so 12345678901234567890 comes
  // out as 12345678901234567000. A number too large for a double, 1e400, or anything after the
  // closing brace turns the whole text back into a string.
  const Case cases[] = {
      {"hello", R"("hello")"},
      {"5", R"("5")"},
      {"true", R"("true")"},
      {"[1 2]", R"("[1 2]")"},
      {"[1,2]", R"("[1,2]")"},
      {R"("str")", R"("\"str\"")"},
      {"null", "null"},
      {" \t\r\nnull\n ", "null"},
      {"nul", R"("nul")"},
      {"", R"("")"},
      {R"({"b":1,"a":{"d":2,"c":[3,"x"]}})", R"({"a":{"c":[3,"x"],"d":2},"b":1})"},
      {R"({ "a" : 1.0 })", R"({"a":1})"},
      {"\n {\"a\":1}\r\n", R"({"a":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"n":12345678901234567890})", R"({"n":12345678901234567000})"},
      {R"({"n":0.0000001})", R"({"n":1e-7})"},
      {R"({"a":1} x)", R"("{\"a\":1} x")"},
      {R"({"a":1}{})", R"("{\"a\":1}{}")"},
      {R"({"n":1e400})", R"("{\"n\":1e400}")"},
      {R"({"x":"\u003c"})", R"({"x":"\u003c"})"},
      {R"({"k":true})", R"({"k":true})"},
      {R"({"<&>":{"z":[],"y":null}})", R"({"\u003c\u0026\u003e":{"y":null,"z":[]}})"},
      {R"({"a":"<b>"})", R"({"a":"\u003cb\u003e"})"},
      {"<b>", R"("\u003cb\u003e")"},
  };
  for (const Case& c : cases) {
    Transaction tx;
    tx.Payload = c.stored;
    // The payload stands between header and proof, its place in the sorted order.
    const std::string expected = R"({"header":{"block_id":"","invoker":"","tag":"","timestamp":"","txn_id":"",)"
                                 R"("txn_type":"","vt_id":""},"payload":)" +
                                 c.member +
                                 R"(,"proof":{"full":"","stripped":""},"version":"2",)"
                                 R"("vtrn":"Transaction::L1::FullTransaction"})";
    EXPECT_EQ(*tx.EncodeJsonFull(), expected) << "stored: " << c.stored;
  }
}

}  // namespace
}  // namespace vantrel::models
