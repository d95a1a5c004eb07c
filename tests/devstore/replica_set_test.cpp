// The dev store as the primary of a one-member replica set (--replSet): what drivers see
// in its hello, the replica-set path through libmongoc, and writes that run at most once
// per session and transaction number.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/devstore/mongo_client.hpp"
#include "tests/devstore/raw_command.hpp"
#include "tests/support/devstore_process.hpp"
#include "tests/support/python.hpp"

namespace vantrel::devstore::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the dev store as a one-member replica set and checks its hello reply, its use through
// libmongoc, and the handling of repeated writes. Most tests derive from a fixture that owns a
// server process; the standalone tests start one without the set name to show the contrast. Writes
// that must carry a chosen session and transaction number are built as JSON text and sent over a
// raw connection, because a driver would pick those values itself. What was really stored is then
// read back through a separate libmongoc client. The last test covers the command line, including
// arguments the binary must refuse.
vantrel::testing::DevstoreOptions ReplicaSetOptions() {
  vantrel::testing::DevstoreOptions options;
  options.extraArgs = {"--replSet", "rs0"};
  return options;
}

// A write of session `session` with transaction number `txn`; `rest` continues the body.
std::string SessionWrite(const std::string& command, const std::string& session, int txn, const std::string& rest) {
  // The command comes first because MongoDB takes the first key of the body as the command's name.
  // $numberLong makes txnNumber a 64-bit integer, where a bare small number would be parsed as
  // 32-bit. An empty `rest` adds no comma, so a command that already holds its documents can be
  // passed whole.
  return "{" + command + R"(, "$db": "rs", "lsid": {"id": {"$binary": {"base64": ")" + session +
         R"(", "subType": "04"}}}, "txnNumber": {"$numberLong": ")" + std::to_string(txn) + "\"}" +
         (rest.empty() ? "" : ", " + rest) + "}";
}

// The tests need only that these two ids differ; both are sent as UUID binaries.
constexpr const char* kSessionA = "AAAAAAAAAAAAAAAAAAAAAA==";
constexpr const char* kSessionB = "BBBBBBBBBBBBBBBBBBBBBA==";

class DevstoreReplicaSet : public ::testing::Test {
 protected:
  // Opens its own client, so the result shows what the server holds and not the state of the
  // connection that wrote it. Sorting by _id gives the expectations a fixed order.
  std::vector<std::string> All(const char* coll) {
    Mongo mongo(server_.Uri());
    return mongo.Find("rs", coll, "{}", R"({"sort": {"_id": 1}})");
  }

  // GoogleTest builds a new fixture object for each test, so each one gets its own server and can
  // use the collection "c" without cleaning up.
  vantrel::testing::DevstoreProcess server_{ReplicaSetOptions()};
};

TEST_F(DevstoreReplicaSet, HelloAnswersAsTheWritablePrimaryOfAOneMemberSet) {
  Mongo mongo(server_.Uri());
  // Drivers replace the address they were given with those listed in hosts, so the server has to
  // announce the one clients can reach it by.
  const std::string me = "127.0.0.1:" + std::to_string(server_.Port());
  for (const char* hello : {R"({"hello": 1})", R"({"isMaster": 1})"}) {
    bson_t reply;
    bson_error_t error;
    ASSERT_TRUE(mongo.Command("admin", hello, &reply, &error)) << error.message;
    const std::string json = Relaxed(&reply);
    bson_destroy(&reply);
    // One unbroken substring, so it pins the order of these fields and the JSON spacing as well as
    // the values.
    EXPECT_THAT(json, HasSubstr(R"("setName" : "rs0", "setVersion" : 1, "hosts" : [ ")" + me + R"(" ], "primary" : ")" +
                                me + R"(", "me" : ")" + me +
                                R"(", "secondary" : false, "electionId" : { "$oid" : )"
                                "\"7fffffff0000000000000001\" }"))
        << json;
    // The older command answers with its own field name in lower case. Only the first of the two
    // command texts contains "hello", which selects the expectation.
    EXPECT_THAT(json, HasSubstr(std::string(hello).find("hello") != std::string::npos ? R"("isWritablePrimary" : true)"
                                                                                      : R"("ismaster" : true)"));
    EXPECT_THAT(json, HasSubstr(R"("lastWrite" : { "opTime" : { "ts" : { "$timestamp" : )"));
    EXPECT_THAT(json, HasSubstr(R"("majorityOpTime" : { "ts" : { "$timestamp" : )"));
    EXPECT_THAT(json, HasSubstr(R"("majorityWriteDate" : { "$date" : )"));
    // Its absence keeps clients on polled heartbeats, which the dev store answers.
    EXPECT_THAT(json, Not(HasSubstr("topologyVersion")));
  }
}

