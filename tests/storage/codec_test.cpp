/*
 * Checks the BSON codec in both directions: records are encoded and compared as canonical extended
 * JSON, and hand-written JSON is parsed and handed to the decoders. `canonical` serves the first
 * direction and `parsed` the second, while the round-trip tests feed an encoded document straight
 * back into its decoder. The expected texts fix key order, key spelling and integer width
 * together, so a change to any of these in the stored format shows up here. Failures are compared
 * by their whole message, which starts with the path of the key at fault.
 */
#include "pkg/repos/datastore/mongodb/codec.hpp"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <limits>

namespace vantrel::mongodb {
namespace {

using namespace std::chrono_literals;
using models::Time;

// 2026-12-30T04:00:00.123456789Z
const Time kWhen = Time{} + 1798603200s + 123456789ns;

// A parse failure is recorded without ending the test, and an empty document is returned so that
// the caller can go on. Callers take `.View()` of the returned temporary inside the decoder call;
// the temporary lives until the end of that full expression, so the view must not be kept longer.
Document parsed(std::string_view json) {
  auto doc = Document::FromJson(json);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Message());
  return doc ? std::move(*doc) : Document();
}

// Canonical extended JSON writes an integer with its stored type, `$numberInt` or `$numberLong`,
// so a changed width fails the comparison. A failed encoding gives "", which neither equals nor
// contains an expected text.
std::string canonical(const Result<Document>& doc) {
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Message());
  return doc ? doc->ToCanonicalJson() : "";
}

TEST(CodecTest, ChainIsWrittenInKeyOrderWithTheSmallestIntegerKinds) {
  models::Chain chain;
  chain.PublicId = "pub";
  chain.InternalId = "int";
  chain.Name = "n";
  // Stored dates count milliseconds since 1970, so 1798603200 s plus 123456789 ns is expected as
  // 1798603200123. The zero time set on the next line is stored as date 0, not as null.
  chain.Created = kWhen;
  chain.Modified = Time{};
  chain.PrivateKey = "priv";
  chain.PublicKey = "pk";
  chain.Level = models::Level{3};
  chain.IndexingEnabled = true;
  chain.MaxPayloadSize = 4294967296;  // does not fit 32 bits
  // 6379 and -1 are expected as `$numberInt`, the payload size above, 2^32, as `$numberLong`: for
  // these fields the value decides the width, not the field.
  chain.RedisPort = 6379;
  chain.RedisDbIdx = -1;
  // Strings left unset, such as `url`, are expected as "" and not left out, so a stored chain has
  // its full set of keys.
  EXPECT_EQ(canonical(EncodeChain(chain)),
            R"({ "_id" : "pub", "internalId" : "int", "name" : "n", )"
            R"("created" : { "$date" : { "$numberLong" : "1798603200123" } }, )"
            R"("modified" : { "$date" : { "$numberLong" : "0" } }, "privateKey" : "priv", "publicKey" : "pk", )"
            R"("level" : { "$numberInt" : "3" }, "url" : "", "hashAlgo" : "", "scheme" : "", "version" : "", )"
            R"("encryptionAlgo" : "", "indexingEnabled" : true, )"
            R"("maxPayloadSize" : { "$numberLong" : "4294967296" }, "repoType" : "", "mongoUri" : "", )"
            R"("redisHost" : "", "redisPort" : { "$numberInt" : "6379" }, "redisPass" : "", "redisUser" : "", )"
            R"("redisDbIdx" : { "$numberInt" : "-1" } })");
}

