/*
 * Registers, lists, reads and deletes transaction types through the fixture's HTTP calls, and
 * checks the answers against what the fake type store holds. Registration looks for an existing
 * type and then saves, but a failed lookup does not stop it: the save has the last word. Deletion
 * also looks the type up first, and there a failed or empty lookup ends the request before the
 * store is asked to delete. Failures are set on the fake before a call and stay in force until
 * they are reset.
 */
#include "pkg/services/webserver/api/v1/transaction_type.hpp"

#include <gtest/gtest.h>

#include <string>

#include "models/block_clock.hpp"
#include "tests/api/api_fixture.hpp"

namespace vantrel::apitest {
namespace {

using webserver::ResponseRecorder;

class TransactionTypeHandlersTest : public ApiFixture {
 protected:
  ResponseRecorder Register(const std::string& body) { return Serve("POST", "/transaction-type", body); }
};

TEST_F(TransactionTypeHandlersTest, RegistrationStoresTheType) {
  // Read on both sides of the request so that the stored block number can be checked as a range;
  // the number may move on while the request runs.
  const uint64_t before = models::CurrentBlockId();
  auto w = Serve("POST", "/v1/transaction-type", R"({"version":"7","txn_type":"pay ment/ok!"})");
  const uint64_t after = models::CurrentBlockId();
  ExpectJson(w, 200, "{\"success\":true}\n");
  ASSERT_EQ(fake.types->types.size(), 1u);
  const models::TransactionType& type = fake.types->types[0];
  EXPECT_EQ(type.Created, fixedTime());
  EXPECT_EQ(type.Modified, fixedTime());
  EXPECT_EQ(type.Version, "2");
  // Spaces, slashes and punctuation are allowed in a name.
  EXPECT_EQ(type.TxnType, "pay ment/ok!");
  // Present but empty, which lists as []. A type stored without the field lists as null, as
  // TypesWithoutIndexListAsNull shows.
  ASSERT_TRUE(type.CustomIndexes.has_value());
  EXPECT_TRUE(type.CustomIndexes->empty());
  EXPECT_EQ(type.ContractId, "");
  // The block number comes from the wall clock, not from the fixed one.
  const uint64_t block = std::stoull(type.ActiveSinceBlock);
  EXPECT_GE(block, before);
  EXPECT_LE(block, after);
  EXPECT_TRUE(Logs().Take().empty());
}

TEST_F(TransactionTypeHandlersTest, ListGetDeleteRoundTrip) {
  // With no types the member is null, not an empty list, and clients have to accept both forms.
  ExpectJson(Serve("GET", "/transaction-types"), 200, "{\"transaction_types\":null}\n");
  ASSERT_EQ(fake.types->getManyCalls.size(), 1u);
  // The handler asks for one page of 10000 types, starting at page 0.
  EXPECT_EQ(fake.types->getManyCalls[0].Limit, 10000);
  EXPECT_EQ(fake.types->getManyCalls[0].Page, 0);

  ASSERT_EQ(Register(R"({"txn_type":"payment"})").Code(), 200);
  // Taken from the store because the block number depends on the clock and cannot be written into
  // the expected text.
  const std::string block = fake.types->types[0].ActiveSinceBlock;
  const std::string one =
      R"({"version":"2","txn_type":"payment","custom_indexes":[],"contract_id":"","active_since_block":")" + block +
      "\"}";
  ExpectJson(Serve("GET", "/v1/transaction-types"), 200, "{\"transaction_types\":[" + one + "]}\n");
  ExpectJson(Serve("GET", "/transaction-type/payment"), 200, one + "\n");

  ExpectJson(Serve("DELETE", "/transaction-type/payment"), 200, "{\"status\":\"success\"}\n");
  EXPECT_EQ(fake.types->deleteCalls, std::vector<std::string>{"payment"});
  // The second delete stops at the lookup. The call count checked below stays at 1, so the store
  // was not asked again.
  ExpectJson(Serve("DELETE", "/v1/transaction-type/payment"), 404, "{\"error\":\"transaction type not found\"}\n");
  ExpectJson(Serve("GET", "/v1/transaction-type/payment"), 404, "{\"error\":\"transaction type not found\"}\n");
  EXPECT_EQ(fake.types->deleteCalls.size(), 1u);

