// The dev store's commands, driven through libmongoc the way the node's storage drives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/devstore/mongo_client.hpp"
#include "tests/support/devstore_process.hpp"

namespace vantrel::devstore::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One server process serves the whole suite, while each test gets its own client. The database
// takes the test's name, so tests can reuse collection names such as "t" and "c" without seeing
// each other's documents.
class DevstoreCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new vantrel::testing::DevstoreProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    mongo_ = std::make_unique<Mongo>(server_->Uri());
    // Each test works in its own database.
    db_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Leaves the outcome to the caller, for tests that expect the insert to fail and then read the
  // code and message from error.
  bool Insert(const char* coll, const std::string& json, bson_error_t* error) {
    auto c = mongo_->Collection(db_.c_str(), coll);
    Bson doc = Json(json);
    return mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, error);
  }
  // A failed ASSERT_TRUE leaves only this helper and not the calling test, which runs on with the
  // failure recorded.
  void MustInsert(const char* coll, const std::string& json) {
    bson_error_t error;
    ASSERT_TRUE(Insert(coll, json, &error)) << json << ": " << error.message;
  }
  std::vector<std::string> Find(const char* coll, const std::string& filter, const std::string& opts = "{}") {
    return mongo_->Find(db_.c_str(), coll, filter, opts);
  }
  // Sends one bulk of update-one statements, the i-th {_id: i} with `updateOf(i)`, for
  // i below `count`; expects the driver to report a failure, left in `error`. Returns the
  // reply as relaxed JSON.
  std::string FailingBulkUpdateById(const std::string& coll, bool ordered, int count,
                                    const std::function<std::string(int)>& updateOf, bson_error_t* error) {
    auto c = mongo_->Collection(db_.c_str(), coll.c_str());
    Bson opts = Json(ordered ? R"({"ordered": true})" : R"({"ordered": false})");
    mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(c.get(), opts.get());
    for (int i = 0; i < count; ++i) {
      Bson sel = Json(R"({"_id": )" + std::to_string(i) + "}");
      Bson u = Json(updateOf(i));
      // This only queues the statement in the driver; nothing reaches the server until the bulk is
      // executed below.
      EXPECT_TRUE(mongoc_bulk_operation_update_one_with_opts(bulk, sel.get(), u.get(), nullptr, error));
    }
    bson_t reply;
    // The driver returns 0 when any statement failed, even if others were applied. It fills the
    // reply in that case too, which is where the counts and error indexes are read from, so the
    // reply must be destroyed on this path as well.
    EXPECT_EQ(mongoc_bulk_operation_execute(bulk, &reply, error), 0u);
    std::string text = Relaxed(&reply);
    bson_destroy(&reply);
    mongoc_bulk_operation_destroy(bulk);
    return text;
  }
  // Runs a command in the test's database and returns the reply as relaxed JSON, whichever outcome
  // was expected. The error is used only in the failure message, so tests that check a code or
  // message call mongo_->Command themselves.
  std::string Command(const std::string& json, bool expectOk = true) {
    bson_t reply;
    bson_error_t error;
    const bool ok = mongo_->Command(db_.c_str(), json, &reply, &error);
    EXPECT_EQ(ok, expectOk) << json << ": " << error.message;
    std::string out = Relaxed(&reply);
    bson_destroy(&reply);
    return out;
  }

  // Static because SetUpTestSuite runs before any fixture object exists and every test's object
  // must reach the same process.
  static vantrel::testing::DevstoreProcess* server_;
  std::unique_ptr<Mongo> mongo_;
  std::string db_;
};

vantrel::testing::DevstoreProcess* DevstoreCommands::server_ = nullptr;

// The whole reply is compared, so any field added beside "ok" fails here.
TEST_F(DevstoreCommands, PingAnswersOk) { EXPECT_EQ(Command(R"({"ping": 1})"), R"({ "ok" : 1.0 })"); }

TEST_F(DevstoreCommands, HelloReportsWireLimitsAndNoTopologyVersion) {
  const std::string reply = Command(R"({"hello": 1})");
  EXPECT_THAT(reply, HasSubstr(R"("isWritablePrimary" : true)"));
  EXPECT_THAT(reply, HasSubstr(R"("maxBsonObjectSize" : 16777216)"));
  EXPECT_THAT(reply, HasSubstr(R"("maxMessageSizeBytes" : 48000000)"));
  EXPECT_THAT(reply, HasSubstr(R"("maxWireVersion" : 13)"));
  EXPECT_THAT(reply, HasSubstr(R"("logicalSessionTimeoutMinutes" : 30)"));
  // Drivers that see a topologyVersion may change to the streaming form of hello for monitoring,
  // where the server holds a request open until something changes. Without the field they keep
  // polling.
  EXPECT_THAT(reply, ::testing::Not(HasSubstr("topologyVersion")));
}

