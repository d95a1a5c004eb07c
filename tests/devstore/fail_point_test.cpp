// The failCommand fail point of a dev store started with enableTestCommands, as driver
// tests use it: configured through configureFailPoint, seen on bare connections and
// through libmongoc's retries on the replica-set path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/devstore/mongo_client.hpp"
#include "tests/devstore/raw_command.hpp"
#include "tests/support/devstore_process.hpp"

namespace vantrel::devstore::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The OP_MSG opcode of the MongoDB wire protocol, for the one test that frames its message by
// hand.
constexpr std::int32_t kOpMsg = 2013;

// The set name given here must match the replicaSet=rs0 in the URIs below, because libmongoc does
// not select a server that reports another name.
vantrel::testing::DevstoreOptions TestCommandOptions() {
  vantrel::testing::DevstoreOptions options;
  options.extraArgs = {"--replSet", "rs0", "--setParameter", "enableTestCommands=1"};
  return options;
}

// A bare member without outer braces, to be spliced into a command's JSON. Binary subtype 04 marks
// the session id as a UUID.
constexpr const char* kSession =
    R"("lsid": {"id": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "04"}}})";

// GoogleTest builds a fresh fixture for each test, so each starts its own store: settings,
// activation counts and documents in fp.c never carry over, and the tests can reuse the same _id
// values.
class DevstoreFailPoint : public ::testing::Test {
 protected:
  // Runs configureFailPoint on the admin database; fails the test unless it is accepted.
  void Configure(const std::string& modeAndData) {
    // The setting belongs to the store and not to this connection, which ends with the call: the
    // commands it hits arrive on other connections.
    RawConnection connection(server_.Port());
    const std::string reply =
        RawCommand(connection, R"({"configureFailPoint": "failCommand", "$db": "admin", )" + modeAndData + "}");
    // A failed ASSERT leaves only this function, which must return void for it; the calling test
    // goes on with its next line.
    ASSERT_THAT(reply, HasSubstr(R"("ok" : 1.0)")) << reply;
  }
  // Sorted by _id so that ElementsAre can compare in order. This is itself a find, so a test that
  // uses it must not have a fail point armed for find at that moment; the ones below arm only
  // insert or update.
  std::vector<std::string> All() {
    Mongo mongo(server_.Uri());
    return mongo.Find("fp", "c", "{}", R"({"sort": {"_id": 1}})");
  }

  vantrel::testing::DevstoreProcess server_{TestCommandOptions()};
};

// Plain TEST with a store of its own, since the fixture's store is started with the parameter.
TEST(DevstoreTestCommands, AreNotOfferedWithoutTheParameter) {
  vantrel::testing::DevstoreProcess server;
  RawConnection connection(server.Port());
  EXPECT_EQ(RawCommand(connection, R"({"configureFailPoint": "failCommand", "$db": "admin", "mode": "alwaysOn"})"),
            R"({ "ok" : 0.0, "errmsg" : "no such command: 'configureFailPoint'. devstore runs it only when started )"
            R"(with --setParameter enableTestCommands=1", "code" : 59, "codeName" : "CommandNotFound" })");
  EXPECT_THAT(RawCommand(connection, R"({"devstoreReadPreferences": 1, "$db": "admin"})"), HasSubstr(R"("code" : 59)"));
}

// With times 2 the first two finds fail and the third runs. The ping sent before them must not use
// up an activation, or the second find would already succeed.
TEST_F(DevstoreFailPoint, FailsTheNamedCommandTheGivenNumberOfTimes) {
  Configure(R"("mode": {"times": 2}, "data": {"failCommands": ["find"], "errorCode": 10107})");
  RawConnection connection(server_.Port());
  const std::string find = R"({"find": "c", "$db": "fp"})";
  const std::string failed = R"({ "ok" : 0.0, "errmsg" : "Failing command via 'failCommand' failpoint", )"
                             R"("code" : 10107, "codeName" : "NotWritablePrimary" })";
  EXPECT_THAT(RawCommand(connection, R"({"ping": 1, "$db": "fp"})"), HasSubstr(R"("ok" : 1.0)")) << "not named";
  EXPECT_EQ(RawCommand(connection, find), failed);
  EXPECT_EQ(RawCommand(connection, find), failed);
  EXPECT_THAT(RawCommand(connection, find), HasSubstr(R"("ok" : 1.0)"));
  // The reply counts the activations so far.
  EXPECT_THAT(RawCommand(connection, R"({"configureFailPoint": "failCommand", "$db": "admin", "mode": "off"})"),
              HasSubstr(R"("count" : 2)"));
}

