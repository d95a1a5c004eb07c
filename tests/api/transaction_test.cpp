/*
 * Sends transaction submissions and reads through the fixture and checks the answer, what the fake
 * stores recorded and the log lines left behind. A submission is decoded, validated against the
 * chain's limits, has its type looked up and is then saved, and the tests stop it at one of these
 * steps. The fake stores hold both the failures a test sets in advance and the record of calls it
 * inspects afterwards, so a test sets them before it sends. Taking the logs also empties them, so
 * a second take in one test shows just the lines added since the first.
 */
#include "pkg/services/webserver/api/v1/transaction.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pkg/errors/errors.hpp"
#include "tests/api/api_fixture.hpp"

namespace vantrel::apitest {
namespace {

using webserver::ResponseRecorder;

// A version-4 UUID in lower-case text: 8-4-4-4-12 hex digits, "4" first in the third
// group, one of "89ab" first in the fourth.
bool isUuidV4Text(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    // One comparison refuses both a missing dash at 8, 13, 18 or 23 and a dash anywhere else. In
    // "0f8fad5bd-9cb-..." the length is still 36, but index 8 holds 'd', so the check fails there.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Indexes 14 and 19 are the first characters after the second and third dashes. They can be read
  // without a bounds check because the length was fixed at 36 above.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Registers "payment" before each test, so a submission of that type fails just for the reason the
// test sets up and not for an unknown type.
class TransactionHandlersTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    fake.types->Register("payment");
  }