TEST(CodecTest, TransactionNestsHeaderAndProof) {
  models::Transaction txn;
  txn.Id = "id1";
  txn.Created = kWhen;
  txn.Modified = kWhen;
  // Filled by position: the empty fourth value is `invoker`, and "12" after it is `blockId`. All
  // seven are strings, so swapping two members of the struct would still compile and only show up
  // as values under the wrong keys below.
  txn.Header = {"tag", "vt", "id1", "", "12", "type", "1700000000"};
  txn.Proof = {"full", "stripped"};
  txn.Payload = "{}";
  txn.Version = "2";
  txn.Processed = true;
  EXPECT_EQ(canonical(EncodeTransaction(txn)),
            R"({ "_id" : "id1", "created" : { "$date" : { "$numberLong" : "1798603200123" } }, )"
            R"("modified" : { "$date" : { "$numberLong" : "1798603200123" } }, )"
            R"("header" : { "tag" : "tag", "vtId" : "vt", "txnId" : "id1", "invoker" : "", "blockId" : "12", )"
            R"("txnType" : "type", "timestamp" : "1700000000" }, )"
            R"("proof" : { "full" : "full", "stripped" : "stripped" }, "payload" : "{}", "version" : "2", )"
            R"("processed" : true })");
}

// The size function has to agree byte for byte with what the encoder really produces, so any
// change to the encoded fields must be matched in the size calculation.
TEST(CodecTest, TheTransactionSizeIsTheEncodedDocumentsLength) {
  models::Transaction full;
  full.Id = "id-1";
  full.Header = {"tag", "vt", "id-1", "inv", "block-9", "type", "1700000000"};
  full.Proof = {"full-proof", "stripped-proof"};
  // The escaped bytes are one character in UTF-8 but two bytes, so this payload is 10 bytes long
  // and a count of characters would be one short.
  full.Payload = "{\"a\":\"\xC3\xA9\"}";
  full.Version = "2";
  full.Processed = true;
  models::Transaction large = full;
  // 3 << 20 is 3145728 bytes, a payload far larger than the other two.
  large.Payload = std::string(3 << 20, 'p');
  for (const models::Transaction& txn : {models::Transaction{}, full, large}) {
    auto size = EncodedTransactionSize(txn);
    auto doc = EncodeTransaction(txn);
    ASSERT_TRUE(size.has_value() && doc.has_value());
    // `len` is libbson's length of the whole document, including its length prefix and closing
    // byte. The payload size is printed to tell which of the three records failed: 0, 10 or
    // 3145728.
    EXPECT_EQ(*size, static_cast<int64_t>(doc->Raw()->len)) << txn.Payload.size();
  }
}

TEST(CodecTest, BlockNumberIsAlways64BitAndTheLevel32Bit) {
  models::Lvl1Block block;
  // 7 would fit 32 bits, yet `_id` is expected as `$numberLong`. Unlike the chain's integer
  // fields, the block number does not change its stored type as it grows.
  block.Id = 7;
  block.Created = kWhen;
  block.Vtrn = "Block::L1::AtRest";
  block.Header = {"7", "vt", models::Level{1}, "", "", "1700000000"};
  block.Proof = {"", "sig", "trust"};
  block.Transactions = std::vector<std::string>{"a", "b"};
  block.Version = "1";
  EXPECT_EQ(canonical(EncodeLvl1Block(block)),
            R"({ "_id" : { "$numberLong" : "7" }, "created" : { "$date" : { "$numberLong" : "1798603200123" } }, )"
            R"("vtrn" : "Block::L1::AtRest", "header" : { "blockId" : "7", "vtId" : "vt", )"
            R"("level" : { "$numberInt" : "1" }, "prevId" : "", "prevProof" : "", "timestamp" : "1700000000" }, )"
            R"("proof" : { "nonce" : "", "proof" : "sig", "scheme" : "trust" }, "transactions" : [ "a", "b" ], )"
            R"("version" : "1" })");
}

TEST(CodecTest, AbsentListIsNullAndEmptyListIsEmptyArray) {
  models::TransactionType type;
  // A list that was never set is written as null under its key, so the key is present either way.
  EXPECT_NE(canonical(EncodeTransactionType(type)).find(R"("customIndexes" : null)"), std::string::npos);
  type.CustomIndexes = std::vector<json::Value>{};
  // The search text has to match libbson's spacing, with two spaces between the brackets of an
  // empty array.
  EXPECT_NE(canonical(EncodeTransactionType(type)).find(R"("customIndexes" : [  ])"), std::string::npos);

  models::Lvl1Block block;
  EXPECT_NE(canonical(EncodeLvl1Block(block)).find(R"("transactions" : null)"), std::string::npos);
}