TEST_F(DevstoreCommands, UnknownCommandIsCode59) {
  bson_t reply;
  bson_error_t error;
  // Called directly and not through the fixture's Command, which would drop the error code.
  EXPECT_FALSE(mongo_->Command(db_.c_str(), R"({"frobnicate": 1})", &reply, &error));
  EXPECT_EQ(error.code, 59u);
  EXPECT_STREQ(error.message,
               "no such command: 'frobnicate'. devstore does not implement this command; its README lists the ones it "
               "runs");
  bson_destroy(&reply);
}

TEST_F(DevstoreCommands, CreateTwiceIsNamespaceExists) {
  // The first create must succeed, as the helper checks, so the error that follows can only come
  // from the repeated name.
  Command(R"({"create": "chains"})");
  bson_t reply;
  bson_error_t error;
  EXPECT_FALSE(mongo_->Command(db_.c_str(), R"({"create": "chains"})", &reply, &error));
  EXPECT_EQ(error.code, 48u);
  EXPECT_EQ(std::string(error.message), "Collection already exists. NS: " + db_ + ".chains");
  bson_destroy(&reply);
  EXPECT_THAT(Command(R"({"listCollections": 1, "filter": {"name": "chains"}, "nameOnly": true})"),
              HasSubstr(R"("firstBatch" : [ { "name" : "chains", "type" : "collection" } ])"));
  // A filter that matches no collection gives an empty batch and not an error; libbson prints an
  // empty array with two spaces between the brackets.
  EXPECT_THAT(Command(R"({"listCollections": 1, "filter": {"name": "other"}, "nameOnly": true})"),
              HasSubstr(R"("firstBatch" : [  ])"));
}

TEST_F(DevstoreCommands, InsertAddsObjectIdWhenIdMissing) {
  MustInsert("c", R"({"k": 1})");
  const auto docs = Find("c", "{}");
  ASSERT_EQ(docs.size(), 1u);
  // The pattern also fixes the order of the keys: the generated _id stands in front of the ones
  // given.
  EXPECT_THAT(docs[0], ::testing::MatchesRegex(R"(\{ "_id" : \{ "\$oid" : "[0-9a-f]{24}" \}, "k" : 1 \})"));
}

TEST_F(DevstoreCommands, DuplicateIdIsError11000WithMongoDbsMessage) {
  MustInsert("c", R"({"_id": "c1"})");
  bson_error_t error;
  EXPECT_FALSE(Insert("c", R"({"_id": "c1", "x": 1})", &error));
  EXPECT_EQ(error.code, 11000u);
  EXPECT_EQ(std::string(error.message),
            "E11000 duplicate key error collection: " + db_ + ".c index: _id_ dup key: { _id: \"c1\" }");
  // The refused document had an extra x, so its absence shows that the stored one was neither
  // replaced nor merged.
  EXPECT_THAT(Find("c", "{}"), ElementsAre(R"({ "_id" : "c1" })"));
}