TEST(DevstoreStandalone, HelloNamesNoSet) {
  vantrel::testing::DevstoreProcess server;
  Mongo mongo(server.Uri());
  bson_t reply;
  bson_error_t error;
  ASSERT_TRUE(mongo.Command("admin", R"({"hello": 1})", &reply, &error)) << error.message;
  const std::string json = Relaxed(&reply);
  bson_destroy(&reply);
  // A driver takes a server whose hello has no setName for a standalone one, so the field must be
  // absent, not empty.
  EXPECT_THAT(json, Not(HasSubstr("setName")));
  EXPECT_THAT(json, Not(HasSubstr("hosts")));
  EXPECT_THAT(json, HasSubstr(R"("isWritablePrimary" : true)"));
}

// libmongoc takes the replica-set path (a primary found by set name) and its writes ask
// for the majority, journalled.
TEST_F(DevstoreReplicaSet, TheDriverWritesThroughTheSetWithAMajorityJournalledConcern) {
  // Naming the set makes libmongoc accept only a server that reports rs0. With retryWrites on, the
  // driver adds a session id and transaction number to these single-document writes, so they pass
  // through the same handling the raw tests examine.
  Mongo mongo(server_.Uri() + "/?replicaSet=rs0&w=majority&journal=true&retryWrites=true");
  auto c = mongo.Collection("rs", "c");
  bson_error_t error;
  for (int i = 0; i < 3; ++i) {
    Bson doc = Json(R"({"_id": )" + std::to_string(i) + "}");
    ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
  }
  Bson one = Json(R"({"_id": 1})");
  Bson set = Json(R"({"$set": {"v": "x"}})");
  bson_t reply;
  ASSERT_TRUE(mongoc_collection_update_one(c.get(), one.get(), set.get(), nullptr, &reply, &error)) << error.message;
  EXPECT_THAT(Relaxed(&reply), HasSubstr(R"("modifiedCount" : 1)"));
  bson_destroy(&reply);
  Bson zero = Json(R"({"_id": 0})");
  ASSERT_TRUE(mongoc_collection_delete_one(c.get(), zero.get(), nullptr, nullptr, &error)) << error.message;

  size_t count = 0;
  mongoc_server_description_t** servers = mongoc_client_get_server_descriptions(mongo.Client(), &count);
  // A single description also shows that the announced host is the address in the URI; another
  // address would have been tracked as a server of its own.
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(mongoc_server_description_type(servers[0]), "RSPrimary");
  // The array and its descriptions belong to the caller, and the release call needs the count.
  mongoc_server_descriptions_destroy_all(servers, count);
  // Document 0 was deleted, 1 updated and 2 left as inserted, so each of the three kinds of write
  // shows here.
  EXPECT_THAT(All("c"), ElementsAre(R"({ "_id" : 1, "v" : "x" })", R"({ "_id" : 2 })"));
}