TEST_F(DevstoreFailPoint, LabelsARetryableWriteErrorAsTheServerDoesUnlessLabelsAreGiven) {
  RawConnection connection(server_.Port());
  struct Case {
    std::string data;
    std::string command;
    std::string labels;  // expected in the reply, or "" for none
  };
  // A session id together with a txnNumber is what marks a write as retryable; the plain insert
  // below has neither.
  const std::string retryable = std::string(R"({"insert": "c", "$db": "fp", )") + kSession +
                                R"(, "txnNumber": {"$numberLong": "1"}, "documents": [{"_id": 1}]})";
  const std::string plain = R"({"insert": "c", "$db": "fp", "documents": [{"_id": 1}]})";
  // The label is added only when the code is retryable and the write carries a txnNumber: 91 with
  // both gets it, 91 on the plain insert does not, and neither does 11000, a duplicate key. A
  // given errorLabels list replaces that choice altogether, so an empty one suppresses the label
  // and "Chosen" appears even for code 2 on a plain insert.
  const Case cases[] = {
      {R"("errorCode": 91)", retryable, R"("errorLabels" : [ "RetryableWriteError" ])"},
      {R"("errorCode": 91)", plain, ""},
      {R"("errorCode": 11000)", retryable, ""},
      {R"("errorCode": 91, "errorLabels": [])", retryable, ""},
      {R"("errorCode": 2, "errorLabels": ["Chosen"])", plain, R"("errorLabels" : [ "Chosen" ])"},
  };
  for (const Case& c : cases) {
    // Armed anew for each case, with one activation that the case's single insert uses up.
    Configure(R"("mode": {"times": 1}, "data": {"failCommands": ["insert"], )" + c.data + "}");
    const std::string reply = RawCommand(connection, c.command);
    EXPECT_THAT(reply, HasSubstr(R"("ok" : 0.0)")) << c.data;
    // An empty string is a substring of every reply, so the cases without a label need a check of
    // their own.
    if (c.labels.empty()) {
      EXPECT_THAT(reply, Not(HasSubstr("errorLabels"))) << c.data << " " << c.command;
    } else {
      EXPECT_THAT(reply, HasSubstr(c.labels)) << c.data << " " << c.command;
    }
  }
  EXPECT_THAT(All(), ElementsAre()) << "a failed command writes nothing";
}

TEST_F(DevstoreFailPoint, ClosesTheConnectionWithoutRunningTheCommand) {
  Configure(R"("mode": {"times": 1}, "data": {"failCommands": ["insert"], "closeConnection": true})");
  RawConnection closed(server_.Port());
  Bson insert = Json(R"({"insert": "c", "$db": "fp", "documents": [{"_id": 1}]})");
  // Sent by hand because no reply will come: the test waits for the close where RawCommand would
  // want an answer.
  ASSERT_TRUE(closed.Send(Message(1, kOpMsg, OpMsgPayload(0, insert.get()))));
  EXPECT_TRUE(closed.ClosedByPeer());
  EXPECT_THAT(All(), ElementsAre());
  // A new connection is needed after the close. The single activation is spent, so this insert
  // runs, and finding only _id 2 afterwards shows that the first one never did.
  RawConnection next(server_.Port());
  EXPECT_EQ(RawCommand(next, R"({"insert": "c", "$db": "fp", "documents": [{"_id": 2}]})"),
            R"({ "n" : 1, "ok" : 1.0 })");
  EXPECT_THAT(All(), ElementsAre(R"({ "_id" : 2 })"));
}

