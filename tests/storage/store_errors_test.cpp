#include "pkg/repos/datastore/mongodb/store_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/metrics/node_registry.hpp"
#include "pkg/repos/datastore/mongodb/client.hpp"
#include "tests/metrics/sample_of.hpp"
#include "tests/storage/devstore.hpp"
#include "tests/support/process.hpp"

namespace vantrel::mongodb {
namespace {

const Context kCtx = Context::Background();

double StoreErrors(const std::string& operation, const std::string& kind) {
  return metricstest::SampleOf(metrics::NodeRegistry(), "vantrel_store_errors_total",
                               {{"operation", operation}, {"kind", kind}})
      .value_or(0);
}

std::shared_ptr<Client> connect(const std::string& uri) {
  auto client = Client::Connect(uri);
  if (!client) throw std::runtime_error(client.error().Message());
  return *client;
}

TEST(StoreErrorsTest, FailedOperationsAreCountedByOperationAndKind) {
  storagetest::DevStore store;
  Collection notes = Database(connect(store.Uri()), "errors_test").GetCollection("notes");
  const double duplicates = StoreErrors("insert_one", "duplicate_key");
  const double refusedFinds = StoreErrors("find_one", "other");
  ASSERT_TRUE(notes.InsertOne(kCtx, Equal("_id", std::string_view("n1"))).has_value());
  ASSERT_TRUE(notes.FindOne(kCtx, Equal("_id", std::string_view("n1"))).has_value());
  EXPECT_EQ(StoreErrors("insert_one", "duplicate_key"), duplicates);

  ASSERT_FALSE(notes.InsertOne(kCtx, Equal("_id", std::string_view("n1"))).has_value());
  EXPECT_EQ(StoreErrors("insert_one", "duplicate_key"), duplicates + 1);
  const double manyDuplicates = StoreErrors("insert_many", "duplicate_key");
  std::vector<Document> docs;
  docs.push_back(Equal("_id", std::string_view("n2")));
  docs.push_back(Equal("_id", std::string_view("n1")));
  ASSERT_FALSE(notes.InsertMany(kCtx, std::move(docs)).has_value());
  EXPECT_EQ(StoreErrors("insert_many", "duplicate_key"), manyDuplicates + 1);
  auto bogus = Document::FromJson(R"({"_id": {"$bogus": 1}})");
  ASSERT_TRUE(bogus.has_value());
  ASSERT_FALSE(notes.FindOne(kCtx, *bogus).has_value());
  EXPECT_EQ(StoreErrors("find_one", "other"), refusedFinds + 1);
}

TEST(StoreErrorsTest, AStoreNobodyServesCountsAsTransient) {
  const int closed = vantrel::testing::FreePort();
  Collection notes = Database(connect("mongodb://127.0.0.1:" + std::to_string(closed) +
                                      "/?serverSelectionTimeoutMS=200&connectTimeoutMS=200"),
                              "errors_test")
                         .GetCollection("notes");
  const double finds = StoreErrors("find", "transient");
  const double inserts = StoreErrors("insert_one", "transient");
  EXPECT_FALSE(notes.Find(kCtx, Document(), {}).has_value());
  EXPECT_FALSE(notes.InsertOne(kCtx, Equal("_id", std::string_view("n1"))).has_value());
  EXPECT_EQ(StoreErrors("find", "transient"), finds + 1);
  EXPECT_EQ(StoreErrors("insert_one", "transient"), inserts + 1);
}

}  // namespace
}  // namespace vantrel::mongodb
