#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/datastore/mongodb/transactions.hpp"
#include "tests/support/devstore_process.hpp"

// The transaction store's ordered insert of many records, through the C driver against a
// dev store of the test's own.
namespace vantrel::mongodb {
namespace {

using namespace std::chrono_literals;

const Context kCtx = Context::Background();

models::Transaction pendingTxn(const std::string& id, std::string payload = "{\"a\":1}") {
  models::Transaction txn;
  txn.Id = id;
  txn.Created = models::Time{} + 1700000000123ms;
  txn.Modified = txn.Created;
  txn.Header = {"tag", "vt", id, "", "", "type", "1700000000"};
  txn.Payload = std::move(payload);
  txn.Version = "2";
  return txn;
}

std::vector<models::Transaction> txnsNamed(const std::string& prefix, size_t count) {
  std::vector<models::Transaction> txns;
  for (size_t i = 0; i < count; ++i) txns.push_back(pendingTxn(prefix + std::to_string(i)));
  return txns;
}

class BulkStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = Client::Connect(store.Uri() + "/?serverSelectionTimeoutMS=2000");
    ASSERT_TRUE(connected) << connected.error().Message();
    client = *connected;
  }
  void TearDown() override {
    if (client) client->Disconnect();
  }

  std::shared_ptr<TransactionRepo> repoIn(const std::string& db) { return NewTransactionRepo(Database(client, db)); }
  // The stored document of a transaction, in canonical extended JSON; empty when none.
  std::string storedJson(const std::string& db, const std::string& id) {
    auto found = Database(client, db).GetCollection("transactions").FindOne(kCtx, Equal("_id", id));
    EXPECT_TRUE(found) << found.error().Message();
    return found && *found ? (*found)->ToCanonicalJson() : "";
  }

  testing::DevstoreProcess store;
  std::shared_ptr<Client> client;
};

TEST_F(BulkStoreTest, StoresTheSameDocumentsAsOneSaveEach) {
  const auto txns = txnsNamed("t", 50);
  auto single = repoIn("chain_single");
  for (const auto& txn : txns) ASSERT_TRUE(single->Save(kCtx, txn));
  auto saved = repoIn("chain_bulk")->SaveMany(kCtx, txns);
  ASSERT_TRUE(saved) << saved.error().Cause.Message();
  for (const auto& txn : txns) {
    const std::string bulkDoc = storedJson("chain_bulk", txn.Id);
    EXPECT_FALSE(bulkDoc.empty()) << txn.Id;
    EXPECT_EQ(bulkDoc, storedJson("chain_single", txn.Id));
  }
}

// An ordered insert that meets an id already stored stops there: the records before it
// are stored, none after, and the count says so.
TEST_F(BulkStoreTest, ARefusedRecordEndsTheInsertAndTheCountNamesThePrefix) {
  for (size_t duplicateAt : {size_t{0}, size_t{3}, size_t{5}}) {
    SCOPED_TRACE("duplicate at " + std::to_string(duplicateAt));
    const std::string db = "chain_dup" + std::to_string(duplicateAt);
    auto repo = repoIn(db);
    auto txns = txnsNamed("d", 6);
    txns[duplicateAt] = pendingTxn("taken", "first");
    ASSERT_TRUE(repo->Save(kCtx, txns[duplicateAt]));
    txns[duplicateAt].Payload = "second";

    auto saved = repo->SaveMany(kCtx, txns);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Stored, duplicateAt);
    EXPECT_NE(saved.error().Cause.Message().find("error saving transactions: "), std::string::npos);
    EXPECT_NE(saved.error().Cause.Message().find("E11000 duplicate key"), std::string::npos)
        << saved.error().Cause.Message();
    for (size_t i = 0; i < txns.size(); ++i) {
      auto got = repo->Get(kCtx, txns[i].Id);
      ASSERT_TRUE(got);
      if (i == duplicateAt) {
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->Payload, "first");
      } else {
        EXPECT_EQ(got->has_value(), i < duplicateAt) << txns[i].Id;
      }
    }
  }
}

