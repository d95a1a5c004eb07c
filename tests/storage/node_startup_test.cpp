/*
 * Runs the node binary and judges it from outside: by its exit code, the first line of its error
 * output and, through `Probe`, the collections and indexes it left behind. A fixture test has a
 * dev store of its own, puts chain documents into `vt_system.chains` where it needs them, and then
 * calls `runNode`. These runs are all expected to exit with code 2, so it is the error text that
 * tells how far start-up got.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "pkg/repos/datastore/mongodb/codec.hpp"
#include "tests/cmd/run_program.hpp"
#include "tests/storage/devstore.hpp"

// The node's start-up up to its processors, run as the whole program against a
// dev store and redis-servers of the test's own.
namespace vantrel::storagetest {
namespace {

using vantrel::testing::ProgramOptions;
using vantrel::testing::ProgramRun;
using vantrel::testing::RunProgram;

const std::string kNode = VANTREL_BINARY_DIR "/cmd/vantrel/vantrel";
const Context kCtx = Context::Background();
constexpr const char* kChainId = "chainPub1";

// Text without a newline comes back whole, since `find` then returns npos and `substr` takes
// everything.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Each call takes a new free port, so a test can start the node twice without relying on a fixed
// one.
ProgramRun runNode(const std::string& mongoUri) {
  ProgramOptions opts;
  opts.env = {"VANTREL_MONGO_URI=" + mongoUri, std::string("VANTREL_CHAIN_IDS=") + kChainId,
              "VANTREL_PORT=" + std::to_string(FreePort())};
  opts.input = "";
  return RunProgram(kNode, opts);
}

class NodeStartupTest : public ::testing::Test {
 protected:
  // A chain whose stores are on the same dev store and whose Redis is `redisPort`.
  [[nodiscard]] models::Chain chainDoc(int redisPort) const {
    models::Chain chain;
    chain.PublicId = kChainId;
    chain.InternalId = "chainInt1";
    chain.Name = "startup";
    chain.Level = models::Level{1};
    chain.MongoUri = store.Uri();
    chain.RedisHost = "127.0.0.1";
    chain.RedisPort = redisPort;
    chain.PrivateKey = "not-a-base58-key-0OIl";
    return chain;
  }

  // An ASSERT that fails here returns from this helper only; the test that called it carries on
  // and is reported as failed.
  void storeChainDocument(const mongodb::Document& doc) const {
    auto client = mongodb::Client::Connect(store.Uri());
    ASSERT_TRUE(client.has_value());
    auto inserted = mongodb::Collection(*client, "vt_system", "chains").InsertOne(kCtx, doc);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
  }
  void storeChain(const models::Chain& chain) const { storeChainDocument(*mongodb::EncodeChain(chain)); }

  DevStore store;
};

// Uses TEST and not the fixture, so no dev store is started for a connection string that is
// refused on its form alone.
TEST(NodeStartupNoStoreTest, MalformedConnectionStringEndsTheNodeAtOnce) {
  ProgramRun r = runNode("mongo://127.0.0.1:27017");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(firstLine(r.err),
            "error connecting to mongo: Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'");
}

TEST_F(NodeStartupTest, PreparesTheSystemStoreAndStopsAtAChainThatIsNotThere) {
  ProgramRun r = runNode(store.Uri());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(firstLine(r.err),
            "chain chainPub1 not found in the system database: add its document to the \"chains\" collection of "
            "\"vt_system\" or leave the id out of VANTREL_CHAIN_IDS");
  // The collection exists although the chain was not found: the system store is prepared before
  // the chains are looked up.
  EXPECT_EQ(Probe({"collections", store.Uri(), "vt_system"}), "chains\n");
  // MongoDB makes the `_id_` index itself; the other two come from the node.
  EXPECT_EQ(Probe({"indexes", store.Uri(), "vt_system", "chains"}),
            "_id_ _id:1 unique=False\n"
            "internalId_1 internalId:1 unique=True\n"
            "name_1 name:1 unique=True\n");

  // A second start finds everything in place and stops at the same point.
  ProgramRun again = runNode(store.Uri());
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_EQ(firstLine(again.err), firstLine(r.err));
}

TEST_F(NodeStartupTest, ChainsThatBreakAUniqueIndexStopThePreparation) {
  auto a = chainDoc(1);
  auto b = chainDoc(1);
  // `PublicId` is stored as `_id`, which has to be unique from the start. With a different one
  // both inserts succeed, and the clash only appears when the node builds its indexes.
  b.PublicId = "other";
  storeChain(a);
  storeChain(b);  // the same name and internalId, stored before any index exists
  ProgramRun r = runNode(store.Uri());
  EXPECT_EQ(r.exitCode, 2);
  const std::string text = firstLine(r.err);
  // `rfind` with position 0 can only match at the very start, so a result of 0 means that the text
  // begins with this prefix.
  EXPECT_EQ(text.rfind("error creating unique index: ", 0), 0u) << r.err;
  EXPECT_NE(text.find("E11000 duplicate key error collection: vt_system.chains"), std::string::npos) << r.err;
}

TEST_F(NodeStartupTest, ChainDocumentThatCannotBeReadIsFatal) {
  // Written as JSON because the record's port is a number, so encoding a chain could not produce
  // the string "six".
  storeChainDocument(
      *mongodb::Document::FromJson(R"({"_id": "chainPub1", "name": "n", "internalId": "i", "redisPort": "six"})"));
  ProgramRun r = runNode(store.Uri());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(firstLine(r.err),
            "error getting chain: error decoding key redisPort: cannot decode string into an integer");
}

TEST_F(NodeStartupTest, RedisThatIsDownIsFatal) {
  int redisPort = FreePort();
  storeChain(chainDoc(redisPort));
  ProgramRun r = runNode(store.Uri());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(firstLine(r.err),
            fmt::format("createChainRepository: error creating chain cache: error connecting to redis at "
                        "127.0.0.1:{}: Connection refused",
                        redisPort));
}

TEST_F(NodeStartupTest, ChainConnectionStringThatCannotBeParsedIsFatal) {
  auto chain = chainDoc(1);
  // Has a scheme but no host. The chain's Redis port is 1, where no server is expected either, yet
  // the Mongo error is the one reported: the chain's stores are set up before its cache.
  chain.MongoUri = "mongodb://";
  storeChain(chain);
  ProgramRun r = runNode(store.Uri());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(firstLine(r.err).rfind("createChainRepository: error creating mongo repos: error connecting to mongo: ", 0),
            0u)
      << r.err;
}

// With the stores and Redis in place, start-up reaches the chain's processor,
// which is the first to read the private key.
TEST_F(NodeStartupTest, ReachesTheProcessorOnceStoresAndRedisAnswer) {
  RedisServer redis({"--requirepass", "chain-pw"});
  auto chain = chainDoc(redis.Port());
  chain.RedisPass = "chain-pw";
  storeChain(chain);
  ProgramRun r = runNode(store.Uri());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(firstLine(r.err).rfind("crypto.ParsePrivateKey: ", 0), 0u) << r.err;
  // The Redis password must appear in neither output stream.
  EXPECT_EQ(r.err.find("chain-pw"), std::string::npos);
  EXPECT_EQ(r.out.find("chain-pw"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::storagetest
