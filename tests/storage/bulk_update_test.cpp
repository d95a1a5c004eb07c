/*
 * Checks that Collection::BulkUpdateOne behaves as one ordered list of updates although it is
 * split into several bulk writes. Each parameterized case seeds kNotes notes with v: 0 straight
 * through the driver, updates them through a Client whose pool options the case picks, and reads
 * every v back. A note must show 1 exactly when its index lies before the first failing model. Two
 * plain tests pin where the bulk writes begin and what an empty call returns.
 */
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "pkg/repos/datastore/mongodb/client.hpp"
#include "tests/storage/devstore.hpp"

namespace vantrel::mongodb {
namespace {

using storagetest::DevStore;

const Context kCtx = Context::Background();
// Notes enough for bulk writes growing up to the largest, two of those, and a short last one.
constexpr size_t kNotes = 1024 + 2048 + 4096 + 2 * Collection::kModelsPerBulkWrite + 3;
// Where each bulk write of the notes begins.
const std::vector<size_t> kStarts = Collection::BulkWriteStarts(kNotes);

// Seeding and filtering both build the id here, so setV(7) hits the note that was seeded as
// "n00007".
std::string noteId(size_t i) { return fmt::format("n{:05}", i); }

// Stores notes {_id, v: 0} through the driver in one bulk insert.
void seedNotes(const std::string& uri, size_t count) {
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  mongoc_collection_t* collection = mongoc_client_get_collection(client, "bulk_test", "notes");
  mongoc_bulk_operation_t* bulk = mongoc_collection_create_bulk_operation_with_opts(collection, nullptr);
  for (size_t i = 0; i < count; ++i) {
    Document note = Equal("_id", std::string_view(noteId(i)));
    BSON_APPEND_INT32(note.Raw(), "v", 0);
    // This only queues the insert; nothing reaches the store until the execute call below.
    mongoc_bulk_operation_insert(bulk, note.Raw());
  }
  bson_error_t error;
  const bool stored = mongoc_bulk_operation_execute(bulk, nullptr, &error) != 0;
  // The handles are released before the throw, so a failed seeding leaks nothing; the error text
  // lives in the local struct and survives this.
  mongoc_bulk_operation_destroy(bulk);
  mongoc_collection_destroy(collection);
  mongoc_client_destroy(client);
  if (!stored) throw std::runtime_error(std::string("seeding the notes: ") + error.message);
}

// Sets v to 1 in note i; `renamed` instead tries to change its _id, which the store refuses.
Collection::UpdateModel setV(size_t i, bool renamed) {
  Document update;
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.Raw(), "$set", &set);
  // The refused update still carries v: 1 in the same $set. An update of one document applies
  // whole or not at all, so v must stay 0.
  if (renamed) BSON_APPEND_UTF8(&set, "_id", "renamed");
  BSON_APPEND_INT32(&set, "v", 1);
  bson_append_document_end(update.Raw(), &set);
  return {Equal("_id", std::string_view(noteId(i))), std::move(update)};
}

// The v of every note, in the order the notes were stored.
std::vector<int> valuesOf(const Collection& notes) {
  // No sort is requested: the test's values[i] means note i only while the store returns notes in
  // insertion order.
  auto cursor = notes.Find(kCtx, Document(), {});
  if (!cursor) throw std::runtime_error(cursor.error().Message());
  std::vector<int> values;
  for (;;) {
    auto doc = cursor->Next();
    if (!doc) throw std::runtime_error(doc.error().Message());
    if (!*doc) return values;
    bson_iter_t it;
    // A note without v gives -1, which matches neither expected value.
    values.push_back(bson_iter_init_find(&it, (*doc)->Raw(), "v") ? bson_iter_int32(&it) : -1);
  }
}

// RefusedByStore fails while the server executes the update, NotBuilt before that, in the callback
// that makes the model.
enum class Failure { None, RefusedByStore, NotBuilt };

// An empty failAt goes with Failure::None, and an empty expectedError means success. poolOptions
// is appended to the store's URI, so it starts with "&" and needs a query part already there.
struct BulkCase {
  const char* name;
  std::optional<size_t> failAt;
  Failure failure;
  std::string poolOptions;
  std::string expectedError;
};

void PrintTo(const BulkCase& c, std::ostream* os) { *os << c.name; }

class BulkUpdateTest : public ::testing::TestWithParam<BulkCase> {};

TEST_P(BulkUpdateTest, AppliesTheModelsBeforeTheFirstFailureAndNoneAfter) {
  const BulkCase& c = GetParam();
  DevStore store;
  seedNotes(store.Uri(), kNotes);
  auto client = Client::Connect(store.Uri() + c.poolOptions);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  const Collection notes = Database(*client, "bulk_test").GetCollection("notes");

  const auto updated = notes.BulkUpdateOne(kCtx, kNotes, [&](size_t i) -> Result<Collection::UpdateModel> {
    // Comparing an empty failAt with i is false, so the cases without a failure build each model
    // normally.
    if (c.failAt == i && c.failure == Failure::NotBuilt) return Fail(fmt::format("model {} cannot be built", i));
    return setV(i, c.failAt == i && c.failure == Failure::RefusedByStore);
  });

  if (c.expectedError.empty()) {
    EXPECT_TRUE(updated.has_value()) << updated.error().Message();
  } else {
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().Message(), c.expectedError);
  }
  // With failAt 5, notes 0 to 4 must hold 1 and note 5 onwards 0; without a failure the bound is
  // kNotes.
  const size_t applied = c.failAt.value_or(kNotes);
  const auto values = valuesOf(notes);
  ASSERT_EQ(values.size(), kNotes);
  for (size_t i = 0; i < kNotes; ++i) ASSERT_EQ(values[i], i < applied ? 1 : 0) << "note " << i;
}