TEST_F(DevstoreFailPoint, BlocksTheCommandThenRunsIt) {
  Configure(
      R"("mode": {"times": 1}, "data": {"failCommands": ["insert"], "blockConnection": true, "blockTimeMS": 400})");
  RawConnection connection(server_.Port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RawCommand(connection, R"({"insert": "c", "$db": "fp", "documents": [{"_id": 1}]})"),
            R"({ "n" : 1, "ok" : 1.0 })");
  // Only a lower bound is checked, as a loaded machine may take longer. The clock starts before
  // the insert is sent, so the whole block falls within the measured time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_THAT(All(), ElementsAre(R"({ "_id" : 1 })"));
}

// Unlike errorCode, a write concern error leaves ok at 1.0 and n at 1: the insert has run and its
// document must be found.
TEST_F(DevstoreFailPoint, AWriteConcernErrorFollowsAWriteThatRan) {
  Configure(R"("mode": {"times": 1}, "data": {"failCommands": ["insert"], )"
            R"("writeConcernError": {"code": 64, "errmsg": "waiting for replication timed out"}})");
  RawConnection connection(server_.Port());
  EXPECT_EQ(RawCommand(connection, R"({"insert": "c", "$db": "fp", "documents": [{"_id": 1}]})"),
            R"({ "n" : 1, "writeConcernError" : { "code" : 64, "errmsg" : "waiting for replication timed out" }, )"
            R"("ok" : 1.0 })");
  EXPECT_THAT(All(), ElementsAre(R"({ "_id" : 1 })"));
}

TEST_F(DevstoreFailPoint, TakesOnlyTheClientOfTheNamedApplication) {
  Configure(R"("mode": "alwaysOn", "data": {"failCommands": ["find"], "errorCode": 2, "appName": "marked"})");
  // Retries are switched off in both clients so that each Find is a single attempt whose outcome
  // reaches the test directly.
  Mongo other(server_.Uri() + "/?appname=other&retryReads=false");
  EXPECT_THAT(other.Find("fp", "c", "{}"), ElementsAre());
  Mongo marked(server_.Uri() + "/?appname=marked&retryReads=false");
  EXPECT_THROW(static_cast<void>(marked.Find("fp", "c", "{}")), std::runtime_error);
  // The same marked client reads again after this, so the earlier failure came from the setting
  // and not from the client.
  Configure(R"("mode": "off")");
  EXPECT_THAT(marked.Find("fp", "c", "{}"), ElementsAre());
}

TEST_F(DevstoreFailPoint, RefusesWhatItDoesNotHonourAndKeepsItsSetting) {
  // The setting that must survive: one failing ping, left unused until the last line of the test.
  Configure(R"("mode": {"times": 1}, "data": {"failCommands": ["ping"], "errorCode": 2})");
  RawConnection connection(server_.Port());
  // One refusal for each part of the request: the mode, a data field, the fail point's name and
  // the database. The last would switch the fail point off if it were accepted.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"configureFailPoint": "failCommand", "$db": "admin", "mode": {"skip": 1}, "data": {"failCommands": ["find"]}})",
       "devstore's fail point takes the modes {times: n}"},
      {R"({"configureFailPoint": "failCommand", "$db": "admin", "mode": "alwaysOn", "data": {"failCommands": ["find"], "namespace": "fp.c"}})",
       "devstore's failCommand does not honour the data field 'namespace'"},
      {R"({"configureFailPoint": "rsSyncApplyStop", "$db": "admin", "mode": "alwaysOn"})",
       "devstore offers only the failCommand fail point, not 'rsSyncApplyStop'"},
      {R"({"configureFailPoint": "failCommand", "$db": "fp", "mode": "off"})",
       "configureFailPoint may only be run against the admin database."},
  };
  for (const auto& [command, message] : refused) {
    const std::string reply = RawCommand(connection, command);
    EXPECT_THAT(reply, HasSubstr(R"("ok" : 0.0)")) << command;
    EXPECT_THAT(reply, HasSubstr(message)) << command;
  }
  // Code 2 shows that the ping setting is still armed after all four refusals.
  EXPECT_THAT(RawCommand(connection, R"({"ping": 1, "$db": "fp"})"), HasSubstr(R"("code" : 2)"));
}