TEST_F(DevstoreCommands, UniqueIndexTreatsMissingKeysAsNull) {
  // The count before is 1 and not 0 because the _id index is counted too, even though this command
  // is the first to name the collection.
  EXPECT_THAT(
      Command(R"({"createIndexes": "chains", "indexes": [{"key": {"name": 1}, "name": "name_1", "unique": true}]})"),
      HasSubstr(R"("numIndexesBefore" : 1, "numIndexesAfter" : 2)"));
  // Repeating the same definition succeeds and changes nothing, so a client can create its indexes
  // on every start.
  EXPECT_THAT(
      Command(R"({"createIndexes": "chains", "indexes": [{"key": {"name": 1}, "name": "name_1", "unique": true}]})"),
      HasSubstr(R"("note" : "all indexes already exist")"));
  // Without a name this document takes the key null, so the next one without a name collides with
  // it, while names that are present are compared as usual.
  MustInsert("chains", R"({"_id": 1})");
  bson_error_t error;
  EXPECT_FALSE(Insert("chains", R"({"_id": 2})", &error));
  EXPECT_EQ(error.code, 11000u);
  EXPECT_EQ(std::string(error.message),
            "E11000 duplicate key error collection: " + db_ + ".chains index: name_1 dup key: { name: null }");
  MustInsert("chains", R"({"_id": 3, "name": "a"})");
  EXPECT_FALSE(Insert("chains", R"({"_id": 4, "name": "a"})", &error));
  EXPECT_EQ(std::string(error.message),
            "E11000 duplicate key error collection: " + db_ + ".chains index: name_1 dup key: { name: \"a\" }");
  // Both index descriptions are matched as one text, which also checks that _id_ comes first and
  // does not report itself as unique.
  EXPECT_THAT(
      Command(R"({"listIndexes": "chains", "cursor": {}})"),
      HasSubstr(
          R"([ { "v" : 2, "key" : { "_id" : 1 }, "name" : "_id_" }, { "v" : 2, "key" : { "name" : 1 }, "name" : "name_1", "unique" : true } ])"));
}