  // A deleted type can no longer be submitted under.
  ExpectJson(Serve("POST", "/transaction", R"({"txn_type":"payment","payload":1})"), 400,
             "{\"error\":\"invalid transaction type\"}\n");
}

TEST_F(TransactionTypeHandlersTest, TypesWithoutIndexListAsNull) {
  models::TransactionType legacy;
  legacy.Version = "1";
  legacy.TxnType = "old";
  // Put into the store directly, because registration through the handler always sets an empty
  // index list.
  fake.types->types.push_back(legacy);
  ExpectJson(Serve("GET", "/transaction-type/old"), 200,
             R"({"version":"1","txn_type":"old","custom_indexes":null,"contract_id":"","active_since_block":""})"
             "\n");
}

TEST_F(TransactionTypeHandlersTest, RegistrationRefusals) {
  fake.types->Register("payment");
  // Kept to show that a refused duplicate leaves the first registration's block number alone.
  const std::string existing = fake.types->types[0].ActiveSinceBlock;
  struct Case {
    std::string body;
    std::string answer;
  };
  // A missing name counts as an empty one. A member that belongs to a transaction, such as
  // payload, is unknown here and fails in decoding, although the name "y" is valid.
  const Case cases[] = {
      {R"({"txn_type":"payment"})", "transaction type already exists"},
      {R"({"txn_type":""})", "invalid transaction type"},
      {"{}", "invalid transaction type"},
      {R"({"txn_type":")" + std::string(129, 'n') + "\"}", "invalid transaction type"},
      {R"({"txn_type":"-x"})", "invalid transaction type"},
      {R"({"txn_type":"y","extra":1})", "invalid request json"},
      {R"({"txn_type":5})", "invalid request json"},
      {R"({"txn_type":"y","payload":1})", "invalid request json"},
  };
  for (const auto& c : cases) {
    ExpectJson(Register(c.body), 400, "{\"error\":\"" + c.answer + "\"}\n");
  }
  ASSERT_EQ(fake.types->types.size(), 1u);
  EXPECT_EQ(fake.types->types[0].ActiveSinceBlock, existing);
  // Just the decoding failures may log, and as warnings. A line from a duplicate or a bad name
  // would not have this prefix and would fail the test.
  for (const auto& line : Logs().Take()) {
    EXPECT_EQ(line.rfind("WARN error decoding JSON request body: ", 0), 0u) << line;
  }
  // 128 bytes is the longest accepted name, one less than the refused case above.
  EXPECT_EQ(Register(R"({"txn_type":")" + std::string(128, 'n') + "\"}").Code(), 200);
}

TEST_F(TransactionTypeHandlersTest, AFailedExistenceCheckLetsTheSaveDecide) {
  // The lookup's failure is neither answered nor logged, since the save can still detect a
  // duplicate by itself.
  fake.types->failGet = "error getting transaction type: timeout";
  ExpectJson(Register(R"({"txn_type":"payment"})"), 200, "{\"success\":true}\n");
  EXPECT_TRUE(Logs().Take().empty());

  // The lookup still fails here too, yet just the save's error reaches the log.
  fake.types->failSave = "error saving transaction type: connection reset";
  ExpectJson(Register(R"({"txn_type":"payment"})"), 500, "{\"error\":\"Internal Server Error\"}\n");
  EXPECT_EQ(Logs().Take(), std::vector<std::string>{
                               "ERROR error saving transaction type: error saving transaction type: connection reset"});
}

// The duplicate marker lies beneath a wrapping message, so the handler must find it through the
// added context. It then answers as if the lookup had found the type, with 400 and no log line.
TEST_F(TransactionTypeHandlersTest, ADuplicateKeyOnSaveMeansTheTypeExists) {
  // What the store answers when a concurrent registration won the unique index on txnType:
  // recognised by its kind (the server's code 11000), whatever the text says.
  fake.types->failSaveWith =
      Wrap("error saving transaction type", Marked("duplicate key on index txnType_1", repos::ErrDuplicateKey()));
  ExpectJson(Register(R"({"txn_type":"payment"})"), 400, "{\"error\":\"transaction type already exists\"}\n");
  EXPECT_TRUE(Logs().Take().empty());

  // A text that only mentions the code is another failure.
  fake.types->failSaveWith = Error("error saving transaction type: E11000 seen in a proxy's message");
  ExpectJson(Register(R"({"txn_type":"payment"})"), 500, "{\"error\":\"Internal Server Error\"}\n");
  EXPECT_EQ(Logs().Take(), std::vector<std::string>{"ERROR error saving transaction type: error saving transaction "
                                                    "type: E11000 seen in a proxy's message"});
}

TEST_F(TransactionTypeHandlersTest, ReadAndDeleteFailures) {
  ExpectJson(Call(v1::getTransactionTypeHandler), 400, "{\"error\":\"transaction type is required\"}\n");
  ExpectJson(Call(v1::deleteTransactionTypeHandler, "DELETE"), 400, "{\"error\":\"transaction type is required\"}\n");

  fake.types->failGetMany = "error finding transaction types: timeout";
  ExpectJson(Serve("GET", "/transaction-types"), 500, "{\"error\":\"Internal Server Error\"}\n");
  EXPECT_EQ(Logs().Take(), std::vector<std::string>{
                               "ERROR error getting transaction types: error finding transaction types: timeout"});

  fake.types->failGet = "error getting transaction type: timeout";
  // Reading and deleting share the same failing lookup, so both log the "getting" message, and the
  // delete is not attempted.
  ExpectJson(Serve("GET", "/transaction-type/a"), 500, "{\"error\":\"Internal Server Error\"}\n");
  ExpectJson(Serve("DELETE", "/transaction-type/a"), 500, "{\"error\":\"Internal Server Error\"}\n");
  EXPECT_EQ(Logs().Take(), (std::vector<std::string>{
                               "ERROR error getting transaction type: error getting transaction type: timeout",
                               "ERROR error getting transaction type: error getting transaction type: timeout"}));
  EXPECT_TRUE(fake.types->deleteCalls.empty());

  // The lookup has to succeed and find "a", or the delete failure set below would not be reached.
  fake.types->failGet.reset();
  fake.types->Register("a");
  fake.types->failDelete = "error deleting transaction type: timeout";
  ExpectJson(Serve("DELETE", "/transaction-type/a"), 500, "{\"error\":\"Internal Server Error\"}\n");
  EXPECT_EQ(Logs().Take(), std::vector<std::string>{
                               "ERROR error deleting transaction type: error deleting transaction type: timeout"});
}

}  // namespace
}  // namespace vantrel::apitest