  ResponseRecorder Submit(const std::string& body) { return Serve("POST", "/transaction", body); }
  // A submission of type "payment" with `payload` written as JSON text.
  ResponseRecorder SubmitPayload(const std::string& payloadJson) {
    // The payload is spliced in as it stands, so a string must bring its own quotes: "1" sends a
    // number, while "\"x\"" sends a one-letter string.
    return Submit(R"({"txn_type":"payment","payload":)" + payloadJson + "}");
  }
};

TEST_F(TransactionHandlersTest, SubmissionStoresAPendingTransaction) {
  // Zero means no payload limit, not a limit of zero bytes; LimitsAreInclusive sends 5000 bytes
  // under the same setting.
  fake.chain.MaxPayloadSize = 0;
  // The request's version "9" is accepted but not kept: the stored transaction carries "2". The
  // payload's keys are out of order and hold a '<' so that the stored text can show it was encoded
  // anew.
  auto w = Serve("POST", "/v1/transaction",
                 R"({"version":"9","txn_type":"payment","payload":{"b":1,"a":"x<y"},"tag":"t1"})");
  // Must stop the test on failure, since the reference below would otherwise point into an empty
  // vector.
  ASSERT_EQ(fake.transactions->saved.size(), 1u);
  const models::Transaction& txn = fake.transactions->saved[0];
  // The id is new on each run, so the expected answer is built from the stored transaction. This
  // also proves that the client is told the id under which it was saved.
  ExpectJson(w, 200, "{\"transaction_id\":\"" + txn.Id + "\"}\n");

  EXPECT_TRUE(isUuidV4Text(txn.Id)) << txn.Id;
  EXPECT_EQ(txn.Header.TxnId, txn.Id);
  EXPECT_EQ(txn.Created, fixedTime());
  EXPECT_EQ(txn.Modified, fixedTime());
  EXPECT_EQ(txn.Header.Tag, "t1");
  EXPECT_EQ(txn.Header.VtId, "chain-public-id");
  EXPECT_EQ(txn.Header.Invoker, "");
  // An empty block id is what makes the transaction pending: the read handler answers with the
  // waiting message until this field is set.
  EXPECT_EQ(txn.Header.BlockId, "");
  EXPECT_EQ(txn.Header.TxnType, "payment");
  EXPECT_EQ(txn.Header.Timestamp, "1714564800");  // 2024-05-01T12:00:00Z, fraction dropped
  EXPECT_EQ(txn.Proof.Full, "");
  EXPECT_EQ(txn.Proof.Stripped, "");
  EXPECT_EQ(txn.Payload, R"({"a":"x\u003cy","b":1})");
  EXPECT_EQ(txn.Version, "2");
  EXPECT_FALSE(txn.Processed);
  // Comparing the whole list shows that the type was looked up once and under the exact name
  // submitted.
  EXPECT_EQ(fake.types->getCalls, std::vector<std::string>{"payment"});
  EXPECT_TRUE(Logs().Take().empty());
}

// One payload and the text it must be stored as. The name becomes part of the test's name, so it
// must be unique in the table and made of letters and digits.
struct PayloadRow {
  std::string name;
  std::string payload;  // JSON text of the request's payload
  std::string stored;
};
// GoogleTest finds this overload through the row's namespace and prints the name instead of a byte
// dump of the struct.
void PrintTo(const PayloadRow& row, std::ostream* os) { *os << row.name; }

class PayloadTextTest : public TransactionHandlersTest, public ::testing::WithParamInterface<PayloadRow> {};

TEST_P(PayloadTextTest, StoresThePayloadsTextForm) {
  auto w = SubmitPayload(GetParam().payload);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  ASSERT_EQ(fake.transactions->saved.size(), 1u);
  EXPECT_EQ(fake.transactions->saved[0].Payload, GetParam().stored);
}

// Strings are stored without their quotes and numbers pass through a double, so 123456789012345678
// becomes 123456789012345680. The form depends on where a value stands: 1e21 alone is written out
// in full, but inside a list or an object it is 1e+21. A list is not stored as JSON: its items are
// separated by spaces, null reads <nil> and an object inside it reads map[k:2].
INSTANTIATE_TEST_SUITE_P(
    Rows, PayloadTextTest,
    ::testing::Values(PayloadRow{"String", R"("hello")", "hello"}, PayloadRow{"True", "true", "true"},
                      PayloadRow{"Integer", "42", "42"}, PayloadRow{"Fraction", "-0.50", "-0.5"},
                      PayloadRow{"HugeNumber", "1e21", "1000000000000000000000"},
                      PayloadRow{"RoundedInteger", "123456789012345678", "123456789012345680"},
                      PayloadRow{"Object", R"({"b": 1, "a": "x<y"})", R"({"a":"x\u003cy","b":1})"},
                      PayloadRow{"EmptyObject", "{}", "{}"},
                      PayloadRow{"List", R"([1, "a b", null, true])", "[1 a b <nil> true]"},
                      PayloadRow{"ListOfKinds", R"([1000000, {"k": 2}, []])", "[1e+06 map[k:2] []]"},
                      PayloadRow{"EmptyList", "[]", "[]"}, PayloadRow{"HugeNumberInList", "[1e21]", "[1e+21]"},
                      PayloadRow{"HugeNumberInObject", R"({"n":1e21})", R"({"n":1e+21})"},
                      PayloadRow{"RepeatedKeyLastWins", R"({"k":1,"k":2})", R"({"k":2})"}),
    [](const auto& info) { return info.param.name; });

struct RefusalRow {
  std::string name;
  std::string body;
  // In bytes; 0 sets no limit.
  int64_t maxPayloadSize;
  // Pasted into the expected JSON without escaping, so it must hold no quote or backslash.
  std::string error;
  // Compared as a whole and in order, so an extra log line fails the row too.
  std::vector<std::string> logs;
};
void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class SubmissionRefusalTest : public TransactionHandlersTest, public ::testing::WithParamInterface<RefusalRow> {};

// Where a body breaks two rules, the answer names the earlier one. The rows fix the order as type,
// then payload, then tag.
TEST_P(SubmissionRefusalTest, RefusesWithTheFirstFailingRule) {
  const RefusalRow& row = GetParam();
  fake.chain.MaxPayloadSize = row.maxPayloadSize;
  // Registered so that the row submitting "-dash" can fail just on its leading dash. Its expected
  // log line shows that validation refused it, not the lookup.
  fake.types->Register("-dash");
  auto w = Submit(row.body);
  ExpectJson(w, 400, "{\"error\":\"" + row.error + "\"}\n");
  EXPECT_EQ(Logs().Take(), row.logs);
  EXPECT_TRUE(fake.transactions->saved.empty());
}

// One byte over the limits of 128 for a type and 1024 for a tag; LimitsAreInclusive covers the
// last accepted lengths.
const std::string k129(129, 'n');
const std::string k1025(1025, 't');

// An absent payload, null and "" are refused alike. PayloadOverTheChainLimit sends 11 bytes
// against a limit of 10 and is the one row with two log lines, the first naming the limit.
// TypeNotRegistered passes validation and fails at the lookup: the client gets the same answer as
// for a malformed type, and just the log tells the two apart.
INSTANTIATE_TEST_SUITE_P(
    Rows, SubmissionRefusalTest,
    ::testing::Values(RefusalRow{"PayloadAbsent",
                                 R"({"txn_type":"payment"})",
                                 0,
                                 "invalid transaction payload",
                                 {"ERROR txn failed validation: invalid transaction payload"}},
                      RefusalRow{"PayloadNull",
                                 R"({"txn_type":"payment","payload":null})",
                                 0,
                                 "invalid transaction payload",
                                 {"ERROR txn failed validation: invalid transaction payload"}},
                      RefusalRow{"PayloadEmptyString",
                                 R"({"txn_type":"payment","payload":""})",
                                 0,
                                 "invalid transaction payload",
                                 {"ERROR txn failed validation: invalid transaction payload"}},
                      RefusalRow{"PayloadOverTheChainLimit",
                                 R"({"txn_type":"payment","payload":"12345678901"})",
                                 10,
                                 "invalid transaction payload",
                                 {"WARN Transaction payload is larger than the maximum allowed size of 10 bytes",
                                  "ERROR txn failed validation: invalid transaction payload"}},
                      RefusalRow{"TagTooLong",
                                 R"({"txn_type":"payment","payload":"p","tag":")" + k1025 + "\"}",
                                 0,
                                 "invalid transaction tag",
                                 {"ERROR txn failed validation: invalid transaction tag"}},
                      RefusalRow{"TypeEmpty",
                                 R"({"payload":"p"})",
                                 0,
                                 "invalid transaction type",
                                 {"ERROR txn failed validation: invalid transaction type"}},
                      RefusalRow{"TypeTooLong",
                                 R"({"txn_type":")" + k129 + R"(","payload":"p"})",
                                 0,
                                 "invalid transaction type",
                                 {"ERROR txn failed validation: invalid transaction type"}},
                      RefusalRow{"TypeStartsWithDashEvenWhenRegistered",
                                 R"({"txn_type":"-dash","payload":"p"})",
                                 0,
                                 "invalid transaction type",
                                 {"ERROR txn failed validation: invalid transaction type"}},
                      RefusalRow{"BadTypeBeforeEmptyPayload",
                                 R"({"txn_type":"","payload":""})",
                                 0,
                                 "invalid transaction type",
                                 {"ERROR txn failed validation: invalid transaction type"}},
                      RefusalRow{"EmptyPayloadBeforeLongTag",
                                 R"({"txn_type":"payment","tag":")" + k1025 + "\"}",
                                 0,
                                 "invalid transaction payload",
                                 {"ERROR txn failed validation: invalid transaction payload"}},
                      RefusalRow{"TypeNotRegistered",
                                 R"({"txn_type":"unknown","payload":"p"})",
                                 0,
                                 "invalid transaction type",
                                 {"ERROR invalid transaction type: unknown"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(TransactionHandlersTest, LimitsAreInclusive) {
  // The longest accepted name must also be registered, or the last case would be refused at the
  // lookup.
  fake.types->Register(std::string(128, 'n'));
  struct Case {
    std::string body;
    int64_t maxPayloadSize;
  };
  // The first case has exactly 10 bytes under a limit of 10. The next two show that both 0 and -1
  // switch the limit off, and the rest use a 1024-byte tag, an empty tag and a 128-byte type.
  const Case cases[] = {
      {R"({"txn_type":"payment","payload":"1234567890"})", 10},
      {R"({"txn_type":"payment","payload":")" + std::string(5000, 'p') + "\"}", 0},
      {R"({"txn_type":"payment","payload":")" + std::string(5000, 'p') + "\"}", -1},
      {R"({"txn_type":"payment","payload":"p","tag":")" + std::string(1024, 't') + "\"}", 0},
      {R"({"txn_type":"payment","payload":"p","tag":""})", 0},
      {R"({"txn_type":")" + std::string(128, 'n') + R"(","payload":"p"})", 0},
  };
  for (const auto& c : cases) {
    fake.chain.MaxPayloadSize = c.maxPayloadSize;
    auto w = Submit(c.body);
    // Cut to 80 characters so that a failure does not print 5000 bytes of filler.
    EXPECT_EQ(w.Code(), 200) << c.body.substr(0, 80) << " " << w.Body();
  }
  // The store is not emptied between cases, so the total must equal the number of cases.
  EXPECT_EQ(fake.transactions->saved.size(), std::size(cases));
  EXPECT_TRUE(Logs().Take().empty());
}