// The unique check on an update has to leave out the entry of the document being updated, or the
// first two updates below would collide with themselves. The third shows that a free key can be
// taken, and the last that another document's key cannot.
TEST_F(DevstoreCommands, AnUpdateMayKeepItsOwnUniqueKeyButNotTakeAnothers) {
  Command(R"({"createIndexes": "u", "indexes": [{"key": {"k": 1}, "name": "k_1", "unique": true}]})");
  MustInsert("u", R"({"_id": "a", "k": 7})");
  MustInsert("u", R"({"_id": "b", "k": 8})");
  auto c = mongo_->Collection(db_.c_str(), "u");
  bson_error_t error;
  const std::pair<const char*, const char*> allowed[] = {
      {R"({"_id": "a"})", R"({"$set": {"v": 1}})"},          // the key stays as it is
      {R"({"_id": "a"})", R"({"$set": {"k": 7.0}})"},        // equal to its own key
      {R"({"_id": "b"})", R"({"$set": {"k": 9, "v": 2}})"},  // a key nobody holds
  };
  for (const auto& [filter, update] : allowed) {
    Bson f = Json(filter);
    Bson u = Json(update);
    EXPECT_TRUE(mongoc_collection_update_one(c.get(), f.get(), u.get(), nullptr, nullptr, &error))
        << update << ": " << error.message;
  }
  // By now document a holds 7.0. The integer 7 still collides with it, since keys compare by
  // numeric value, and the message quotes the key that was attempted and not the stored one.
  Bson f = Json(R"({"_id": "b"})");
  Bson u = Json(R"({"$set": {"k": 7}})");
  EXPECT_FALSE(mongoc_collection_update_one(c.get(), f.get(), u.get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 11000u);
  EXPECT_EQ(std::string(error.message),
            "E11000 duplicate key error collection: " + db_ + ".u index: k_1 dup key: { k: 7 }");
  // Document a now shows 7.0: an update to an equal number of another type is stored, even though
  // the index key is the same. Document b keeps the 9 from its allowed update.
  EXPECT_THAT(Find("u", "{}"),
              ElementsAre(R"({ "_id" : "a", "k" : 7.0, "v" : 1 })", R"({ "_id" : "b", "k" : 9, "v" : 2 })"));
}

// The two documents are inserted while no index forbids them, so it is the building of the index
// that has to find the collision of 7 and 7.0. The message names 7.0, the key of the second
// document.
TEST_F(DevstoreCommands, UniqueIndexOverBrokenDataIsRefused) {
  MustInsert("c", R"({"_id": 1, "k": 7})");
  MustInsert("c", R"({"_id": 2, "k": 7.0})");
  bson_t reply;
  bson_error_t error;
  EXPECT_FALSE(mongo_->Command(
      db_.c_str(), R"({"createIndexes": "c", "indexes": [{"key": {"k": 1}, "name": "k_1", "unique": true}]})", &reply,
      &error));
  bson_destroy(&reply);
  EXPECT_EQ(error.code, 11000u);
  EXPECT_THAT(error.message, HasSubstr("dup key: { k: 7.0 }"));
}

TEST_F(DevstoreCommands, FindFiltersOnDottedKeysSortsSkipsAndLimits) {
  for (int i = 0; i < 10; ++i) {
    MustInsert("t", R"({"_id": )" + std::to_string(i) + R"(, "header": {"n": )" + std::to_string(i % 3) +
                        R"(}, "processed": )" + (i % 2 ? "true" : "false") + "}");
  }
  // header.n is 1 for _id 1, 4 and 7, and processed is true for odd numbers, so 1 and 7 remain.
  EXPECT_THAT(Find("t", R"({"header.n": 1, "processed": true})"),
              ElementsAre(R"({ "_id" : 1, "header" : { "n" : 1 }, "processed" : true })",
                          R"({ "_id" : 7, "header" : { "n" : 1 }, "processed" : true })"));
  // The matches in descending order are 8, 6, 4, 2, 0; skipping one and taking two gives 6 and 4.
  // Skip and limit therefore count sorted matches and not stored records.
  EXPECT_THAT(
      Find("t", R"({"processed": false})", R"({"sort": {"_id": -1}, "skip": 1, "limit": 2, "projection": {"_id": 1}})"),
      ElementsAre(R"({ "_id" : 6 })", R"({ "_id" : 4 })"));
  // The projection removes header, the field sorted on, so the sort must read the full documents
  // before the projection is applied.
  EXPECT_THAT(Find("t", "{}",
                   R"({"sort": {"header.n": -1, "_id": 1}, "limit": 3, "projection": {"header": 0, "processed": 0}})"),
              ElementsAre(R"({ "_id" : 2 })", R"({ "_id" : 5 })", R"({ "_id" : 8 })"));
}

TEST_F(DevstoreCommands, CursorsCarryResultsAcrossBatches) {
  auto c = mongo_->Collection(db_.c_str(), "many");
  for (int i = 0; i < 250; ++i) MustInsert("many", R"({"_id": )" + std::to_string(i) + "}");
  EXPECT_EQ(Find("many", "{}").size(), 250u);
  // 250 documents in batches of 7 make 35 full batches and a last one of 5, so the cursor has to
  // keep its place over many getMore requests. The last element shows that the order held as well
  // as the count.
  const auto batched = Find("many", "{}", R"({"batchSize": 7})");
  ASSERT_EQ(batched.size(), 250u);
  EXPECT_EQ(batched.back(), R"({ "_id" : 249 })");
  // The limit is a total over all batches: 10 + 10 + 5. With singleBatch, in the next line, the
  // cursor ends after the first batch, so only 10 of the 25 arrive.
  EXPECT_EQ(Find("many", "{}", R"({"batchSize": 10, "limit": 25})").size(), 25u);
  EXPECT_EQ(Find("many", "{}", R"({"batchSize": 10, "limit": 25, "singleBatch": true})").size(), 10u);
  EXPECT_EQ(Find("many", "{}", R"({"skip": 240})").size(), 10u);
}

TEST_F(DevstoreCommands, GetMoreOfUnknownCursorIsCode43) {
  bson_t reply;
  bson_error_t error;
  // The $numberLong form makes the id a 64-bit integer, the type cursor ids have; a plain 12345
  // would be parsed as 32-bit.
  EXPECT_FALSE(
      mongo_->Command(db_.c_str(), R"({"getMore": {"$numberLong": "12345"}, "collection": "c"})", &reply, &error));
  bson_destroy(&reply);
  EXPECT_EQ(error.code, 43u);
  EXPECT_STREQ(error.message, "cursor id 12345 not found");
}

TEST_F(DevstoreCommands, UpdateSetsDottedPathsAndKeepsOtherKeys) {
  MustInsert("t", R"({"_id": "a", "header": {"txnId": "a", "blockId": ""}, "extra": 1})");
  auto c = mongo_->Collection(db_.c_str(), "t");
  Bson filter = Json(R"({"header.txnId": "a"})");
  // Three cases in one $set: an _id equal to the stored one is accepted, header is replaced as a
  // whole, and the dotted proof.hash creates the proof document that was not there. The key extra
  // is not named and must survive.
  Bson update = Json(R"({"$set": {"_id": "a", "header": {"txnId": "a", "blockId": "9"}, "proof.hash": "h"}})");
  bson_t reply;
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_update_one(c.get(), filter.get(), update.get(), nullptr, &reply, &error))
      << error.message;
  EXPECT_THAT(Relaxed(&reply), HasSubstr(R"("modifiedCount" : 1, "matchedCount" : 1)"));
  bson_destroy(&reply);
  EXPECT_THAT(
      Find("t", "{}"),
      ElementsAre(
          R"({ "_id" : "a", "header" : { "txnId" : "a", "blockId" : "9" }, "extra" : 1, "proof" : { "hash" : "h" } })"));
}