// libmongoc retries a retryable write once after a closed connection or a retryable
// error; the write is stored once, also when the first attempt ran and only its answer
// failed (a write concern error labelled for retrying).
TEST_F(DevstoreFailPoint, TheDriversRetriedWritesAreStoredOnce) {
  // With the first two failures the first attempt does not run and the retry does the write. With
  // the third it has already run, so the store must recognise the retry and answer it without
  // writing again.
  const char* failures[] = {
      R"("closeConnection": true)",
      R"("errorCode": 10107)",
      R"("writeConcernError": {"code": 91, "errmsg": "Replication is being shut down"})",
  };
  Mongo mongo(server_.Uri() + "/?replicaSet=rs0&retryWrites=true&w=majority&journal=true");
  auto c = mongo.Collection("fp", "c");
  int id = 0;
  for (const char* failure : failures) {
    // A single activation lets the driver's one retry through. It is spent by the insert, hence
    // the second Configure before the update.
    Configure(std::string(R"("mode": {"times": 1}, "data": {"failCommands": ["insert", "update"], )") + failure + "}");
    bson_error_t error;
    Bson doc = Json(R"({"_id": )" + std::to_string(id) + R"(, "v": 0})");
    ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error))
        << failure << ": " << error.message;
    Configure(std::string(R"("mode": {"times": 1}, "data": {"failCommands": ["insert", "update"], )") + failure + "}");
    Bson filter = Json(R"({"_id": )" + std::to_string(id) + R"(, "v": 0})");
    Bson set = Json(R"({"$set": {"v": 1}})");
    bson_t reply;
    ASSERT_TRUE(mongoc_collection_update_one(c.get(), filter.get(), set.get(), nullptr, &reply, &error))
        << failure << ": " << error.message;
    // Run twice, the update would match nothing the second time.
    EXPECT_THAT(Relaxed(&reply), HasSubstr(R"("modifiedCount" : 1, "matchedCount" : 1)")) << failure;
    bson_destroy(&reply);
    ++id;
  }
  RawConnection connection(server_.Port());
  // Three failures times two writes make 6. The count adds up over the repeated Configure calls,
  // and the retries are not in it because each activation was already spent.
  EXPECT_THAT(RawCommand(connection, R"({"configureFailPoint": "failCommand", "$db": "admin", "mode": "off"})"),
              HasSubstr(R"("count" : 6)"))
      << "each first attempt met its failure";
  EXPECT_THAT(All(),
              ElementsAre(R"({ "_id" : 0, "v" : 1 })", R"({ "_id" : 1, "v" : 1 })", R"({ "_id" : 2, "v" : 1 })"));
}