TEST(CodecTest, BlockNumberAboveTheSignedRangeCannotBeStored) {
  models::Lvl1Block block;
  // The cast comes before the addition because adding 1 to the largest int64_t would overflow a
  // signed type. The result, 9223372036854775808, is the first number that a signed BSON integer
  // cannot hold; encoding must fail rather than store it as a negative number.
  block.Id = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  auto doc = EncodeLvl1Block(block);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().Message(),
            "error encoding key _id: block number 9223372036854775808 is above the largest storable number "
            "9223372036854775807");
}

TEST(CodecTest, AuthKeyAndSmartContractRoundTrip) {
  // Filled by position. The nested part reads: version "2", then the API key permissions create,
  // delete and update, then `defaultAllow`. Only delete is false, so a mix-up with either
  // neighbour is noticed.
  models::AuthKey key{"1", "kid", "secret", true, "nick", false, "t", {"2", {{true, false, true}}, true}, "SHA256"};
  auto doc = EncodeAuthKey(key);
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(doc->ToCanonicalJson().find(R"("permissionsDocument" : { "version" : "2", "permissions" : { )"
                                        R"("apiKeys" : { "allowCreate" : true, "allowDelete" : false, )"
                                        R"("allowUpdate" : true } }, "defaultAllow" : true })"),
            std::string::npos);
  auto back = DecodeAuthKey(doc->View());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->KeyId, "kid");
  EXPECT_TRUE(back->PermissionsDocument.Permissions.ApiKeys.AllowUpdate);
  EXPECT_FALSE(back->PermissionsDocument.Permissions.ApiKeys.AllowDelete);
  EXPECT_EQ(back->Algorithm, "SHA256");

  models::SmartContract contract;
  contract.Id = "c";
  // Listed with B first but expected with A first below: the variables are stored in key order,
  // whatever order they were given in.
  contract.EnvVars = {{"B", "2"}, {"A", "1"}};
  contract.Enabled = true;
  auto cdoc = EncodeSmartContract(contract);
  ASSERT_TRUE(cdoc.has_value());
  EXPECT_NE(cdoc->ToCanonicalJson().find(R"("envVars" : { "A" : "1", "B" : "2" }, "enabled" : true)"),
            std::string::npos);
  auto cback = DecodeSmartContract(cdoc->View());
  ASSERT_TRUE(cback.has_value());
  EXPECT_EQ(cback->EnvVars, contract.EnvVars);
}

TEST(CodecTest, TimesComeBackTruncatedToMilliseconds) {
  models::Transaction txn;
  txn.Created = kWhen;
  txn.Modified = Time{} - 1500us;  // before 1970: the part below a millisecond is floored
  auto doc = EncodeTransaction(txn);
  ASSERT_TRUE(doc.has_value());
  auto back = DecodeTransaction(doc->View());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Created, Time{} + 1798603200123ms);
  // -1500 µs is -1.5 ms. Flooring gives -2 ms, where cutting towards zero would give -1 ms;
  // `Created` just loses its last 456789 ns.
  EXPECT_EQ(back->Modified, Time{} - 2ms);
}

TEST(CodecTest, CustomIndexesKeepEveryJsonKind) {
  models::TransactionType type;
  // One value of each JSON kind: null, boolean, number, string, array and object. The array and
  // object hold a value of their own, so nested values are converted too.
  type.CustomIndexes = std::vector<json::Value>{json::Value(nullptr),
                                                json::Value(true),
                                                json::Value(1.5),
                                                json::Value("x"),
                                                json::Value(json::Array{json::Value(1)}),
                                                json::Value(json::Object{{"k", json::Value("v")}})};
  auto doc = EncodeTransactionType(type);
  ASSERT_TRUE(doc.has_value());
  auto back = DecodeTransactionType(doc->View());
  ASSERT_TRUE(back.has_value());
  // Compares the whole optional list, so order, nesting and the kind of each value must survive.
  EXPECT_EQ(back->CustomIndexes, type.CustomIndexes);
}