// The update also sets v, which must stay 1: a refused update applies none of its assignments.
TEST_F(DevstoreCommands, UpdateRefusesChangingIdWithCode66) {
  MustInsert("t", R"({"_id": "a", "v": 1})");
  auto c = mongo_->Collection(db_.c_str(), "t");
  Bson filter = Json(R"({"_id": "a"})");
  Bson update = Json(R"({"$set": {"_id": "b", "v": 2}})");
  bson_error_t error;
  EXPECT_FALSE(mongoc_collection_update_one(c.get(), filter.get(), update.get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 66u);
  EXPECT_STREQ(error.message, "Performing an update on the path '_id' would modify the immutable field '_id'");
  EXPECT_THAT(Find("t", "{}"), ElementsAre(R"({ "_id" : "a", "v" : 1 })"));
}

TEST_F(DevstoreCommands, OrderedBulkUpdateStopsAtFirstError) {
  for (const char* id : {"a", "b", "c"}) MustInsert("t", std::string(R"({"_id": ")") + id + R"(", "v": 0})");
  auto c = mongo_->Collection(db_.c_str(), "t");
  Bson opts = Json(R"({"ordered": true})");
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(c.get(), opts.get());
  bson_error_t error;
  // The second update tries to change b's _id: the third must not run.
  const std::pair<const char*, const char*> updates[] = {
      {R"({"_id": "a"})", R"({"$set": {"_id": "a", "v": 1}})"},
      {R"({"_id": "b"})", R"({"$set": {"_id": "x", "v": 1}})"},
      {R"({"_id": "c"})", R"({"$set": {"_id": "c", "v": 1}})"},
  };
  for (const auto& [selector, update] : updates) {
    Bson sel = Json(selector);
    Bson u = Json(update);
    ASSERT_TRUE(mongoc_bulk_operation_update_one_with_opts(bulk, sel.get(), u.get(), nullptr, &error)) << error.message;
  }
  bson_t reply;
  // The result is 0 although the first update was applied and stays applied. What was done before
  // the stop can only be read from the reply's counts.
  EXPECT_EQ(mongoc_bulk_operation_execute(bulk, &reply, &error), 0u);
  EXPECT_EQ(error.code, 66u);
  EXPECT_THAT(Relaxed(&reply), HasSubstr(R"("nMatched" : 1, "nModified" : 1)"));
  bson_destroy(&reply);
  mongoc_bulk_operation_destroy(bulk);
  EXPECT_THAT(Find("t", "{}"),
              ElementsAre(R"({ "_id" : "a", "v" : 1 })", R"({ "_id" : "b", "v" : 0 })", R"({ "_id" : "c", "v" : 0 })"));
}

// A long bulk update is applied in groups of statements; a failure in a later group still
// stops an ordered one exactly there and is passed over by an unordered one.
TEST_F(DevstoreCommands, LongBulkUpdatesKeepOrderedAndUnorderedRulesAcrossGroups) {
  constexpr int kDocs = 700;
  constexpr int kFailing = 600;
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    const std::string coll = ordered ? "long_ordered" : "long_unordered";
    for (int i = 0; i < kDocs; ++i) MustInsert(coll.c_str(), R"({"_id": )" + std::to_string(i) + R"(, "v": 0})");
    bson_error_t error;
    // Statement kFailing tries to change its _id.
    const std::string reply = FailingBulkUpdateById(
        coll, ordered, kDocs,
        [](int i) { return R"({"$set": {"_id": )" + std::to_string(i == kFailing ? -1 : i) + R"(, "v": 1}})"; },
        &error);
    EXPECT_EQ(error.code, 66u);
    // Ordered, statements 0 to 599 run before the failing one, which makes 600. Unordered, all 700
    // run except that one, which makes 699.
    const int applied = ordered ? kFailing : kDocs - 1;
    EXPECT_THAT(reply, HasSubstr("\"nModified\" : " + std::to_string(applied)));
    EXPECT_EQ(Find(coll.c_str(), R"({"v": 1})").size(), static_cast<size_t>(applied));
    EXPECT_THAT(Find(coll.c_str(), R"({"_id": 600})"), ElementsAre(R"({ "_id" : 600, "v" : 0 })"));
    // The last document tells the two modes apart: it lies after the failure, so only the
    // unordered bulk reaches it.
    EXPECT_THAT(Find(coll.c_str(), R"({"_id": 699})"),
                ElementsAre(ordered ? R"({ "_id" : 699, "v" : 0 })" : R"({ "_id" : 699, "v" : 1 })"));
  }
}

// A bulk update of thousands of statements is parsed on several threads; statements that
// fail to parse, in any part, are reported at their own index, an ordered bulk stops at the
// first of them, and an unordered one passes over each.
TEST_F(DevstoreCommands, StatementsOfALongBulkThatFailToParseAreReportedWhereTheyStand) {
  constexpr int kDocs = 5000;
  constexpr int kFailing[] = {1200, 3700};
  for (const bool ordered : {true, false}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    const std::string coll = ordered ? "parsed_ordered" : "parsed_unordered";
    auto c = mongo_->Collection(db_.c_str(), coll.c_str());
    bson_error_t error;
    // The documents are inserted in one bulk, which spares 5000 separate round trips for each
    // mode.
    mongoc_bulk_operation_t* inserts = mongoc_collection_create_bulk_operation_with_opts(c.get(), nullptr);
    for (int i = 0; i < kDocs; ++i) {
      Bson doc = Json(R"({"_id": )" + std::to_string(i) + R"(, "v": 0})");
      mongoc_bulk_operation_insert(inserts, doc.get());
    }
    // Here a result other than 0 means success, the reverse of what FailingBulkUpdateById expects.
    ASSERT_NE(mongoc_bulk_operation_execute(inserts, nullptr, &error), 0u) << error.message;
    mongoc_bulk_operation_destroy(inserts);
    const std::string text = FailingBulkUpdateById(
        coll, ordered, kDocs,
        [&](int i) {
          // The failing statements use $inc, which is refused when the statement is parsed, before
          // any document is looked at. Their documents therefore exist and match, and must still
          // keep v at 0.
          const bool failing = i == kFailing[0] || i == kFailing[1];
          return std::string(failing ? R"({"$inc": {"v": 1}})" : R"({"$set": {"v": 1}})");
        },
        &error);
    EXPECT_EQ(error.code, 9u);
    // The surrounding quotes are part of the text because the driver puts each message in quotes
    // when it joins several. A single error is reported bare, so the ordered case strips the first
    // and last character.
    const std::string refused = "\"Unknown modifier: $inc. devstore supports the update modifiers $set and $unset\"";
    EXPECT_EQ(std::string(error.message),
              ordered ? refused.substr(1, refused.size() - 2) : "Multiple write errors: " + refused + ", " + refused);
    // Ordered, statements 0 to 1199 are applied: 1200. Unordered, all but the two refused ones
    // are: 4998.
    const int applied = ordered ? kFailing[0] : kDocs - 2;
    EXPECT_THAT(text, HasSubstr("\"nModified\" : " + std::to_string(applied)));
    EXPECT_THAT(text, HasSubstr("\"index\" : 1200"));
    if (ordered) {
      // The second bad statement must not be reported in an ordered bulk, even if it was parsed
      // before the first one stopped the run.
      EXPECT_THAT(text, Not(HasSubstr("\"index\" : 3700")));
    } else {
      EXPECT_THAT(text, HasSubstr("\"index\" : 3700"));
    }
    EXPECT_EQ(Find(coll.c_str(), R"({"v": 1})").size(), static_cast<size_t>(applied));
    EXPECT_THAT(Find(coll.c_str(), R"({"_id": 3700})"), ElementsAre(R"({ "_id" : 3700, "v" : 0 })"));
    EXPECT_THAT(Find(coll.c_str(), R"({"_id": 4999})"),
                ElementsAre(ordered ? R"({ "_id" : 4999, "v" : 0 })" : R"({ "_id" : 4999, "v" : 1 })"));
  }
}

TEST_F(DevstoreCommands, UpsertInsertsFromFilterAndReportsId) {
  auto c = mongo_->Collection(db_.c_str(), "t");
  // No document matches, so the upsert builds one from the filter's equality and the $set. Neither
  // of them gives an _id, so one is generated and comes back as upsertedId.
  Bson filter = Json(R"({"name": "n1"})");
  Bson update = Json(R"({"$set": {"v": 1}})");
  Bson opts = Json(R"({"upsert": true})");
  bson_t reply;
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_update_one(c.get(), filter.get(), update.get(), opts.get(), &reply, &error));
  EXPECT_THAT(Relaxed(&reply), HasSubstr(R"("upsertedId" : { "$oid" : )"));
  bson_destroy(&reply);
  // The generated _id differs from run to run, so it is projected away before the comparison.
  const auto docs = Find("t", "{}", R"({"projection": {"_id": 0}})");
  EXPECT_THAT(docs, ElementsAre(R"({ "name" : "n1", "v" : 1 })"));
}

