/*
 * Sends bulk submissions through the API fixture and judges each by its status, its exact answer
 * body, the log lines and what the fake transaction store received. Request bodies are built as
 * raw JSON text, so malformed ones can be sent as easily as good ones. Refusals are expected to
 * answer 400 without reaching the store, while failures inside the insert answer 500 and list the
 * ids known to be stored. The fakes record calls and records until a test clears them, so tests
 * that serve in rounds clear them in between. The last test leaves the handler out and runs the
 * repository's default SaveMany directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/services/webserver/api/v1/transaction.hpp"
#include "tests/api/api_fixture.hpp"

namespace vantrel::apitest {
namespace {

using webserver::ResponseRecorder;

// {"transactions":[e0,e1,...]} of entry texts.
std::string bulkOf(const std::vector<std::string>& entries) {
  std::string body = "{\"transactions\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) body += (i > 0 ? ", " : "") + entries[i];
  return body + "]}";
}

// The payload is pasted in as JSON text, so a string payload must bring its own quotes:
// entry("\"12345\"") submits a string, entry("12345") a number.
std::string entry(const std::string& payloadJson, const std::string& type = "payment") {
  return R"({"txn_type":")" + type + R"(","payload":)" + payloadJson + "}";
}

// The ids of txns [from, to) as the items of a JSON array.
std::string idsAnswer(const std::vector<models::Transaction>& txns, std::size_t from, std::size_t to) {
  // Yields only the items, without brackets, so an empty range gives an empty string and the
  // caller's answer reads [] when nothing was stored.
  std::string ids;
  for (std::size_t i = from; i < to; ++i) ids += (i > from ? ",\"" : "\"") + txns[i].Id + "\"";
  return ids;
}

// Every field of a stored record, for comparing two records in one assertion.
auto fieldsOf(const models::Transaction& t) {
  // Equality covers just the fields listed here; a field added to the transaction model goes
  // uncompared until it is added to this tuple.
  return std::make_tuple(t.Id, t.Created, t.Modified, t.Header.Tag, t.Header.VtId, t.Header.TxnId, t.Header.Invoker,
                         t.Header.BlockId, t.Header.TxnType, t.Header.Timestamp, t.Proof.Full, t.Proof.Stripped,
                         t.Payload, t.Version, t.Processed);
}

class TransactionBulkTest : public ApiFixture {
 protected:
  // Only these two types are registered, which is what makes "unknown" in the refusal tests an
  // unregistered type.
  void SetUp() override {
    ApiFixture::SetUp();
    fake.types->Register("payment");
    fake.types->Register("refund");
  }
  ResponseRecorder SubmitBulk(const std::string& body, std::string_view path = "/transaction_bulk") {
    return Serve("POST", path, body);
  }
};

TEST_F(TransactionBulkTest, StoresEveryEntryAsASubmissionWouldInOneInsert) {
  const std::vector<std::string> entries = {
      R"({"version":"9","txn_type":"payment","payload":{"b":1,"a":"x<y"},"tag":"t1"})",
      R"({"txn_type":"refund","payload":[1, "a b", null, true]})",
      R"({"TXN_TYPE":"payment","payload":"plain text","tag":""})",
  };
  // What POST /transaction stores for each body, ids apart.
  std::vector<models::Transaction> singles;
  // Each single submission appends one record to the fake store, so the last one saved belongs to
  // the body just served. The vector ends up in entry order, which the comparison by index below
  // depends on.
  for (const auto& body : entries) {
    ASSERT_EQ(Serve("POST", "/transaction", body).Code(), 200);
    singles.push_back(fake.transactions->saved.back());
  }
  // Drops the traces of the single submissions; otherwise the counts of records and type lookups
  // below would include them.
  fake.transactions->saved.clear();
  fake.types->getCalls.clear();

  // Uses the path with the /v1 prefix, while the helper's default has none, so both routes are
  // exercised in this suite.
  auto w = SubmitBulk(bulkOf(entries), "/v1/transaction_bulk");
  const auto& saved = fake.transactions->saved;
  ASSERT_EQ(saved.size(), 3u) << w.Body();
  ExpectJson(w, 200, "{\"transaction_ids\":[" + idsAnswer(saved, 0, 3) + "]}\n");
  // One recorded size of 3 means a single SaveMany call with all the records, not three calls of
  // one.
  EXPECT_EQ(fake.transactions->saveManySizes, std::vector<size_t>{3});
  for (std::size_t i = 0; i < saved.size(); ++i) {
    // Ids are made anew for each submission, so the bulk record's id is copied into both places
    // that hold it before comparing. Everything else must match, including Created, Modified and
    // the header timestamp, so the test relies on both routes seeing the same time.
    models::Transaction expected = singles[i];
    expected.Id = saved[i].Id;
    expected.Header.TxnId = saved[i].Id;
    EXPECT_TRUE(fieldsOf(saved[i]) == fieldsOf(expected)) << "entry " << i << ": " << saved[i].Payload;
  }
  EXPECT_NE(saved[0].Id, saved[1].Id);
  // Two entries of one type, one lookup.
  EXPECT_EQ(fake.types->getCalls, (std::vector<std::string>{"payment", "refund"}));
  EXPECT_TRUE(Logs().Take().empty());
}

// The name becomes part of the test's name through the generator at the end of the table, so it
// must be unique among the rows and hold only letters, digits and underscores. The logs are
// compared as a whole list, so their order counts too.
struct BulkRefusalRow {
  std::string name;
  std::string body;
  std::string answer;  // the whole body of the 400
  std::vector<std::string> logs;
};
// GoogleTest finds this overload by argument lookup and prints the row's name in place of a dump
// of the struct's bytes.
void PrintTo(const BulkRefusalRow& row, std::ostream* os) { *os << row.name; }

class BulkRefusalTest : public TransactionBulkTest, public ::testing::WithParamInterface<BulkRefusalRow> {};

TEST_P(BulkRefusalTest, RefusesAndStoresNothing) {
  const BulkRefusalRow& row = GetParam();
  // Applies to every row, so the payloads meant to pass must stay within 10 bytes. The oversized
  // row sends a string of 11 characters.
  fake.chain.MaxPayloadSize = 10;
  auto w = SubmitBulk(row.body);
  ExpectJson(w, 400, row.answer + "\n");
  EXPECT_EQ(Logs().Take(), row.logs);
  EXPECT_TRUE(fake.transactions->saved.empty());
  // The fake notes a SaveMany call even when it stores no record, so this also rules out an insert
  // that was tried and stored nothing.
  EXPECT_TRUE(fake.transactions->saveManySizes.empty());
}

const std::string kGood = entry("1");
// Copies kGood, so it must be defined after it: constants in one file are initialised in the order
// they are written. With one entry over the cap of 10000, the first entry too many has index
// 10000, the index the answer names.
const std::vector<std::string> kOverTheCap(v1::kMaxBulkTransactions + 1, kGood);

// An error tied to one entry carries its index; an error of the body as a whole has none. Broken
// JSON counts as the latter even when it lies within an entry: in the last row the first 17
// characters open the list, the first entry takes 34, a comma 1 and the start of the second 12, so
// the stray bracket sits at offset 64. An unknown key beside an empty list is reported ahead of
// the emptiness.
INSTANTIATE_TEST_SUITE_P(
    Rows, BulkRefusalTest,
    ::testing::Values(
        BulkRefusalRow{"BadPayloadAtTheStart",
                       bulkOf({entry("null"), kGood, kGood}),
                       R"({"error":"invalid transaction payload","index":0})",
                       {"ERROR txn failed validation: transactions[0]: invalid transaction payload"}},
        BulkRefusalRow{"UnknownKeyInTheMiddle",
                       bulkOf({kGood, R"({"txn_type":"payment","payload":1,"extra":true})", kGood}),
                       R"({"error":"invalid request json","index":1})",
                       {"WARN error decoding JSON request body: transactions[1]: json: unknown field \"extra\""}},
        BulkRefusalRow{"UnregisteredTypeAtTheEnd",
                       bulkOf({kGood, kGood, entry("1", "unknown")}),
                       R"({"error":"invalid transaction type","index":2})",
                       {"ERROR invalid transaction type: transactions[2]: unknown"}},
        BulkRefusalRow{"OversizedPayloadAtTheEnd",
                       bulkOf({kGood, entry("\"12345678901\"")}),
                       R"({"error":"invalid transaction payload","index":1})",
                       {"WARN Transaction payload is larger than the maximum allowed size of 10 bytes",
                        "ERROR txn failed validation: transactions[1]: invalid transaction payload"}},
        BulkRefusalRow{"LongTag",
                       bulkOf({R"({"txn_type":"payment","payload":1,"tag":")" + std::string(1025, 't') + "\"}"}),
                       R"({"error":"invalid transaction tag","index":0})",
                       {"ERROR txn failed validation: transactions[0]: invalid transaction tag"}},
        BulkRefusalRow{"EntryNotAnObject",
                       bulkOf({kGood, "7"}),
                       R"({"error":"invalid request json","index":1})",
                       {"WARN error decoding JSON request body: transactions[1]: json: cannot unmarshal number into "
                        "field TransactionCreateV1 of type TransactionCreateV1"}},
        BulkRefusalRow{"FirstRefusedEntryDecides",
                       bulkOf({kGood, entry("1", "unknown"), entry("null")}),
                       R"({"error":"invalid transaction type","index":1})",
                       {"ERROR invalid transaction type: transactions[1]: unknown"}},
        BulkRefusalRow{"OverTheCap",
                       bulkOf(kOverTheCap),
                       R"({"error":"too many transactions: at most 10000 in one request","index":10000})",
                       {"ERROR txn bulk refused: 10001 transactions, more than 10000"}},
        BulkRefusalRow{"EmptyList",
                       bulkOf({}),
                       R"({"error":"no transactions: send {\"transactions\": [...]} with at least one"})",
                       {"ERROR txn bulk refused: no transactions"}},
        BulkRefusalRow{"NoList",
                       "{}",
                       R"({"error":"no transactions: send {\"transactions\": [...]} with at least one"})",
                       {"ERROR txn bulk refused: no transactions"}},
        BulkRefusalRow{"ListNotAnArray",
                       R"({"transactions":{"txn_type":"payment"}})",
                       R"({"error":"invalid request json"})",
                       {"WARN error decoding JSON request body: json: cannot unmarshal object into field "
                        "TransactionBulkCreateV1.transactions of type array"}},
        BulkRefusalRow{"UnknownTopLevelKey",
                       R"({"transactions":[],"more":1})",
                       R"({"error":"invalid request json"})",
                       {"WARN error decoding JSON request body: json: unknown field \"more\""}},
        BulkRefusalRow{"TwoBodies",
                       bulkOf({kGood}) + bulkOf({kGood}),
                       R"({"error":"invalid request json"})",
                       {"WARN Request body must only contain a single JSON object"}},
        BulkRefusalRow{"BrokenJsonInAnEntry",
                       R"({"transactions":[{"txn_type":"payment","payload":1},{"txn_type":]})",
                       R"({"error":"invalid request json"})",
                       {"WARN error decoding JSON request body: json: Invalid value. (offset 64)"}}),
    [](const auto& info) { return info.param.name; });

// An entry whose record the store could hold pending but never sealed is refused at its
// index, as POST refuses it, before the entries after it are looked at.
TEST_F(TransactionBulkTest, AnEntryThatCouldNeverBeSealedIsRefused) {
  // The limit is inclusive: five characters pass at index 0 and six are refused at index 1. The
  // unregistered type at index 2 would give a different error, so the answer shows that the
  // earlier entry decided.
  fake.transactions->sealablePayloadBytes = 5;
  ExpectJson(SubmitBulk(bulkOf({entry("\"12345\""), entry("\"123456\""), entry("1", "unknown")})), 400,
             "{\"error\":\"invalid transaction payload\",\"index\":1}\n");
  EXPECT_EQ(Logs().Take(), (std::vector<std::string>{
                               "WARN Transaction would exceed the store's document limit of 16777216 bytes once sealed",
                               "ERROR txn failed validation: transactions[1]: invalid transaction payload"}));
  // Entry 0 was acceptable on its own, yet it is not stored either: one refused entry keeps the
  // whole request from the store.
  EXPECT_TRUE(fake.transactions->saveManySizes.empty());
  EXPECT_TRUE(fake.transactions->saved.empty());
}

TEST_F(TransactionBulkTest, TheCapItselfIsAccepted) {
  const std::vector<std::string> entries(v1::kMaxBulkTransactions, kGood);
  auto w = SubmitBulk(bulkOf(entries));
  // The answer to a full request lists 10000 ids, so a failure prints only the beginning of the
  // body.
  ASSERT_EQ(w.Code(), 200) << w.Body().substr(0, 200);
  EXPECT_EQ(fake.transactions->saved.size(), v1::kMaxBulkTransactions);
  // All 10000 entries share one type, which is looked up once per request rather than once per
  // entry.
  EXPECT_EQ(fake.types->getCalls, std::vector<std::string>{"payment"});
}

TEST_F(TransactionBulkTest, ElementsAreFoundWhateverTheSpacing) {
  // Puts whitespace before and after the separators, and a comma inside a string payload, where
  // splitting at commas alone would cut the entry in two.
  auto w = SubmitBulk("{ \"transactions\" : [\n " + kGood + " ,\n\t" + entry("\"a, b\"") +
                      "\r\n,{\"txn_type\":\"refund\",\"payload\":[]} ] }");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  ASSERT_EQ(fake.transactions->saved.size(), 3u);
  EXPECT_EQ(fake.transactions->saved[0].Payload, "1");
  // A string payload is stored as its text without the quotes, while other JSON is stored as
  // written.
  EXPECT_EQ(fake.transactions->saved[1].Payload, "a, b");
  EXPECT_EQ(fake.transactions->saved[2].Payload, "[]");
  EXPECT_EQ(fake.transactions->saved[2].Header.TxnType, "refund");
}

TEST_F(TransactionBulkTest, APartialInsertNamesExactlyTheStoredPrefix) {
  const std::vector<std::string> entries(5, kGood);
  // Runs up to and including all five stored: an insert that reports failure still answers 500
  // then, with every id listed. At zero the list is present but empty.
  for (size_t stored = 0; stored <= entries.size(); ++stored) {
    fake.transactions->saved.clear();
    // The third value is left out here, and the answer carries no unconfirmed ids; the next test
    // passes false for it and gets them.
    fake.transactions->failSaveMany = FakeTransactionRepo::PartialSave{"error saving transactions: refused", stored};
    auto w = SubmitBulk(bulkOf(entries));
    ASSERT_EQ(fake.transactions->saved.size(), stored);
    ExpectJson(w, 500,
               "{\"error\":\"Internal Server Error\",\"transaction_ids\":[" +
                   idsAnswer(fake.transactions->saved, 0, stored) + "]}\n");
    // The phrase appears twice because the handler puts its own prefix before the store's message.
    // Taking the logs also empties them, so each round sees a single line.
    EXPECT_EQ(Logs().Take(),
              std::vector<std::string>{"ERROR error saving transactions: error saving transactions: refused"});
  }
}

// Where the store cannot tell whether the records after the known prefix are stored, their
// ids are named apart: a client looks them up before sending them again.
TEST_F(TransactionBulkTest, RecordsOfUnknownFateAreNamedApart) {
  const std::vector<std::string> entries(4, kGood);
  // Stops short of all four stored, since the answer examined here needs at least one record of
  // unknown fate.
  for (size_t stored = 0; stored < entries.size(); ++stored) {
    fake.transactions->saved.clear();
    fake.transactions->saveManySizes.clear();
    fake.transactions->failSaveMany =
        FakeTransactionRepo::PartialSave{"error saving transactions: connection lost", stored, false};
    auto w = SubmitBulk(bulkOf(entries));
    ASSERT_EQ(fake.transactions->saveManySizes, std::vector<size_t>{4});
    // The ids the handler gave all four: those stored, and then the others in order.
    const std::string body = std::string(w.Body());
    // The key with its quotes, colon and bracket is 19 characters, so adding 18 keeps the opening
    // bracket. The text runs to the end of the body, closing brace and newline included, which is
    // why the expected answer below adds nothing after it.
    const std::string unconfirmed = body.substr(body.find("\"unconfirmed_ids\":[") + 18);
    // The fake keeps only the stored prefix, so the other ids cannot be looked up and are counted
    // by their dashes, four to an id. With one record stored, three ids remain and 12 dashes are
    // expected.
    ASSERT_EQ(std::count(unconfirmed.begin(), unconfirmed.end(), '-'), 4 * static_cast<long>(entries.size() - stored));
    ExpectJson(w, 500,
               "{\"error\":\"Internal Server Error\",\"transaction_ids\":[" +
                   idsAnswer(fake.transactions->saved, 0, stored) + "],\"unconfirmed_ids\":" + unconfirmed);
    EXPECT_EQ(Logs().Take(),
              std::vector<std::string>{"ERROR error saving transactions: error saving transactions: connection lost"});
  }
}

TEST_F(TransactionBulkTest, ATypeLookupFailureAnswers500AndStoresNothing) {
  // Fails the lookup itself, as opposed to finding no such type: that answers 500 without an
  // index, where an unregistered type answers 400.
  fake.types->failGet = "error getting transaction type: timeout";
  ExpectJson(SubmitBulk(bulkOf({kGood})), 500, "{\"error\":\"Internal Server Error\"}\n");
  EXPECT_EQ(Logs().Take(),
            std::vector<std::string>{"ERROR error getting transaction type: error getting transaction type: timeout"});
  EXPECT_TRUE(fake.transactions->saveManySizes.empty());
}

// A store without an insert of its own saves the records one at a time, stopping at the
// first failure.
TEST(SaveManyDefaultTest, SavesInOrderAndStopsAtTheFirstFailure) {
  class CountingRepo : public FakeTransactionRepo {
   public:
    size_t failAt = 0;
    vantrel::Status Save(const Context& ctx, const models::Transaction& txn) override {
      // Refuses once failAt records are held: with failAt 2, t0 and t1 are saved and the third
      // call fails. With failAt 4 the limit is never met during the four saves, which gives the
      // success case.
      if (saved.size() == failAt) return Fail("error saving transaction: full");
      return FakeTransactionRepo::Save(ctx, txn);
    }
  };
  std::vector<models::Transaction> txns(4);
  for (size_t i = 0; i < txns.size(); ++i) txns[i].Header.TxnId = "t" + std::to_string(i);
  for (size_t failAt = 0; failAt <= txns.size(); ++failAt) {
    CountingRepo repo;
    repo.failAt = failAt;
    // The qualified name calls the base class's SaveMany and skips the fake's override. Its calls
    // to Save remain virtual, so they still land in CountingRepo.
    auto saved = repo.repos::TransactionRepository::SaveMany(Context::Background(), txns);
    ASSERT_EQ(repo.saved.size(), failAt);
    for (size_t i = 0; i < failAt; ++i) EXPECT_EQ(repo.saved[i].Header.TxnId, txns[i].Header.TxnId);
    if (failAt == txns.size()) {
      EXPECT_TRUE(saved);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().Stored, failAt);
      // Stored counts the saves that succeeded; a failed Save does not tell the default whether
      // its record was written, so the rest is left unsettled even though this fake wrote nothing.
      EXPECT_FALSE(saved.error().Settled);
      EXPECT_EQ(saved.error().Cause.Message(), "error saving transaction: full");
    }
  }
}

}  // namespace
}  // namespace vantrel::apitest