TEST_F(TransactionHandlersTest, ValidateSetsTheParsedPayloadBeforeTheLaterRules) {
  v1::TransactionCreateV1 body;
  body.TxnType = "payment";
  body.Payload.Bytes = "hello";
  // One byte too long for a tag, which is the last rule checked. Validation therefore fails after
  // the payload has been parsed, and a filled ParsedPayload does not mean that the body is valid.
  body.Tag = std::string(1025, 't');
  auto valid = body.Validate(fake.chain);
  ASSERT_FALSE(valid);
  EXPECT_TRUE(valid.error() == errors::ErrInvalidTxnTag());
  EXPECT_EQ(body.ParsedPayload, "hello");
}

TEST_F(TransactionHandlersTest, ValidateMovesThePayloadsTextWithoutACopy) {
  v1::TransactionCreateV1 body;
  body.TxnType = "payment";
  // Long enough to live on the heap. A short string may be kept inside the string object, and its
  // address would then change even when it is moved.
  body.Payload.Bytes = std::string(100000, 's');
  // Taken before the call: if Validate moves the string, ParsedPayload takes over this same
  // buffer, while a copy would have a new address.
  const char* storage = body.Payload.Bytes.data();
  ASSERT_TRUE(body.Validate(fake.chain));
  EXPECT_EQ(body.ParsedPayload, std::string(100000, 's'));
  EXPECT_EQ(body.ParsedPayload.data(), storage);
}

