// Query semantics: numbers across types, operators, type order in sorts, and indexes
// giving the same answers as a scan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/devstore/mongo_client.hpp"
#include "tests/support/devstore_process.hpp"

namespace vantrel::devstore::testing {
namespace {

using ::testing::ElementsAre;

// Checks what a running dev store answers to find filters, sorts and pages, as seen through a
// libmongoc client. One server process is started per test suite, filled with a small collection
// of mixed-type values, and shared by that suite's tests through a static pointer. The filter
// cases only read that collection; the sort and index tests write collections of their own in the
// same database, so they do not disturb it or one another. The index tests load two collections
// with the same documents, index one of them and compare the answers, with a few fixed
// expectations beside the comparison.
class DevstoreQueries : public ::testing::Test {
 protected:
  // Runs once before the first test of a suite. DevstoreFilters inherits it but is a suite of its
  // own, so it starts another server through the same static pointer.
  static void SetUpTestSuite() {
    server_ = new vantrel::testing::DevstoreProcess();
    Mongo mongo(server_->Uri());
    auto c = mongo.Collection("q", "numbers");
    const char* docs[] = {
        R"({"_id": "i32", "v": {"$numberInt": "5"}})",
        R"({"_id": "i64", "v": {"$numberLong": "5"}})",
        R"({"_id": "dbl", "v": {"$numberDouble": "5.0"}})",
        R"({"_id": "half", "v": {"$numberDouble": "5.5"}})",
        R"({"_id": "neg", "v": {"$numberLong": "-9223372036854775808"}})",
        R"({"_id": "big", "v": {"$numberLong": "9007199254740993"}})",
        R"({"_id": "nan", "v": {"$numberDouble": "NaN"}})",
        R"({"_id": "str", "v": "5"})",
        R"({"_id": "nul", "v": null})",
        R"({"_id": "arr", "v": [1, 7]})",
        R"({"_id": "none"})",
    };
    bson_error_t error;
    for (const char* json : docs) {
      Bson doc = Json(json);
      // FAIL returns from this function, so the documents after a failed insert are not sent.
      if (!mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) FAIL() << error.message;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    // GoogleTest runs suites one after another, so the next suite's set-up can reuse the pointer
    // once this one has cleared it.
    server_ = nullptr;
  }

  // The sorted _ids matching `filter`.
  static std::vector<std::string> Ids(const std::string& filter) {
    Mongo mongo(server_->Uri());
    std::vector<std::string> ids;
    for (const auto& doc : mongo.Find("q", "numbers", filter, R"({"projection": {"_id": 1}, "sort": {"_id": 1}})")) {
      // The slice relies on the exact spacing of the JSON text and on string _ids: 11 characters
      // come before the value and 3 after it. For { "_id" : "i32" } the size is 17, so 3
      // characters are taken from position 11, giving i32.
      ids.push_back(doc.substr(11, doc.size() - 14));  // { "_id" : "x" }
    }
    return ids;
  }

  static vantrel::testing::DevstoreProcess* server_;
};

vantrel::testing::DevstoreProcess* DevstoreQueries::server_ = nullptr;

struct FilterCase {
  const char* filter;
  // Must be in ascending string order, because Ids sorts by _id and the vectors are compared
  // element by element.
  std::vector<std::string> ids;
};

class DevstoreFilters : public DevstoreQueries, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(DevstoreFilters, MatchLikeMongoDb) { EXPECT_EQ(Ids(GetParam().filter), GetParam().ids) << GetParam().filter; }

// The array [1, 7] matches when an element does: 7 satisfies $gt 5, and 1 satisfies the $or
// branch. $ne and $nin are the negation of a match, so they also return documents of other types;
// "none" has no v, which counts as null, so $ne 5 keeps it while $nin [5, null] drops it. In the
// last case the _id range is by string: "nan" sorts after "n" and falls outside, leaving half, i32
// and i64. The generated names, Case0 onwards, follow the position in this list, so inserting a
// case renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DevstoreFilters,
    ::testing::Values(FilterCase{R"({"v": 5})", {"dbl", "i32", "i64"}},
                      FilterCase{R"({"v": {"$numberLong": "5"}})", {"dbl", "i32", "i64"}},
                      FilterCase{R"({"v": {"$eq": 5.0}})", {"dbl", "i32", "i64"}},
                      FilterCase{R"({"v": {"$gt": 5}})", {"arr", "big", "half"}},
                      // Each condition may be met by another element of an array.
                      FilterCase{R"({"v": {"$gte": 5.5, "$lt": 7}})", {"arr", "half"}},
                      // 2^53 + 1 is not a double; an exact comparison still tells it from 2^53.
                      FilterCase{R"({"v": {"$gt": 9007199254740992.0}})", {"big"}},
                      // NaN orders below every other number, in filters as in sorts.
                      FilterCase{R"({"v": {"$lte": -9223372036854775808.0}})", {"nan", "neg"}},
                      FilterCase{R"({"v": {"$lt": 0}})", {"nan", "neg"}},
                      FilterCase{R"({"v": {"$ne": 5}})", {"arr", "big", "half", "nan", "neg", "none", "nul", "str"}},
                      FilterCase{R"({"v": null})", {"none", "nul"}},
                      FilterCase{R"({"v": {"$exists": false}})", {"none"}},
                      FilterCase{R"({"v": {"$in": ["5", 7]}})", {"arr", "str"}},
                      FilterCase{R"({"v": {"$nin": [5, null]}})", {"arr", "big", "half", "nan", "neg", "str"}},
                      FilterCase{R"({"v": "5"})", {"str"}},
                      FilterCase{R"({"$or": [{"_id": "str"}, {"v": 1}]})", {"arr", "str"}},
                      FilterCase{R"({"_id": {"$gte": "h", "$lt": "n"}, "v": {"$gt": 0}})", {"half", "i32", "i64"}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(DevstoreQueries, UnsupportedOperatorsAreRefusedByName) {
  Mongo mongo(server_->Uri());
  // Messages are compared in full, so rewording one in the server means changing it here. The
  // third case puts the regular expression inside $in, where it has to be found among the
  // operands, and the last separates an operator that is unknown from one that is known but not
  // evaluated.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"v": {"$size": 2}})",
       "find failed: devstore does not evaluate the query operator $size; use $eq, $ne, $gt, $gte, $lt, $lte, $in, "
       "$nin, $exists, $and, $or or $nor"},
      {R"({"v": {"$regularExpression": {"pattern": "^5", "options": ""}}})",
       "find failed: devstore does not evaluate regular expressions; filter by equality or comparison"},
      {R"({"v": {"$in": [{"$regularExpression": {"pattern": "^5", "options": ""}}]}})",
       "find failed: devstore does not evaluate regular expressions; filter by equality or comparison"},
      {R"({"v": {"$bogus": 1}})", "find failed: unknown operator: $bogus"},
  };
  for (const auto& [filter, message] : cases) {
    try {
      (void)mongo.Find("q", "numbers", filter);
      // Reached only when Find did not throw. It records a failure without leaving the loop, so
      // the remaining filters are still tried.
      ADD_FAILURE() << filter << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message) << filter;
    }
  }
}

TEST_F(DevstoreQueries, SortFollowsBsonTypeOrder) {
  Mongo mongo(server_->Uri());
  auto c = mongo.Collection("q", "sorting");
  // One value per type, apart from pairs of numbers and strings that also test the order within a
  // type. Document 9 has no v and has to sort with the null of document 4.
  const char* docs[] = {
      R"({"_id": 1, "v": true})",
      R"({"_id": 2, "v": "b"})",
      R"({"_id": 3, "v": 2.5})",
      R"({"_id": 4, "v": null})",
      R"({"_id": 5, "v": {"a": 1}})",
      R"({"_id": 6, "v": {"$date": "2020-01-01T00:00:00Z"}})",
      R"({"_id": 7, "v": {"$oid": "000000000000000000000001"}})",
      R"({"_id": 8, "v": {"$numberLong": "1"}})",
      R"({"_id": 9})",
      R"({"_id": 10, "v": "a"})",
      R"({"_id": 11, "v": {"$binary": {"base64": "AA==", "subType": "00"}}})",
      R"({"_id": 12, "v": {"$minKey": 1}})",
      R"({"_id": 13, "v": {"$maxKey": 1}})",
  };
  bson_error_t error;
  for (const char* json : docs) {
    Bson doc = Json(json);
    ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
  }
  std::vector<std::string> order;
  // The _id key settles ties: null and a missing v compare equal, so 4 comes before 9. The numbers
  // compare by value across types, so the 64-bit 1 of document 8 precedes the double 2.5 of
  // document 3.
  for (const auto& d : mongo.Find("q", "sorting", "{}", R"({"sort": {"v": 1, "_id": 1}, "projection": {"_id": 1}})")) {
    order.push_back(d);
  }
  EXPECT_THAT(order, ElementsAre(R"({ "_id" : 12 })", R"({ "_id" : 4 })", R"({ "_id" : 9 })", R"({ "_id" : 8 })",
                                 R"({ "_id" : 3 })", R"({ "_id" : 10 })", R"({ "_id" : 2 })", R"({ "_id" : 5 })",
                                 R"({ "_id" : 11 })", R"({ "_id" : 7 })", R"({ "_id" : 1 })", R"({ "_id" : 6 })",
                                 R"({ "_id" : 13 })"));
}

// The same queries with and without an index on the key give the same documents.
TEST_F(DevstoreQueries, IndexesAnswerLikeAScan) {
  Mongo mongo(server_->Uri());
  bson_error_t error;
  for (const char* coll : {"plain", "indexed"}) {
    auto c = mongo.Collection("q", coll);
    // Keys that an index could treat differently from a scan: equal numbers of two types, a
    // missing field beside a null, a string that looks like a number, and an array that has more
    // than one key.
    const char* docs[] = {R"({"_id": 1, "k": 3})",
                          R"({"_id": 2, "k": 3.0})",
                          R"({"_id": 3})",
                          R"({"_id": 4, "k": "3"})",
                          R"({"_id": 5, "k": [3, 9]})",
                          R"({"_id": 6, "k": null})",
                          R"({"_id": 7, "k": {"$numberLong": "1"}})"};
    for (const char* json : docs) {
      Bson doc = Json(json);
      ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
    }
  }
  bson_t reply;
  // Only "indexed" gets the index, so "plain" stays the reference for the comparisons below.
  ASSERT_TRUE(mongo.Command("q", R"({"createIndexes": "indexed", "indexes": [{"key": {"k": 1}, "name": "k_1"}]})",
                            &reply, &error));
  bson_destroy(&reply);
  const std::pair<const char*, const char*> queries[] = {
      {R"({"k": 3})", "{}"},
      {R"({"k": null})", "{}"},
      {R"({"k": 9})", "{}"},
      {"{}", R"({"sort": {"k": 1, "_id": 1}})"},
      {"{}", R"({"sort": {"k": -1, "_id": 1}})"},
  };
  for (const auto& [filter, opts] : queries) {
    // Compares order as well as content, including for the filters that ask for no sort. Document
    // 5 is the delicate one: its array sorts by 3 ascending but by 9 descending, and must appear
    // once either way.
    EXPECT_EQ(mongo.Find("q", "indexed", filter, opts), mongo.Find("q", "plain", filter, opts)) << filter << opts;
  }
  // A fixed expectation, since the comparison above would also hold if both collections gave the
  // same wrong answer.
  EXPECT_THAT(mongo.Find("q", "indexed", R"({"k": 3})", R"({"projection": {"_id": 1}})"),
              ElementsAre(R"({ "_id" : 1 })", R"({ "_id" : 2 })", R"({ "_id" : 5 })"));
}

// Pages read through an index (skip and limit, with and without a further predicate) hold
// what a scan in natural order holds, across updates that move documents between keys.
TEST_F(DevstoreQueries, IndexedPagesAnswerLikeAScan) {
  Mongo mongo(server_->Uri());
  bson_error_t error;
  for (const char* coll : {"plain_pages", "indexed_pages"}) {
    auto c = mongo.Collection("q", coll);
    // The remainder by 10 is tested first, so 9 gets 0 and 27 gets no p although both are
    // multiples of 3. That leaves 28 documents with false and 14 with true before the updates.
    for (int i = 0; i < 60; ++i) {
      // false, true, a missing field, null and 0 (which is not false) among the keys.
      const char* p = i % 10 == 7   ? ""
                      : i % 10 == 8 ? R"(, "p": null)"
                      : i % 10 == 9 ? R"(, "p": 0)"
                      : i % 3 == 0  ? R"(, "p": true)"
                                    : R"(, "p": false)";
      Bson doc = Json(R"({"_id": )" + std::to_string(i) + R"(, "q": )" + std::to_string(i) + p + "}");
      ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
    }
    // Documents change keys in both directions after they were indexed.
    Bson toTrue = Json(R"({"q": {"$in": [1, 2, 4, 40]}})");
    Bson setTrue = Json(R"({"$set": {"p": true}})");
    // The two updates touch different documents: 1, 2, 4 and 40 leave false, then 0, 3 and 33 join
    // it, so 28 - 4 + 3 = 27 documents end up false.
    ASSERT_TRUE(mongoc_collection_update_many(c.get(), toTrue.get(), setTrue.get(), nullptr, nullptr, &error));
    Bson toFalse = Json(R"({"q": {"$in": [0, 3, 33]}})");
    Bson setFalse = Json(R"({"$set": {"p": false}})");
    ASSERT_TRUE(mongoc_collection_update_many(c.get(), toFalse.get(), setFalse.get(), nullptr, nullptr, &error));
  }
  bson_t reply;
  ASSERT_TRUE(mongo.Command("q", R"({"createIndexes": "indexed_pages", "indexes": [{"key": {"p": 1}, "name": "p_1"}]})",
                            &reply, &error));
  bson_destroy(&reply);
  // With 27 matches for false, skipping 28 or 90 must give an empty page. The null query sees 7,
  // 8, 17, 18, 27 and so on, so its page is 17, 18, 27. Where q is filtered too, skip must count
  // only documents passing both conditions: 22, 23 and 25 are skipped and the page is 26, 31, 32,
  // 33.
  const std::pair<const char*, const char*> queries[] = {
      {R"({"p": false})", R"({"skip": 0, "limit": 7})"},
      {R"({"p": false})", R"({"skip": 7, "limit": 7})"},
      {R"({"p": false})", R"({"skip": 28, "limit": 7})"},
      {R"({"p": false})", R"({"skip": 90, "limit": 7})"},
      {R"({"p": false})", R"({"skip": 5})"},
      {R"({"p": null})", R"({"skip": 2, "limit": 3})"},
      {R"({"p": false, "q": {"$gt": 20}})", R"({"skip": 3, "limit": 4})"},
      {R"({"p": false, "$or": [{"q": 5}, {"q": 50}, {"q": 51}]})", R"({"skip": 1})"},
  };
  for (const auto& [filter, opts] : queries) {
    const auto indexed = mongo.Find("q", "indexed_pages", filter, opts);
    EXPECT_EQ(indexed, mongo.Find("q", "plain_pages", filter, opts)) << filter << opts;
  }
  // The false documents begin 0, 3, 5, so skipping one leaves 3 and 5. Document 3 became false by
  // update and still stands in its natural place.
  EXPECT_THAT(mongo.Find("q", "indexed_pages", R"({"p": false})", R"({"skip": 1, "limit": 2})"),
              ElementsAre(R"({ "_id" : 3, "q" : 3, "p" : false })", R"({ "_id" : 5, "q" : 5, "p" : false })"));
}

}  // namespace
}  // namespace vantrel::devstore::testing