TEST_F(DevstoreCommands, UpdateManyAndReplacement) {
  // The values of g are 0, 1, 0, 1, so the update of many below matches _id 1 and 3.
  for (int i = 0; i < 4; ++i)
    MustInsert("t", R"({"_id": )" + std::to_string(i) + R"(, "g": )" + std::to_string(i % 2) + "}");
  auto c = mongo_->Collection(db_.c_str(), "t");
  Bson filter = Json(R"({"g": 1})");
  Bson update = Json(R"({"$set": {"hit": true}})");
  bson_t reply;
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_update_many(c.get(), filter.get(), update.get(), nullptr, &reply, &error));
  EXPECT_THAT(Relaxed(&reply), HasSubstr(R"("modifiedCount" : 2, "matchedCount" : 2)"));
  bson_destroy(&reply);
  Bson one = Json(R"({"_id": 0})");
  // Without update operators this is a whole new document: g disappears, while the _id, which the
  // replacement does not name, is kept. The document also keeps its place at the front of an
  // unsorted find.
  Bson replacement = Json(R"({"fresh": 1})");
  ASSERT_TRUE(mongoc_collection_replace_one(c.get(), one.get(), replacement.get(), nullptr, nullptr, &error));
  EXPECT_THAT(Find("t", "{}"), ElementsAre(R"({ "_id" : 0, "fresh" : 1 })", R"({ "_id" : 1, "g" : 1, "hit" : true })",
                                           R"({ "_id" : 2, "g" : 0 })", R"({ "_id" : 3, "g" : 1, "hit" : true })"));
}

