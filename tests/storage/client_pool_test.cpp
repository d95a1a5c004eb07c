#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/repos/datastore/mongodb/client.hpp"
#include "tests/storage/devstore.hpp"
#include "tests/support/devstore_process.hpp"

namespace vantrel::mongodb {
namespace {

using storagetest::DevStore;

const Context kCtx = Context::Background();

// A pool of two connections that fails a wait for a free one after two seconds, so that a
// connection that is never given back shows as an error instead of a test that hangs.
std::string twoConnections(const DevStore& store) { return store.Uri() + "&maxPoolSize=2&waitQueueTimeoutMS=2000"; }

std::shared_ptr<Client> connect(const std::string& uri) {
  auto client = Client::Connect(uri);
  if (!client) throw std::runtime_error(client.error().Message());
  return *client;
}

Collection notes(const std::shared_ptr<Client>& client) { return Database(client, "pool_test").GetCollection("notes"); }

TEST(ClientPoolTest, ClientsOfOneConnectionStringLeaveTheirSharedPoolOneByOne) {
  DevStore store;
  auto first = connect(store.Uri());
  auto second = connect(store.Uri());
  ASSERT_TRUE(notes(first).InsertOne(kCtx, Equal("_id", std::string_view("n1"))).has_value());

  first->Disconnect();
  auto refused = notes(first).FindOne(kCtx, Equal("_id", std::string_view("n1")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "client is disconnected");
  auto found = notes(second).FindOne(kCtx, Equal("_id", std::string_view("n1")));
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_TRUE(found->has_value());

  second->Disconnect();
  auto closed = notes(second).FindOne(kCtx, Equal("_id", std::string_view("n1")));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Message(), "client is disconnected");

  // A client made after the last one left starts a pool of its own.
  auto third = connect(store.Uri());
  auto again = notes(third).FindOne(kCtx, Equal("_id", std::string_view("n1")));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_TRUE(again->has_value());
}

TEST(ClientPoolTest, ThreadsKeepingConnectionsLeaveOneForTheOtherThreads) {
  DevStore store;
  auto client = connect(twoConnections(store));
  ASSERT_TRUE(notes(client).InsertOne(kCtx, Equal("_id", std::string_view("n1"))).has_value());
  std::atomic<int> failures{0};
  std::string firstFailure;
  std::mutex failureMutex;
  constexpr int kThreads = 6;
  // Every thread has made a store call before any goes on: none has ended and given back
  // what it keeps.
  std::barrier allStarted(kThreads);
  const auto findNote = [&] {
    auto found = notes(client).FindOne(kCtx, Equal("_id", std::string_view("n1")));
    if (found && found->has_value()) return;
    std::lock_guard lock(failureMutex);
    if (failures++ == 0) firstFailure = found ? "not found" : found.error().Message();
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        findNote();
        allStarted.arrive_and_wait();
        for (int n = 0; n < 50; ++n) findNote();
      });
    }
  }
  EXPECT_EQ(failures.load(), 0) << firstFailure;
}

TEST(ClientPoolTest, AConnectionAThreadKeptIsBackInThePoolWhenTheThreadEnds) {
  DevStore store;
  auto client = connect(twoConnections(store));
  std::jthread([&] {
    ASSERT_TRUE(notes(client).FindOne(kCtx, Equal("_id", std::string_view("n1"))).has_value());
  }).join();
  // Each cursor holds a connection of its own while it lives: both are free again.
  auto one = notes(client).Find(kCtx, Document(), {});
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  auto two = notes(client).Find(kCtx, Document(), {});
  ASSERT_TRUE(two.has_value()) << two.error().Message();
}

TEST(ClientPoolTest, AWaitForAFreeConnectionThatRunsOutSaysWhatToChange) {
  DevStore store;
  auto client = connect(store.Uri() + "&maxPoolSize=2&waitQueueTimeoutMS=200");
  // Each cursor holds one of the two connections while it lives.
  auto one = notes(client).Find(kCtx, Document(), {});
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  auto two = notes(client).Find(kCtx, Document(), {});
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  Result<std::optional<Document>> found = std::optional<Document>();
  std::jthread([&] { found = notes(client).FindOne(kCtx, Document()); }).join();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Message(),
            "no connection of the pool became free within waitQueueTimeoutMS; raise maxPoolSize or "
            "waitQueueTimeoutMS in the connection string");
}

// What the driver's own find says of `filter`: the first document's JSON or the error text.
std::string driversFindOne(const std::string& uri, const Document& filter) {
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  mongoc_collection_t* collection = mongoc_client_get_collection(client, "pool_test", "notes");
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT64(&opts, "limit", 1);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(collection, filter.Raw(), &opts, nullptr);
  const bson_t* doc = nullptr;
  bson_error_t error;
  std::string verdict = "nothing";
  if (mongoc_cursor_next(cursor, &doc)) {
    verdict = DocumentView(doc).ToCanonicalJson();
  } else if (mongoc_cursor_error(cursor, &error)) {
    verdict = error.message;
  }
  mongoc_cursor_destroy(cursor);
  bson_destroy(&opts);
  mongoc_collection_destroy(collection);
  mongoc_client_destroy(client);
  return verdict;
}

std::string verdictOf(const Result<std::optional<Document>>& found) {
  if (!found) return found.error().Message();
  return *found ? (*found)->ToCanonicalJson() : "nothing";
}

TEST(ClientFindOneTest, FindsAsTheDriversFindDoesAndFailsWithItsText) {
  DevStore store;
  auto client = connect(store.Uri());
  ASSERT_TRUE(notes(client).InsertOne(kCtx, Equal("_id", std::string_view("n1"))).has_value());
  ASSERT_TRUE(notes(client).InsertOne(kCtx, Equal("_id", std::string_view("n2"))).has_value());
  for (const char* filter : {R"({"_id": "n2"})", R"({})", R"({"_id": "none"})", R"({"_id": {"$bogus": 1}})"}) {
    auto parsed = Document::FromJson(filter);
    ASSERT_TRUE(parsed.has_value()) << filter;
    const std::string expected = driversFindOne(store.Uri(), *parsed);
    EXPECT_EQ(verdictOf(notes(client).FindOne(kCtx, *parsed)), expected) << filter;
  }
  // The first document in the order asked for, past the documents skipped.
  FindOptions lastFirst{
      .Limit = std::nullopt, .Skip = std::nullopt, .Sort = SortOn("_id", -1), .Projection = std::nullopt};
  EXPECT_EQ(verdictOf(notes(client).FindOne(kCtx, Document(), lastFirst)), R"({ "_id" : "n2" })");
  FindOptions second{.Limit = std::nullopt, .Skip = 1, .Sort = SortOn("_id", 1), .Projection = std::nullopt};
  EXPECT_EQ(verdictOf(notes(client).FindOne(kCtx, Document(), second)), R"({ "_id" : "n2" })");
}

TEST(ClientFindOneTest, AConnectionBrokenByAStoreRestartIsMadeAgainByTheNextFind) {
  testing::DevstoreProcess store;
  auto client = connect(store.Uri() + "/?serverSelectionTimeoutMS=3000");
  ASSERT_TRUE(notes(client).InsertOne(kCtx, Equal("_id", std::string_view("n1"))).has_value());
  // This thread keeps the connection of that insert, which the restart breaks.
  const int port = store.Port();
  store.Restart();
  if (store.Port() != port) GTEST_SKIP() << "another program took the store's port during the restart";
  auto found = notes(client).FindOne(kCtx, Equal("_id", std::string_view("n1")));
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_TRUE(found->has_value());
}

}  // namespace
}  // namespace vantrel::mongodb