// A list larger than one insert's part goes in several, in order: a refused record in a
// later part leaves exactly the records before it stored.
TEST_F(BulkStoreTest, ARefusedRecordInALaterPartLeavesExactlyThePrefix) {
  const std::string megabyte(1024 * 1024, 'm');
  const size_t count = 20;  // about 20 MiB: three parts
  for (size_t duplicateAt : {size_t{2}, size_t{12}, size_t{19}}) {
    SCOPED_TRACE("duplicate at " + std::to_string(duplicateAt));
    auto repo = repoIn("chain_parts" + std::to_string(duplicateAt));
    std::vector<models::Transaction> txns;
    for (size_t i = 0; i < count; ++i) txns.push_back(pendingTxn("p" + std::to_string(i), megabyte));
    ASSERT_TRUE(repo->Save(kCtx, txns[duplicateAt]));
    auto saved = repo->SaveMany(kCtx, txns);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Stored, duplicateAt);
    EXPECT_TRUE(saved.error().Settled);
    for (size_t i = duplicateAt + 1; i < count; ++i) {
      auto got = repo->Get(kCtx, txns[i].Id);
      ASSERT_TRUE(got);
      EXPECT_FALSE(got->has_value()) << txns[i].Id;
    }
    for (size_t i = 0; i < duplicateAt; ++i) {
      auto got = repo->Get(kCtx, txns[i].Id);
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->has_value()) << txns[i].Id;
    }
  }
}

TEST_F(BulkStoreTest, ARecordTooLargeForTheServerIsRefusedBeforeAnythingIsSent) {
  auto txns = txnsNamed("big", 3);
  txns[1].Payload.assign(17 * 1024 * 1024, 'x');
  auto repo = repoIn("chain_big");
  auto saved = repo->SaveMany(kCtx, txns);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Stored, size_t{0});
  EXPECT_NE(saved.error().Cause.Message().find("error saving transactions: transaction 1: "), std::string::npos)
      << saved.error().Cause.Message();
  EXPECT_NE(saved.error().Cause.Message().find("is too large for the cluster."), std::string::npos);
  auto first = repo->Get(kCtx, txns[0].Id);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
}

// With no server to say what was stored, nor to count it afterwards, nothing is known to
// be stored and the rest is not settled.
TEST_F(BulkStoreTest, WithTheStoreGoneNothingIsSettled) {
  store.Kill();
  auto saved = repoIn("chain_gone")->SaveMany(kCtx, txnsNamed("g", 2));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Stored, size_t{0});
  EXPECT_FALSE(saved.error().Settled);
  EXPECT_NE(saved.error().Cause.Message().find("counting the stored documents failed too"), std::string::npos)
      << saved.error().Cause.Message();
}

// The failCommand fail point of a dev store started with enableTestCommands, configured
// through the C driver as driver tests configure it on a server.
class BulkFailPointTest : public ::testing::Test {
 protected:
  explicit BulkFailPointTest(std::vector<std::string> args = {"--setParameter", "enableTestCommands=1"},
                             std::string uriOptions = "")
      : store(testing::DevstoreOptions{100, std::move(args)}), uriOptions_(std::move(uriOptions)) {}

  void SetUp() override {
    auto connected = Client::Connect(store.Uri() + "/?serverSelectionTimeoutMS=2000" + uriOptions_);
    ASSERT_TRUE(connected) << connected.error().Message();
    client = *connected;
    repo = NewTransactionRepo(Database(client, "chain_fp"));
  }
  void TearDown() override {
    if (client) client->Disconnect();
  }