TEST_F(DevstoreCommands, DeleteOneAndMany) {
  for (int i = 0; i < 5; ++i) MustInsert("t", R"({"_id": )" + std::to_string(i) + R"(, "k": "x"})");
  auto c = mongo_->Collection(db_.c_str(), "t");
  Bson filter = Json(R"({"k": "x"})");
  bson_t reply;
  bson_error_t error;
  // The filter matches all five documents, but only one may go; the four that are left are what
  // the second delete has to count.
  ASSERT_TRUE(mongoc_collection_delete_one(c.get(), filter.get(), nullptr, &reply, &error));
  EXPECT_THAT(Relaxed(&reply), HasSubstr(R"("deletedCount" : 1)"));
  bson_destroy(&reply);
  ASSERT_TRUE(mongoc_collection_delete_many(c.get(), filter.get(), nullptr, &reply, &error));
  EXPECT_THAT(Relaxed(&reply), HasSubstr(R"("deletedCount" : 4)"));
  bson_destroy(&reply);
  EXPECT_TRUE(Find("t", "{}").empty());
}

TEST_F(DevstoreCommands, UpdatePathsDeeperThan100LevelsAreRefused) {
  MustInsert("t", R"({"_id": 1})");
  std::string path = "a";
  // The loop makes 101 components. Cutting the first two characters, "a.", further down leaves
  // exactly 100, so the two updates stand on either side of the limit.
  for (int i = 0; i < 100; ++i) path += ".a";
  auto c = mongo_->Collection(db_.c_str(), "t");
  Bson filter = Json(R"({"_id": 1})");
  Bson update = Json(R"({"$set": {")" + path + R"(": 1}})");
  bson_error_t error;
  EXPECT_FALSE(mongoc_collection_update_one(c.get(), filter.get(), update.get(), nullptr, nullptr, &error));
  EXPECT_EQ(error.code, 2u);
  // The message quotes only the first 40 characters of the path, so a very long path does not make
  // a very long error.
  EXPECT_EQ(std::string(error.message),
            "The update path '" + path.substr(0, 40) + "...' is nested more than 100 levels deep");
  // One level less is still fine.
  Bson fine = Json(R"({"$set": {")" + path.substr(2) + R"(": 1}})");
  EXPECT_TRUE(mongoc_collection_update_one(c.get(), filter.get(), fine.get(), nullptr, nullptr, &error))
      << error.message;
}