const std::string kImmutableId = "Performing an update on the path '_id' would modify the immutable field '_id'";

// The indexes sit at and around part boundaries. If the first bulk write takes 1024 models,
// kStarts[3] is 1024 + 2048 + 4096 = 7168, so that case fails at model 7175, after three whole
// parts and seven models.
INSTANTIATE_TEST_SUITE_P(
    Cases, BulkUpdateTest,
    ::testing::Values(BulkCase{"EveryPartApplied", std::nullopt, Failure::None, "", ""},
                      BulkCase{"OneConnectionDoesEveryPartItself", std::nullopt, Failure::None,
                               "&maxPoolSize=1&waitQueueTimeoutMS=2000", ""},
                      BulkCase{"RefusedInTheFirstPart", 5, Failure::RefusedByStore, "", kImmutableId},
                      BulkCase{"RefusedInALargestPart", kStarts[3] + 7, Failure::RefusedByStore, "", kImmutableId},
                      BulkCase{"RefusedAsTheLastModel", kNotes - 1, Failure::RefusedByStore, "", kImmutableId},
                      BulkCase{"RefusedWithTwoConnections", kStarts[4] + 3, Failure::RefusedByStore,
                               "&maxPoolSize=2&waitQueueTimeoutMS=2000", kImmutableId},
                      BulkCase{"NotBuiltInALaterPart", kStarts[4] + 1, Failure::NotBuilt, "",
                               fmt::format("model {} cannot be built", kStarts[4] + 1)},
                      BulkCase{"NotBuiltAsTheFirstOfAPart", kStarts[2], Failure::NotBuilt, "",
                               fmt::format("model {} cannot be built", kStarts[2])},
                      BulkCase{"NotBuiltWithOneConnection", kStarts[1] + 2, Failure::NotBuilt,
                               "&maxPoolSize=1&waitQueueTimeoutMS=2000",
                               fmt::format("model {} cannot be built", kStarts[1] + 2)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BulkUpdateTest, BulkWritesDoubleFromTheFirstUpToTheLargest) {
  const size_t first = Collection::kFirstBulkWrite;
  const size_t largest = Collection::kModelsPerBulkWrite;
  // The second write takes 2 * first models, so 3 * first still fits in two writes and one model
  // more opens a third. A count of 0 still yields one start.
  const std::vector<std::pair<size_t, std::vector<size_t>>> cases{
      {0, {0}},
      {1, {0}},
      {first, {0}},
      {first + 1, {0, first}},
      {3 * first, {0, first}},
      {3 * first + 1, {0, first, 3 * first}},
      {kNotes, {0, first, 3 * first, 7 * first, 7 * first + largest, 7 * first + 2 * largest}},
  };
  for (const auto& [count, starts] : cases) EXPECT_EQ(Collection::BulkWriteStarts(count), starts) << count;
}

TEST(BulkUpdateTest, NoModelsAreRefusedAsTheDriverRefusesAnEmptyBulkWrite) {
  DevStore store;
  auto client = Client::Connect(store.Uri());
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  const Collection notes = Database(*client, "bulk_test").GetCollection("notes");
  const auto updated = notes.BulkUpdateOne(kCtx, 0, [](size_t i) { return setV(i, false); });
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().Message(), "Cannot do an empty bulk write");
}

}  // namespace
}  // namespace vantrel::mongodb