TEST(CodecTest, DecodingIgnoresUnknownKeysAndLeavesMissingOnesEmpty) {
  // Three cases in one document: `extra` is no field of a chain and is skipped, `name` is null and
  // counts as missing, and `level` is still read after both.
  auto chain = DecodeChain(parsed(R"({"_id": "pub", "extra": {"$oid": "000000000000000000000001"},
                                      "name": null, "level": {"$numberInt": "2"}})")
                               .View());
  ASSERT_TRUE(chain.has_value()) << chain.error().Message();
  EXPECT_EQ(chain->PublicId, "pub");
  EXPECT_EQ(chain->Name, "");
  EXPECT_EQ(chain->RedisPort, 0);
  EXPECT_EQ(chain->Created, Time{});
  EXPECT_EQ(chain->Level, models::Level{2});

  // The `_id` is an ObjectId here, not a string, and must not make the decoding fail.
  auto type = DecodeTransactionType(parsed(R"({"_id": {"$oid": "000000000000000000000001"}, "txnType": "t"})").View());
  ASSERT_TRUE(type.has_value());
  EXPECT_EQ(type->TxnType, "t");
  // A missing list stays absent instead of turning into an empty one, which keeps the difference
  // that the encoder makes between null and an empty array.
  EXPECT_FALSE(type->CustomIndexes.has_value());
}

TEST(CodecTest, IntegerFieldsAcceptEveryWholeNumberKind) {
  struct Case {
    const char* json;
    int64_t port;
  };
  // A double is accepted when its value is whole, as 6381.0 is. The last case is the lowest 64-bit
  // number, which must pass without being clipped.
  for (const Case& c :
       {Case{R"({"redisPort": {"$numberInt": "6379"}})", 6379}, Case{R"({"redisPort": {"$numberLong": "6380"}})", 6380},
        Case{R"({"redisPort": {"$numberDouble": "6381.0"}})", 6381},
        Case{R"({"redisPort": {"$numberLong": "-9223372036854775808"}})", std::numeric_limits<int64_t>::min()}}) {
    auto chain = DecodeChain(parsed(c.json).View());
    ASSERT_TRUE(chain.has_value()) << c.json << ": " << chain.error().Message();
    EXPECT_EQ(chain->RedisPort, c.port) << c.json;
  }
  // The encoder writes block numbers as 64-bit, but a 32-bit one must be readable as well.
  auto block = DecodeLvl1Block(parsed(R"({"_id": {"$numberInt": "100000000"}})").View());
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->Id, 100000000u);
}

// Keys are looked up from where the previous one matched; a document in another order,
// or with a key twice (the last wins), decodes all the same.
TEST(CodecTest, KeysInAnyOrderDecodeToTheSameRecord) {
  // `redisPort` comes first although the encoder writes it near the end, so a search that only
  // moved forward would find nothing after it. `name` goes from "first" to "n" and `_id` from
  // "pub" to "public".
  auto chain = DecodeChain(parsed(R"({"redisPort": {"$numberInt": "7"}, "name": "first", "_id": "pub",
                                      "level": {"$numberInt": "2"}, "name": "n", "internalId": "int",
                                      "redisHost": "h", "_id": "public"})")
                               .View());
  ASSERT_TRUE(chain.has_value()) << chain.error().Message();
  EXPECT_EQ(chain->PublicId, "public");
  EXPECT_EQ(chain->InternalId, "int");
  EXPECT_EQ(chain->Name, "n");
  EXPECT_EQ(chain->Level.Int(), 2);
  EXPECT_EQ(chain->RedisHost, "h");
  EXPECT_EQ(chain->RedisPort, 7);
}