TEST_F(DevstoreCommands, PositionalUpdatesAreRefusedAndStoreNothing) {
  // Written exactly as Find prints documents, so the same text serves to insert the document and
  // to compare it afterwards.
  const std::string stored = R"({ "_id" : 1, "arr" : [ 1, 2, 3 ], "q" : [ 5, 6 ] })";
  MustInsert("t", stored);
  struct Case {
    const char* name;
    const char* filter;
    const char* update;
    const char* opts;
  };
  // The three positional forms are tried separately: by array filter, by the element the query
  // matched, and for every element. Each filter matches the stored document, so a refusal cannot
  // be confused with an update that found nothing.
  const Case cases[] = {
      {"$[id] with arrayFilters", R"({"_id": 1})", R"({"$set": {"arr.$[e]": 9}})", R"({"arrayFilters": [{"e": 2}]})"},
      {"$ after a matched array", R"({"q": 5})", R"({"$set": {"q.$": 9}})", "{}"},
      {"$[] on every element", R"({"_id": 1})", R"({"$set": {"arr.$[]": 0}})", "{}"},
  };
  auto c = mongo_->Collection(db_.c_str(), "t");
  for (const Case& k : cases) {
    Bson filter = Json(k.filter);
    Bson update = Json(k.update);
    Bson opts = Json(k.opts);
    bson_error_t error;
    EXPECT_FALSE(mongoc_collection_update_one(c.get(), filter.get(), update.get(), opts.get(), nullptr, &error))
        << k.name;
    EXPECT_EQ(error.code, 238u) << k.name;
    EXPECT_THAT(error.message, HasSubstr("devstore does not implement")) << k.name;
    // Checked after each case and not once at the end, so a change is reported under the case that
    // made it and the next case starts from the same document.
    EXPECT_THAT(Find("t", "{}"), ElementsAre(stored)) << k.name;
  }
}

TEST_F(DevstoreCommands, FindAndModifyChangesTheFirstDocumentBySortAndReturnsItAfter) {
  MustInsert("t", R"({"_id": 1, "header": {"txnId": "a", "blockId": ""}, "processed": false})");
  MustInsert("t", R"({"_id": 2, "header": {"txnId": "b", "blockId": ""}, "processed": false})");
  auto c = mongo_->Collection(db_.c_str(), "t");
  mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
  // Both documents match the query; the descending sort makes _id 2 the first and so the one that
  // is changed.
  Bson sort = Json(R"({"_id": -1})");
  Bson update = Json(R"({"$set": {"header.blockId": "7", "processed": true}})");
  // Shapes only the returned value. The stored document keeps all its fields, as the find at the
  // end shows.
  Bson fields = Json(R"({"header.blockId": 1, "_id": 0})");
  mongoc_find_and_modify_opts_set_sort(opts, sort.get());
  mongoc_find_and_modify_opts_set_update(opts, update.get());
  mongoc_find_and_modify_opts_set_fields(opts, fields.get());
  // Without this flag the reply would hold the document as it was before the update, with an empty
  // blockId.
  mongoc_find_and_modify_opts_set_flags(opts, MONGOC_FIND_AND_MODIFY_RETURN_NEW);
  Bson query = Json(R"({"processed": false})");
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_find_and_modify_with_opts(c.get(), query.get(), opts, &reply, &error);
  // Destroyed before the assertion, since a failing ASSERT_TRUE returns from the test at once and
  // would leave the options allocated.
  mongoc_find_and_modify_opts_destroy(opts);
  ASSERT_TRUE(ok) << error.message;
  EXPECT_EQ(Relaxed(&reply), R"({ "lastErrorObject" : { "n" : 1, "updatedExisting" : true }, )"
                             R"("value" : { "header" : { "blockId" : "7" } }, "ok" : 1.0 })");
  bson_destroy(&reply);
  // Document 1 matched the query too, so its unchanged fields show that just one document was
  // modified.
  EXPECT_THAT(Find("t", "{}", R"({"projection": {"header.blockId": 1, "processed": 1}})"),
              ElementsAre(R"({ "_id" : 1, "header" : { "blockId" : "" }, "processed" : false })",
                          R"({ "_id" : 2, "header" : { "blockId" : "7" }, "processed" : true })"));
}

}  // namespace
}  // namespace vantrel::devstore::testing