// Many clients at once, each retrying writes whose first attempt ran: none of the retries
// runs again (it would fail on its own document's _id), and each document is stored.
TEST_F(DevstoreFailPoint, RetriesFromManyClientsAtOnceRunOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  // 60 activations against 320 inserts, so failing and normal writes mix while the threads run.
  Configure(R"("mode": {"times": 60}, "data": {"failCommands": ["insert"], )"
            R"("writeConcernError": {"code": 91, "errmsg": "Replication is being shut down"}})");
  std::atomic<int> duplicates{0};
  {
    // The pool belongs to this Mongo, so the threads must be joined, with their clients pushed
    // back, before the block ends.
    Mongo mongo(server_.Uri() + "/?replicaSet=rs0&retryWrites=true");
    mongoc_client_pool_t* pool = mongo.Pool();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // A mongoc_client_t may be used by only one thread at a time, so each thread pops its own. t
      // is captured by value because the loop goes on changing it.
      threads.emplace_back([&, t] {
        mongoc_client_t* client = mongoc_client_pool_pop(pool);
        mongoc_collection_t* c = mongoc_client_get_collection(client, "fp", "c");
        for (int i = 0; i < kPerThread; ++i) {
          // The ids never overlap between threads: thread 2 uses 80 to 119, and all together 0 to
          // 319. A duplicate key can therefore come only from a write that ran twice.
          Bson doc = Json(R"({"_id": )" + std::to_string(t * kPerThread + i) + "}");
          bson_error_t error;
          if (mongoc_collection_insert_one(c, doc.get(), nullptr, nullptr, &error)) continue;
          // A retry that met the fail point again reports its write concern error.
          if (error.code == 11000) {
            ++duplicates;
          } else if (error.code != 91) {
            ADD_FAILURE() << error.message;
          }
        }
        mongoc_collection_destroy(c);
        mongoc_client_pool_push(pool, client);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(duplicates.load(), 0);
  Mongo mongo(server_.Uri());
  // All 320 documents are expected, including those whose insert reported code 91, since those
  // writes ran too.
  EXPECT_EQ(mongo.Find("fp", "c", "{}").size(), static_cast<std::size_t>(kThreads * kPerThread));
  RawConnection connection(server_.Port());
  EXPECT_THAT(RawCommand(connection, R"({"configureFailPoint": "failCommand", "$db": "admin", "mode": "off"})"),
              HasSubstr(R"("count" : 60)"));
}

TEST_F(DevstoreFailPoint, TheDriverRetriesAReadOnceAfterAClosedConnection) {
  Mongo mongo(server_.Uri() + "/?replicaSet=rs0");
  bson_error_t error;
  auto c = mongo.Collection("fp", "c");
  Bson doc = Json(R"({"_id": 1})");
  // Stored before the fail point is armed, so that the retried find has a document to return.
  ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
  Configure(R"("mode": {"times": 1}, "data": {"failCommands": ["find"], "closeConnection": true})");
  EXPECT_THAT(mongo.Find("fp", "c", "{}"), ElementsAre(R"({ "_id" : 1 })"));
  // Twice in a row is more than a driver retries.
  Configure(R"("mode": {"times": 2}, "data": {"failCommands": ["find"], "closeConnection": true})");
  // The first attempt and its retry each use up one activation, so the error reaches the caller.
  EXPECT_THROW(static_cast<void>(mongo.Find("fp", "c", "{}")), std::runtime_error);
}

// The two reads with nearest are counted under that mode, while the read with the default primary
// preference is counted as "none".
TEST_F(DevstoreFailPoint, CountsTheReadPreferenceOfEachCommand) {
  {
    Mongo primary(server_.Uri() + "/?replicaSet=rs0");
    EXPECT_THAT(primary.Find("fp", "c", "{}"), ElementsAre());
    Mongo nearest(server_.Uri() + "/?replicaSet=rs0&readPreference=nearest");
    EXPECT_THAT(nearest.Find("fp", "c", "{}"), ElementsAre());
    EXPECT_THAT(nearest.Find("fp", "c", "{}"), ElementsAre());
  }
  Mongo mongo(server_.Uri());
  bson_t reply;
  bson_error_t error;
  // The reply to a reset still holds the counts gathered so far; only the next query shows them
  // cleared.
  ASSERT_TRUE(mongo.Command("admin", R"({"devstoreReadPreferences": 1, "reset": true})", &reply, &error))
      << error.message;
  const std::string counts = Relaxed(&reply);
  bson_destroy(&reply);
  EXPECT_THAT(counts, HasSubstr(R"({ "db" : "fp", "command" : "find", "mode" : "nearest", "count" : 2 })")) << counts;
  EXPECT_THAT(counts, HasSubstr(R"({ "db" : "fp", "command" : "find", "mode" : "none", "count" : 1 })")) << counts;
  ASSERT_TRUE(mongo.Command("admin", R"({"devstoreReadPreferences": 1})", &reply, &error)) << error.message;
  EXPECT_THAT(Relaxed(&reply), Not(HasSubstr(R"("command" : "find")"))) << "reset";
  bson_destroy(&reply);
}

}  // namespace
}  // namespace vantrel::devstore::testing