TEST(CodecTest, ValuesOfTheWrongKindFailNamingTheKey) {
  struct Case {
    const char* json;
    std::string message;
  };
  // The numeric cases sit on different limits: 1.5 is not whole, 1e19 is whole but above the
  // 64-bit maximum of about 9.22e18, and 256 is one past the highest level.
  const Case cases[] = {
      {R"({"redisPort": "6379"})", "error decoding key redisPort: cannot decode string into an integer"},
      {R"({"redisPort": {"$numberDouble": "1.5"}})",
       "error decoding key redisPort: cannot decode double 1.5 into an integer: it is not a whole number in the "
       "64-bit range"},
      {R"({"redisPort": {"$numberDouble": "1e19"}})",
       "error decoding key redisPort: cannot decode double 1e+19 into an integer: it is not a whole number in the "
       "64-bit range"},
      {R"({"name": {"$numberInt": "5"}})", "error decoding key name: cannot decode 32-bit integer into a string"},
      {R"({"indexingEnabled": "yes"})", "error decoding key indexingEnabled: cannot decode string into a boolean"},
      {R"({"created": "2026-01-01"})", "error decoding key created: cannot decode string into a time"},
      {R"({"level": {"$numberInt": "256"}})",
       "error decoding key level: cannot decode 256 into a level: it is "
       "outside 0 to 255"},
  };
  for (const auto& c : cases) {
    auto chain = DecodeChain(parsed(c.json).View());
    ASSERT_FALSE(chain.has_value()) << c.json;
    EXPECT_EQ(chain.error().Message(), c.message);
  }

  // For a nested record the message joins the keys with a dot, giving `header.blockId`.
  auto txn = DecodeTransaction(parsed(R"({"header": {"blockId": {"$numberLong": "5"}}})").View());
  ASSERT_FALSE(txn.has_value());
  EXPECT_EQ(txn.error().Message(), "error decoding key header.blockId: cannot decode 64-bit integer into a string");
  txn = DecodeTransaction(parsed(R"({"proof": "x"})").View());
  ASSERT_FALSE(txn.has_value());
  EXPECT_EQ(txn.error().Message(), "error decoding key proof: cannot decode string into an embedded record");

  auto block = DecodeLvl1Block(parsed(R"({"_id": {"$numberLong": "-1"}})").View());
  ASSERT_FALSE(block.has_value());
  EXPECT_EQ(block.error().Message(), "error decoding key _id: cannot decode -1 into a block number: it is negative");
  // For a list the path ends in the zero-based index: "a" at 0 is fine, so the number after it is
  // reported as `transactions.1`.
  block = DecodeLvl1Block(parsed(R"({"transactions": ["a", {"$numberInt": "1"}]})").View());
  ASSERT_FALSE(block.has_value());
  EXPECT_EQ(block.error().Message(), "error decoding key transactions.1: cannot decode 32-bit integer into a string");
  block = DecodeLvl1Block(parsed(R"({"transactions": "a"})").View());
  ASSERT_FALSE(block.has_value());
  EXPECT_EQ(block.error().Message(), "error decoding key transactions: cannot decode string into a list");
}

TEST(CodecTest, MapKeysWithANulByteCannotBeStored) {
  models::SmartContract contract;
  // The explicit length 3 keeps the NUL and the B; built from the literal alone, the string would
  // end after "A". BSON keys end at their first NUL, so this key would be stored cut short.
  contract.EnvVars = {{std::string("A\0B", 3), "1"}};
  auto doc = EncodeSmartContract(contract);
  ASSERT_FALSE(doc.has_value());
  // The message names the field that holds the map, not the key inside it.
  EXPECT_EQ(doc.error().Message(),
            "error encoding key envVars: a key contains a NUL byte, which BSON keys cannot hold");
}

}  // namespace
}  // namespace vantrel::mongodb
