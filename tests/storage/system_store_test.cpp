#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/repos/datastore/mongodb/codec.hpp"
#include "pkg/repos/datastore/mongodb/mongo.hpp"
#include "pkg/repos/datastore/mongodb/system.hpp"
#include "tests/storage/devstore.hpp"

namespace vantrel::mongodb {
namespace {

using storagetest::DevStore;
using storagetest::Probe;

const Context kCtx = Context::Background();

class SystemStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = Client::Connect(store.Uri());
    ASSERT_TRUE(connected.has_value()) << connected.error().Message();
    client = *connected;
  }

  [[nodiscard]] Database db() const { return Database(client, "vt_system"); }
  [[nodiscard]] Collection chains() const { return db().GetCollection("chains"); }
  [[nodiscard]] std::string probe(const std::string& mode, const std::string& rest = "") const {
    std::vector<std::string> args{mode, store.Uri(), "vt_system"};
    if (!rest.empty()) args.push_back(rest);
    return Probe(args);
  }
  void insertJson(const std::string& json) const {
    auto doc = Document::FromJson(json);
    ASSERT_TRUE(doc.has_value());
    auto inserted = chains().InsertOne(kCtx, *doc);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
  }

  DevStore store;
  std::shared_ptr<Client> client;
};

TEST_F(SystemStoreTest, FirstPreparationCreatesChainsAndBothUniqueIndexesButNotSystem) {
  ASSERT_TRUE(PrepareSystemDatabase(kCtx, db()).has_value());
  EXPECT_EQ(probe("collections"), "chains\n");
  EXPECT_EQ(probe("indexes", "chains"),
            "_id_ _id:1 unique=False\n"
            "internalId_1 internalId:1 unique=True\n"
            "name_1 name:1 unique=True\n");
}

TEST_F(SystemStoreTest, SecondPreparationFindsTheCollectionAndChangesNothing) {
  ASSERT_TRUE(PrepareSystemDatabase(kCtx, db()).has_value());
  insertJson(R"({"_id": "a", "name": "A", "internalId": "ia"})");
  auto again = PrepareSystemDatabase(kCtx, db());
  EXPECT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(probe("indexes", "chains"),
            "_id_ _id:1 unique=False\n"
            "internalId_1 internalId:1 unique=True\n"
            "name_1 name:1 unique=True\n");
  auto chain = SystemRepo(db().GetCollection("system"), chains()).GetChain(kCtx, "a");
  ASSERT_TRUE(chain.has_value() && chain->has_value());
  EXPECT_EQ((*chain)->Name, "A");
}

TEST_F(SystemStoreTest, UniqueIndexesRefuseRepeatsAndTwoDocumentsLackingAKey) {
  ASSERT_TRUE(PrepareSystemDatabase(kCtx, db()).has_value());
  insertJson(R"({"_id": "a", "name": "A", "internalId": "ia"})");
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"({"_id": "b", "name": "A", "internalId": "ib"})",
       R"(E11000 duplicate key error collection: vt_system.chains index: name_1 dup key: { name: "A" })"},
      {R"({"_id": "c", "name": "C", "internalId": "ia"})",
       R"(E11000 duplicate key error collection: vt_system.chains index: internalId_1 dup key: { internalId: "ia" })"},
  };
  for (const auto& c : cases) {
    auto doc = Document::FromJson(c.json);
    auto inserted = chains().InsertOne(kCtx, *doc);
    ASSERT_FALSE(inserted.has_value()) << c.json;
    EXPECT_EQ(inserted.error().Message(), c.message);
  }
  // A missing key counts as null, and two nulls collide.
  insertJson(R"({"_id": "d", "internalId": "id"})");
  auto second = chains().InsertOne(kCtx, *Document::FromJson(R"({"_id": "e", "internalId": "ie"})"));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(),
            "E11000 duplicate key error collection: vt_system.chains index: name_1 dup key: { name: null }");
}

TEST_F(SystemStoreTest, StoredDocumentsThatBreakAUniqueKeyStopThePreparation) {
  insertJson(R"({"_id": "a", "name": "same", "internalId": "ia"})");
  insertJson(R"({"_id": "b", "name": "same", "internalId": "ib"})");
  auto prepared = PrepareSystemDatabase(kCtx, db());
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().Message().rfind("error creating unique index: ", 0), 0u) << prepared.error().Message();
  EXPECT_NE(prepared.error().Message().find("E11000 duplicate key error collection: vt_system.chains"),
            std::string::npos)
      << prepared.error().Message();
}

TEST_F(SystemStoreTest, GetChainReadsTheDocumentFreshOrNothing) {
  ASSERT_TRUE(PrepareSystemDatabase(kCtx, db()).has_value());
  models::Chain chain;
  chain.PublicId = "pub";
  chain.InternalId = "int";
  chain.Name = "demo";
  chain.Level = models::Level{1};
  chain.RedisHost = "127.0.0.1";
  chain.RedisPort = 6379;
  chain.MaxPayloadSize = 1 << 20;
  auto encoded = EncodeChain(chain);
  ASSERT_TRUE(chains().InsertOne(kCtx, *encoded).has_value());
  insertJson(R"({"_id": {"$numberInt": "5"}, "name": "five", "internalId": "i5"})");
  insertJson(R"({"_id": "sparse", "name": "s", "internalId": "is", "somethingNew": [1, 2]})");

  SystemRepo repo(db().GetCollection("system"), chains());
  auto found = repo.GetChain(kCtx, "pub");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->InternalId, "int");
  EXPECT_EQ((*found)->Level, models::Level{1});
  EXPECT_EQ((*found)->RedisPort, 6379);
  EXPECT_EQ((*found)->MaxPayloadSize, 1 << 20);

  auto missing = repo.GetChain(kCtx, "nobody");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // A text id never matches a number.
  auto numeric = repo.GetChain(kCtx, "5");
  ASSERT_TRUE(numeric.has_value());
  EXPECT_FALSE(numeric->has_value());

  auto sparse = repo.GetChain(kCtx, "sparse");
  ASSERT_TRUE(sparse.has_value() && sparse->has_value()) << (sparse ? "" : sparse.error().Message());
  EXPECT_EQ((*sparse)->RedisPort, 0);
}