TEST_F(TransactionHandlersTest, StoreFailuresAnswer500) {
  // The handler puts its own prefix before the store's text, which begins with the same words, so
  // the logged line repeats them. The client sees just the general message.
  fake.types->failGet = "error getting transaction type: connection refused";
  ExpectJson(SubmitPayload("1"), 500, "{\"error\":\"Internal Server Error\"}\n");
  EXPECT_EQ(Logs().Take(),
            std::vector<std::string>{
                "ERROR error getting transaction type: error getting transaction type: connection refused"});

  // Without this reset the type lookup would fail again and the save would not be reached.
  fake.types->failGet.reset();
  fake.transactions->failSave = "error saving transaction: E11000 duplicate key";
  ExpectJson(SubmitPayload("1"), 500, "{\"error\":\"Internal Server Error\"}\n");
  EXPECT_EQ(Logs().Take(),
            std::vector<std::string>{"ERROR error saving transaction: error saving transaction: E11000 duplicate key"});
}

TEST_F(TransactionHandlersTest, ATransactionTheStoreCouldNotHoldSealedIsRefusedBeforeItIsStored) {
  // A small limit for the fake, so that the refusal can be reached without a huge payload. The
  // logged text still names 16777216 bytes, whatever is set here.
  fake.transactions->sealablePayloadBytes = 40;
  // The limit counts the stored text, not the JSON around it: 41 letters are refused, while 40
  // letters pass below although their quotes make 42 characters in the request. The client is told
  // that the payload is invalid, and the log gives the reason.
  ExpectJson(SubmitPayload("\"" + std::string(41, 'x') + "\""), 400, "{\"error\":\"invalid transaction payload\"}\n");
  EXPECT_EQ(Logs().Take(), std::vector<std::string>{"WARN Transaction would exceed the store's document limit of "
                                                    "16777216 bytes once sealed"});
  EXPECT_TRUE(fake.transactions->saved.empty());
  EXPECT_EQ(SubmitPayload("\"" + std::string(40, 'x') + "\"").Code(), 200);
  EXPECT_EQ(fake.transactions->saved.size(), 1u);
}

