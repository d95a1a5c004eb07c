// Many clients at once: writers and readers of several collections, and a collection
// dropped and made again meanwhile. Nothing acknowledged may go missing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/devstore/mongo_client.hpp"
#include "tests/support/devstore_process.hpp"

namespace vantrel::devstore::testing {
namespace {

// Must stay a multiple of kCollections: writers are spread by w % kCollections, and the final
// check expects 12 / 3 * 150 = 600 documents in each collection.
constexpr int kWriters = 12;
constexpr int kPerWriter = 150;
constexpr int kCollections = 3;

// libmongoc returns -1 when the count fails, which matches neither 600 nor 0, so an error fails
// the caller's check.
std::int64_t Count(const Mongo& mongo, const char* coll, const std::string& filter) {
  auto c = mongo.Collection("busy", coll);
  Bson f = Json(filter);
  bson_error_t error;
  return mongoc_collection_count_documents(c.get(), f.get(), nullptr, nullptr, nullptr, &error);
}

TEST(DevstoreConcurrency, ParallelWritersReadersAndDropsLoseNothing) {
  vantrel::testing::DevstoreProcess server;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Each thread opens its own connection, because a libmongoc client must not be used by
      // several threads at once.
      Mongo mongo(server.Uri());
      const std::string coll = "c" + std::to_string(w % kCollections);
      auto c = mongo.Collection("busy", coll.c_str());
      bson_error_t error;
      for (int i = 0; i < kPerWriter; ++i) {
        Bson doc = Json(R"({"w": )" + std::to_string(w) + R"(, "i": )" + std::to_string(i) + R"(, "done": false})");
        if (!mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) ++failures;
        Bson filter = Json(R"({"w": )" + std::to_string(w) + R"(, "i": )" + std::to_string(i) + "}");
        Bson update = Json(R"({"$set": {"done": true}})");
        // An update that matches no document still returns true. A lost insert or update therefore
        // shows up only in the counts at the end, not in failures.
        if (!mongoc_collection_update_one(c.get(), filter.get(), update.get(), nullptr, nullptr, &error)) ++failures;
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      Mongo mongo(server.Uri());
      while (!done) {
        try {
          (void)mongo.Find("busy", ("c" + std::to_string(r % kCollections)).c_str(), R"({"done": true})",
                           R"({"sort": {"i": -1}, "limit": 20})");
        } catch (const std::exception&) {
          // An exception that left the thread function would end the whole process, so it is
          // counted instead.
          ++failures;
        }
      }
    });
  }
  threads.emplace_back([&] {
    Mongo mongo(server.Uri());
    auto c = mongo.Collection("busy", "churn");
    bson_error_t error;
    while (!done) {
      Bson doc = Json(R"({"x": 1})");
      if (!mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) ++failures;
      if (!mongoc_collection_drop(c.get(), &error)) ++failures;
    }
  });
  // The writers are threads 0 to 11; the four readers and the churn thread, 12 to 16, loop until
  // done is set. Joining one of those before setting done would hang.
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);

  // Also after a crash and a restart.
  for (int round = 0; round < 2; ++round) {
    Mongo mongo(server.Uri());
    for (int k = 0; k < kCollections; ++k) {
      const std::string coll = "c" + std::to_string(k);
      EXPECT_EQ(Count(mongo, coll.c_str(), "{}"), kWriters / kCollections * kPerWriter) << coll << " round " << round;
      EXPECT_EQ(Count(mongo, coll.c_str(), R"({"done": false})"), 0) << coll << " round " << round;
    }
    // Round 0 checks the live server and then kills it; round 1 repeats the same counts on what
    // the restart recovered.
    if (round == 0) {
      server.Kill();
      server.Restart();
    }
  }
}

}  // namespace
}  // namespace vantrel::devstore::testing