TEST_F(SystemStoreTest, GetChainNamesTheFieldThatCannotBeDecoded) {
  insertJson(R"({"_id": "bad", "name": "b", "internalId": "ib", "redisPort": "6379"})");
  auto got = SystemRepo(db().GetCollection("system"), chains()).GetChain(kCtx, "bad");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "error getting chain: error decoding key redisPort: cannot decode string into an integer");
}

TEST_F(SystemStoreTest, ChainDocumentIsStoredWithTheExpectedBsonKinds) {
  models::Chain chain;
  chain.PublicId = "pub";
  chain.InternalId = "int";
  chain.Name = "n";
  chain.MaxPayloadSize = int64_t{1} << 40;
  chain.RedisPort = 6379;
  ASSERT_TRUE(chains().InsertOne(kCtx, *EncodeChain(chain)).has_value());
  EXPECT_EQ(probe("layout", "chains"),
            "_id:string internalId:string name:string created:date modified:date privateKey:string "
            "publicKey:string level:int32 url:string hashAlgo:string scheme:string version:string "
            "encryptionAlgo:string indexingEnabled:bool maxPayloadSize:int64 repoType:string mongoUri:string "
            "redisHost:string redisPort:int32 redisPass:string redisUser:string redisDbIdx:int32\n");
}

TEST(SystemStoreUnreachableTest, PreparationReportsTheServerSelectionFailure) {
  auto client =
      Client::Connect(fmt::format("mongodb://127.0.0.1:{}/?serverSelectionTimeoutMS=200", storagetest::FreePort()));
  ASSERT_TRUE(client.has_value());
  auto prepared = PrepareSystemDatabase(kCtx, Database(*client, "vt_system"));
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error().Message().rfind(
                "error checking collections: No suitable servers found: `serverSelectionTimeoutMS` expired", 0),
            0u)
      << prepared.error().Message();
}

// The process-wide instance: made once, kept even when its preparation failed,
// and returned to every later call whatever name it gives.
TEST(SystemRepoInstanceTest, IsMadeOnceAndKeptAfterAFailedPreparation) {
  ASSERT_TRUE(
      SetupDatabase(kCtx, fmt::format("mongodb://127.0.0.1:{}/?serverSelectionTimeoutMS=200", storagetest::FreePort()))
          .has_value());
  auto first = NewSystemRepo(kCtx, "first_name");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message().rfind("error checking collections: ", 0), 0u);

  auto second = NewSystemRepo(kCtx, "second_name");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ((*second)->DatabaseName(), "first_name");
  auto third = NewSystemRepo(kCtx, "third_name");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(second->get(), third->get());
}

TEST(SetupDatabaseTest, MalformedConnectionStringNamesTheParseError) {
  const auto before = SystemClient();
  auto s = SetupDatabase(kCtx, "http://localhost:27017");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "error connecting to mongo: Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'");
  auto port = SetupDatabase(kCtx, "mongodb://user:Pw-secret@127.0.0.1:notaport/");
  ASSERT_FALSE(port.has_value());
  EXPECT_EQ(port.error().Message(), "error connecting to mongo: Invalid host string in URI (Port could not be parsed)");
  EXPECT_EQ(SystemClient(), before);  // an earlier client stays in place
}

TEST(SetupDatabaseTest, ParseErrorsNeverShowThePassword) {
  struct Case {
    const char* uri;
    const char* message;
  };
  const Case cases[] = {
      {"mongodb://admin:Pw-9f3kq:x@127.0.0.1/",
       "error connecting to mongo: Password \"****\" must not have unescaped chars. Percent-encode username and "
       "password according to RFC 3986"},
      {"mongodb://admin:Pw-9f3kq@127.0.0.1:notaport/",
       "error connecting to mongo: Invalid host string in URI (Port could not be parsed)"},
      {"mongodb://admin:Pw-9f3kq@127.0.0.1/?tls=Pw-9f3kq",
       "error connecting to mongo: Unsupported value for \"tls\": \"****\""},
  };
  for (const auto& c : cases) {
    auto s = SetupDatabase(kCtx, c.uri);
    ASSERT_FALSE(s.has_value()) << c.uri;
    EXPECT_EQ(s.error().Message(), c.message);
    EXPECT_EQ(s.error().Message().find("Pw-9f3kq"), std::string::npos);
  }
}

TEST(SetupDatabaseTest, CloseDisconnectsTheSystemClient) {
  DevStore store;
  ASSERT_TRUE(SetupDatabase(kCtx, store.Uri()).has_value());
  auto client = SystemClient();
  ASSERT_NE(client, nullptr);
  Database db(client, "vt_system");
  ASSERT_TRUE(db.ListCollectionNames(kCtx, Document()).has_value());
  Close(kCtx);
  EXPECT_EQ(SystemClient(), client);  // still set, but closed
  auto after = db.ListCollectionNames(kCtx, Document());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "client is disconnected");
}

}  // namespace
}  // namespace vantrel::mongodb