TEST_F(TransactionHandlersTest, RefusedBodiesNeverReachTheStores) {
  // An unknown member and a member of the wrong type both fail while the body is being decoded,
  // before the type lookup, as the empty call lists below show.
  ExpectJson(Submit(R"({"txn_type":"payment","payload":1,"extra":true})"), 400,
             "{\"error\":\"invalid request json\"}\n");
  ExpectJson(Submit(R"({"txn_type":"payment","tag":7})"), 400, "{\"error\":\"invalid request json\"}\n");
  EXPECT_TRUE(fake.types->getCalls.empty());
  EXPECT_TRUE(fake.transactions->saved.empty());
}

TEST_F(TransactionHandlersTest, ReadAnswersPendingThenTheFullText) {
  models::Transaction txn;
  txn.Id = "Ab-1";
  txn.Header.TxnId = "Ab-1";
  txn.Header.TxnType = "payment";
  txn.Payload = "p";
  txn.Version = "2";
  fake.transactions->byTxnId["Ab-1"] = txn;

  // A pending transaction is answered with its id and the waiting message alone; its payload and
  // type are held back until it is in a block.
  ExpectJson(Serve("GET", "/transaction/Ab-1"), 200,
             "{\"header\":{\"txn_id\":\"Ab-1\"},\"message\":\"This transaction is waiting to be included in a "
             "block\",\"status\":\"pending\"}\n");

  // Sealed as soon as the block id is set, even before the processed flag is.
  txn.Header.BlockId = "42";
  txn.Proof.Full = "full-proof";
  fake.transactions->byTxnId["Ab-1"] = txn;
  auto w = Serve("GET", "/v1/transaction/Ab-1");
  // The expected text comes from the model's own encoder, so this ties the handler to that encoder
  // and not to a fixed layout. The search for the block id below catches an encoder that drops the
  // field.
  auto full = txn.EncodeJsonFull();
  ASSERT_TRUE(full);
  ExpectJson(w, 200, *full + "\n");
  EXPECT_NE(w.Body().find("\"block_id\":\"42\""), std::string::npos) << w.Body();
  EXPECT_TRUE(Logs().Take().empty());
}

TEST_F(TransactionHandlersTest, ReadRefusals) {
  // Calls the handler directly with no path, so it has no id to read.
  ExpectJson(Call(v1::getTransactionHandler), 400, "{\"error\":\"transaction id is required\"}\n");
  ExpectJson(Serve("GET", "/transaction/none"), 404, "{\"error\":\"transaction not found\"}\n");
  // A missing id and an unknown id are the client's errors and leave no log line; the store
  // failure below does.
  EXPECT_TRUE(Logs().Take().empty());
  fake.transactions->failGet = "error getting transaction: timeout";
  ExpectJson(Serve("GET", "/transaction/x"), 500, "{\"error\":\"Internal Server Error\"}\n");
  EXPECT_EQ(Logs().Take(),
            std::vector<std::string>{"ERROR error getting transaction: error getting transaction: timeout"});
}

TEST(TransactionIdTest, TheShapeCheckRefusesNearMisses) {
  EXPECT_TRUE(isUuidV4Text("0f8fad5b-d9cb-469f-a165-70867728950e"));
  // Each text breaks one rule: version digit 3, 'c' at the start of the fourth group, capital
  // letters, the first dash one place late, and one digit too few.
  for (const char* bad : {"0f8fad5b-d9cb-369f-a165-70867728950e", "0f8fad5b-d9cb-469f-c165-70867728950e",
                          "0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd-9cb-469f-a165-70867728950e",
                          "0f8fad5b-d9cb-469f-a165-70867728950"}) {
    EXPECT_FALSE(isUuidV4Text(bad)) << bad;
  }
}

TEST(TransactionIdTest, IdsAreDistinctVersion4Uuids) {
  // A set drops repeats, so its size reaches 2000 only if no two ids are equal.
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = v1::newTransactionId();
    ASSERT_TRUE(isUuidV4Text(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace vantrel::apitest