  void FailInsertOnce(const std::string& data) {
    const std::string command = R"({"configureFailPoint": "failCommand", "mode": {"times": 1}, "data": )"
                                R"({"failCommands": ["insert"], )" +
                                data + "}}";
    bson_error_t error;
    bson_t* cmd = bson_new_from_json(reinterpret_cast<const uint8_t*>(command.data()), -1, &error);
    ASSERT_NE(cmd, nullptr) << error.message;
    mongoc_client_t* raw = mongoc_client_new((store.Uri() + "/?serverSelectionTimeoutMS=2000" + uriOptions_).c_str());
    bson_t reply;
    const bool ok = mongoc_client_command_simple(raw, "admin", cmd, nullptr, &reply, &error);
    bson_destroy(&reply);
    mongoc_client_destroy(raw);
    bson_destroy(cmd);
    ASSERT_TRUE(ok) << error.message;
  }
  // How many of the records are stored, read straight from the store.
  size_t StoredOf(const std::vector<models::Transaction>& txns) {
    size_t n = 0;
    for (const auto& txn : txns) {
      auto got = repo->Get(kCtx, txn.Id);
      EXPECT_TRUE(got) << got.error().Message();
      if (got && got->has_value()) ++n;
    }
    return n;
  }

  testing::DevstoreProcess store;
  std::string uriOptions_;
  std::shared_ptr<Client> client;
  std::shared_ptr<TransactionRepo> repo;
};

// The connection closes instead of an answer: whether the insert ran is unknown, so the
// records are not settled, though none is stored here.
TEST_F(BulkFailPointTest, ALostAnswerLeavesTheRecordsUnsettled) {
  FailInsertOnce(R"("closeConnection": true)");
  const auto txns = txnsNamed("lost", 3);
  auto saved = repo->SaveMany(kCtx, txns);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Stored, size_t{0});
  EXPECT_FALSE(saved.error().Settled);
  EXPECT_EQ(StoredOf(txns), 0u);
}

// A write concern the server could not satisfy comes after the write: every record is
// stored, and the failure says so.
TEST_F(BulkFailPointTest, AWriteConcernErrorAfterTheWriteCountsEveryRecord) {
  FailInsertOnce(R"("writeConcernError": {"code": 64, "errmsg": "waiting for replication timed out"})");
  const auto txns = txnsNamed("wce", 3);
  auto saved = repo->SaveMany(kCtx, txns);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Stored, txns.size());
  EXPECT_TRUE(saved.error().Settled);
  EXPECT_NE(saved.error().Cause.Message().find("waiting for replication timed out"), std::string::npos)
      << saved.error().Cause.Message();
  EXPECT_EQ(StoredOf(txns), txns.size());
}

class BulkSlowInsertTest : public BulkFailPointTest {
 protected:
  BulkSlowInsertTest() : BulkFailPointTest({"--setParameter", "enableTestCommands=1"}, "&socketTimeoutMS=500") {}
};

// The driver gives up on an insert the server is still running: the count made right
// after finds none stored, and the records are stored later. This is why such a failure is
// not settled, and why a client must not simply send those records again.
TEST_F(BulkSlowInsertTest, AnInsertStillRunningIsNotTakenForNotStored) {
  FailInsertOnce(R"("blockConnection": true, "blockTimeMS": 2000)");
  const auto txns = txnsNamed("slow", 3);
  auto saved = repo->SaveMany(kCtx, txns);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Stored, size_t{0});
  EXPECT_FALSE(saved.error().Settled);
  size_t stored = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    stored = StoredOf(txns);
    if (stored == txns.size()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(stored, txns.size());
}

class BulkReplicaSetTest : public BulkFailPointTest {
 protected:
  BulkReplicaSetTest()
      : BulkFailPointTest({"--replSet", "rs0", "--setParameter", "enableTestCommands=1"}, "&replicaSet=rs0") {}
};

// On a replica set the driver retries an insert whose answer was lost, once, as a
// retryable write: the insert succeeds and the records are stored.
TEST_F(BulkReplicaSetTest, ALostAnswerIsRetriedAndTheInsertSucceeds) {
  FailInsertOnce(R"("closeConnection": true)");
  const auto txns = txnsNamed("retried", 3);
  auto saved = repo->SaveMany(kCtx, txns);
  ASSERT_TRUE(saved) << saved.error().Cause.Message();
  EXPECT_EQ(StoredOf(txns), txns.size());
}

}  // namespace
}  // namespace vantrel::mongodb