TEST(DevstoreStandalone, TakesAMajorityJournalledWriteConcern) {
  vantrel::testing::DevstoreProcess server;
  // The URI names no set, so this checks that a lone server accepts the majority concern instead
  // of rejecting it.
  Mongo mongo(server.Uri() + "/?w=majority&journal=true");
  auto c = mongo.Collection("rs", "c");
  bson_error_t error;
  Bson doc = Json(R"({"_id": 1})");
  ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
  EXPECT_THAT(mongo.Find("rs", "c", "{}"), ElementsAre(R"({ "_id" : 1 })"));
}

// A retry of a statement already executed (the same session and txnNumber) answers as the
// first execution did and writes nothing.
struct RetryCase {
  // Also becomes the last part of the test's name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  std::string setup;    // inserted first, as a JSON array of documents
  std::string command;  // the write, sent twice
  std::string reply;    // both times
  // The whole collection after all sends, in _id order as All returns it.
  std::vector<std::string> stored;
};

// GoogleTest finds this through the namespace of RetryCase, so it has to stay beside the type.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class DevstoreRetriedWrite : public DevstoreReplicaSet, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(DevstoreRetriedWrite, RunsOnceAndAnswersTheSameTwice) {
  const RetryCase& c = GetParam();
  RawConnection connection(server_.Port());
  // The setup insert carries no session or transaction number, so it cannot be mistaken for an
  // earlier statement of the write under test.
  ASSERT_THAT(RawCommand(connection, R"({"insert": "c", "$db": "rs", "documents": )" + c.setup + "}"),
              HasSubstr(R"("ok" : 1.0)"));
  // The same text is sent three times. RawCommand gives each message a new request id, so only the
  // session and the transaction number mark the later ones as retries.
  const std::string write = SessionWrite(c.command, kSessionA, 7, "");
  EXPECT_EQ(RawCommand(connection, write), c.reply);
  EXPECT_EQ(RawCommand(connection, write), c.reply) << "the retry";
  // A retry on another connection is the same session's retry.
  RawConnection other(server_.Port());
  EXPECT_EQ(RawCommand(other, write), c.reply) << "the retry on another connection";
  // The replies alone are not enough: a DeleteOne that ran again would remove document 1 and still
  // answer n 1. Only the stored documents tell the difference.
  EXPECT_EQ(All("c"), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Statements, DevstoreRetriedWrite,
    ::testing::Values(
        RetryCase{"Insert",
                  R"([{"_id": 0}])",
                  R"("insert": "c", "documents": [{"_id": 1}, {"_id": 2}])",
                  R"({ "n" : 2, "ok" : 1.0 })",
                  {R"({ "_id" : 0 })", R"({ "_id" : 1 })", R"({ "_id" : 2 })"}},
        // Run again, each of these would match nothing, or fail on the document it made.
        RetryCase{"Update",
                  R"([{"_id": 0, "v": 1}])",
                  R"("update": "c", "updates": [{"q": {"_id": 0, "v": 1}, "u": {"$set": {"v": 2}}}])",
                  R"({ "n" : 1, "nModified" : 1, "ok" : 1.0 })",
                  {R"({ "_id" : 0, "v" : 2 })"}},
        RetryCase{"Upsert",
                  R"([{"_id": 0}])",
                  R"("update": "c", "updates": [{"q": {"_id": 5, "v": 0}, "u": {"$set": {"v": 1}}, "upsert": true}])",
                  R"({ "n" : 1, "nModified" : 0, "upserted" : [ { "index" : 0, "_id" : 5 } ], "ok" : 1.0 })",
                  {R"({ "_id" : 0 })", R"({ "_id" : 5, "v" : 1 })"}},
        RetryCase{"DeleteOne",
                  R"([{"_id": 0, "k": 1}, {"_id": 1, "k": 1}])",
                  R"("delete": "c", "deletes": [{"q": {"k": 1}, "limit": 1}])",
                  R"({ "n" : 1, "ok" : 1.0 })",
                  {R"({ "_id" : 1, "k" : 1 })"}}),
    [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

// An ordered batch stopped by an error executed its first statement only: the retry runs
// the rest and leaves the first alone.
TEST_F(DevstoreReplicaSet, ARetryRunsOnlyTheStatementsNotYetExecuted) {
  RawConnection connection(server_.Port());
  // The "old" field marks this document, so the final check can tell it from the _id 1 that the
  // retry inserts.
  ASSERT_THAT(RawCommand(connection, R"({"insert": "c", "$db": "rs", "documents": [{"_id": 1, "old": true}]})"),
              HasSubstr(R"("ok" : 1.0)"));
  const std::string write =
      SessionWrite(R"("insert": "c")", kSessionA, 1, R"("documents": [{"_id": 0}, {"_id": 1}, {"_id": 2}])");
  const std::string first = RawCommand(connection, write);
  // Document 0 goes in, document 1 hits the duplicate key, and the ordered batch stops before
  // document 2.
  EXPECT_THAT(first, HasSubstr(R"("n" : 1, "writeErrors" : [ { "index" : 1, "code" : 11000)")) << first;
  // Clears the obstacle so that the retry can succeed. It is sent without a session and so leaves
  // the session's transaction number at 1.
  ASSERT_THAT(RawCommand(connection, R"({"delete": "c", "$db": "rs", "deletes": [{"q": {"_id": 1}, "limit": 1}]})"),
              HasSubstr(R"("n" : 1)"));
  // The count of 3 covers the whole batch: document 0 from the first execution, 1 and 2 from this
  // one. Inserting 0 again would have failed with code 11000.
  EXPECT_EQ(RawCommand(connection, write), R"({ "n" : 3, "ok" : 1.0 })");
  EXPECT_THAT(All("c"), ElementsAre(R"({ "_id" : 0 })", R"({ "_id" : 1 })", R"({ "_id" : 2 })"));
}

TEST_F(DevstoreReplicaSet, TransactionNumbersOrderTheWritesOfASession) {
  RawConnection connection(server_.Port());
  // Each write names its own transaction number as the value it sets.
  auto write = [&](const char* session, int txn, const char* id) {
    // The upsert lets the first write to an id create the document and later ones modify it, so
    // the reply shows which happened.
    return RawCommand(connection,
                      SessionWrite(R"("update": "c")", session, txn,
                                   R"("updates": [{"q": {"_id": ")" + std::string(id) + R"("}, "u": {"$set": {"v": )" +
                                       std::to_string(txn) + R"(}}, "upsert": true}])"));
  };
  EXPECT_THAT(write(kSessionA, 5, "a"), HasSubstr(R"("upserted")"));
  EXPECT_THAT(write(kSessionA, 6, "a"), HasSubstr(R"("nModified" : 1)"));
  // Another session's numbers are its own.
  EXPECT_THAT(write(kSessionB, 1, "b"), HasSubstr(R"("upserted")"));
  // Number 5 was executed earlier in this session, but 6 has been seen since. It must be refused
  // and not answered as a retry, and the v of "a" must stay 6.
  const std::string stale = write(kSessionA, 5, "a");
  EXPECT_THAT(stale, HasSubstr(R"("ok" : 0.0)"));
  EXPECT_THAT(stale, HasSubstr(R"("code" : 225, "codeName" : "TransactionTooOld")"));
  EXPECT_THAT(All("c"), ElementsAre(R"({ "_id" : "a", "v" : 6 })", R"({ "_id" : "b", "v" : 1 })"));
}

TEST_F(DevstoreReplicaSet, RefusesMultiDocumentTransactionsAndWritesNothing) {
  RawConnection connection(server_.Port());
  const std::string reply = RawCommand(
      connection, SessionWrite(R"("insert": "c")", kSessionA, 1,
                               R"("documents": [{"_id": 1}], "autocommit": false, "startTransaction": true)"));
  EXPECT_THAT(reply, HasSubstr(R"("ok" : 0.0)"));
  EXPECT_THAT(reply, HasSubstr("devstore does not run multi-document transactions"));
  // The collection was not written before, so an empty result shows that the refused insert left
  // nothing behind.
  EXPECT_THAT(All("c"), ElementsAre());
}

// A standalone server runs what it is sent, as before: it keeps no sessions' writes.
TEST(DevstoreStandalone, RunsEveryWriteItIsSent) {
  vantrel::testing::DevstoreProcess server;
  RawConnection connection(server.Port());
  // The same kind of write that a replica set would answer from its record. Here the second send
  // executes again and fails on the _id 0 that the first one stored.
  const std::string write =
      SessionWrite(R"("insert": "c")", kSessionA, 1, R"("documents": [{"_id": 0}], "ordered": true)");
  EXPECT_EQ(RawCommand(connection, write), R"({ "n" : 1, "ok" : 1.0 })");
  EXPECT_THAT(RawCommand(connection, write), HasSubstr(R"("code" : 11000)"));
}

// The server's own spellings of the flags, and its --version, as scripts written for a
// MongoDB server use them.
TEST(DevstoreReplicaSetCommandLine, TakesTheServersFlagSpellings) {
  vantrel::testing::DevstoreOptions options;
  // Mixes both ways of giving a value, as a separate argument and after an equals sign.
  options.extraArgs = {"--bind_ip", "127.0.0.1", "--journalCommitInterval", "20", "--replSet=rs1"};
  vantrel::testing::DevstoreProcess server(options);
  EXPECT_THAT(server.Log(), HasSubstr("devstore: primary of the one-member replica set rs1 as 127.0.0.1:" +
                                      std::to_string(server.Port())));
  // Connecting by the name rs1 shows that the set name reached the hello reply and not just the
  // log.
  Mongo mongo(server.Uri() + "/?replicaSet=rs1");
  EXPECT_THAT(mongo.Find("rs", "c", "{}"), ElementsAre());

  const std::string binary = vantrel::testing::DevstoreProcess::BinaryPath();
  const auto version = vantrel::testing::RunCommand({binary, "--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_THAT(version.output, HasSubstr("db version v5.0.0\n"));
  const auto help = vantrel::testing::RunCommand({binary, "--help"});
  // The placeholder words are part of the match, so a change to the help text has to be made here
  // too.
  for (const char* flag : {"--bind_ip ADDR", "--journalCommitInterval N", "--replSet NAME",
                           "--setParameter enableTestCommands=1", "--version"}) {
    EXPECT_THAT(help.output, HasSubstr(flag));
  }
  // In these three runs the data directory does not exist, yet the expected message is about the
  // flag. Each pairs exit code 2 with a text that says what the flag accepts.
  const auto seeds = vantrel::testing::RunCommand({binary, "--dbpath", "/nonexistent", "--replSet", "rs0/a:1,b:2"});
  EXPECT_EQ(seeds.exitCode, 2);
  EXPECT_THAT(seeds.output, HasSubstr("--replSet takes the set's name only: the dev store is a one-member set"));
  const auto list = vantrel::testing::RunCommand({binary, "--dbpath", "/nonexistent", "--bind_ip", "127.0.0.1,::1"});
  EXPECT_EQ(list.exitCode, 2);
  EXPECT_THAT(list.output, HasSubstr("--bind_ip takes one address here, not the list '127.0.0.1,::1'"));
  const auto parameter = vantrel::testing::RunCommand(
      {binary, "--dbpath", "/nonexistent", "--setParameter", "diagnosticDataCollectionEnabled=0"});
  EXPECT_EQ(parameter.exitCode, 2);
  EXPECT_THAT(parameter.output, HasSubstr("--setParameter takes only enableTestCommands=1 here"));
}

}  // namespace
}  // namespace vantrel::devstore::testing
