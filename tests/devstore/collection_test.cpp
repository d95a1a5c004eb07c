// Equality lookups through a unique index find strings by their text: they must find
// exactly the documents a scan of the collection matches, through inserts, replacements
// and removals, and with symbols (which equal strings of the same text) among the keys.
#include "tools/devstore/collection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vantrel::devstore {
namespace {

DocPtr Doc(int id, const char* keyJson) {
  const std::string json =
      "{\"_id\": " + std::to_string(id) + (keyJson ? std::string(", \"key\": ") + keyJson : "") + "}";
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()), -1, &error);
  EXPECT_NE(doc, nullptr) << json << ": " << error.message;
  DocPtr out = Document::Copy(doc);
  bson_destroy(doc);
  return out;
}

DocPtr DocWithSymbolKey(int id, const char* text) {
  bson_t doc = BSON_INITIALIZER;
  bson_append_int32(&doc, "_id", 3, id);
  bson_append_symbol(&doc, "key", 3, text, -1);
  DocPtr out = Document::Copy(&doc);
  bson_destroy(&doc);
  return out;
}

Filter ParseKeyFilter(const std::string& json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json.data()), -1, &error);
  auto filter = Filter::Parse(doc);
  bson_destroy(doc);
  EXPECT_TRUE(filter) << json;
  return std::move(*filter);
}

Filter KeyEquals(const char* operandJson) { return ParseKeyFilter(std::string("{\"key\": ") + operandJson + "}"); }

// The record numbers found through the index, and those a scan matches.
void ExpectIndexFindsWhatAScanFinds(const Collection& c, const std::vector<const char*>& operands) {
  for (const char* operand : operands) {
    const Filter filter = KeyEquals(operand);
    std::vector<std::uint64_t> found, scanned;
    for (const Record& r : c.Query(filter, {}, 0, 0)) found.push_back(r.seq);
    for (const auto& [seq, doc] : c.Records()) {
      if (filter.Matches(*doc)) scanned.push_back(seq);
    }
    EXPECT_EQ(found, scanned) << "key " << operand;
  }
}

TEST(DevstoreCollection, UniqueStringKeysAreFoundAsAScanFindsThem) {
  Collection c;
  ASSERT_TRUE(c.AddIndex({"key_1", "key", 1, true}, "d.c"));
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 50; ++i) {
    const std::string key = "\"k" + std::to_string(i) + "\"";
    auto inserted = c.InsertUnlessDuplicate(Doc(i, key.c_str()));
    ASSERT_TRUE(inserted);
    seqs.push_back(*inserted);
  }
  ASSERT_TRUE(c.InsertUnlessDuplicate(Doc(50, "7")));
  ASSERT_TRUE(c.InsertUnlessDuplicate(Doc(51, nullptr)));
  EXPECT_FALSE(c.InsertUnlessDuplicate(Doc(52, "\"k4\"")));  // taken
  EXPECT_FALSE(c.ReplaceUnlessDuplicate(seqs[3], Doc(3, "\"k3x\"")));
  EXPECT_TRUE(c.ReplaceUnlessDuplicate(seqs[6], Doc(6, "\"k7\"")));  // k7 is another's
  c.Remove(seqs[5]);
  c.Replace(seqs[8], Doc(8, "8"));
  // Keys given up are free for others, and found at their new owners.
  ASSERT_TRUE(c.InsertUnlessDuplicate(Doc(60, "\"k3\"")));
  ASSERT_TRUE(c.InsertUnlessDuplicate(Doc(61, "\"k5\"")));
  ASSERT_TRUE(c.InsertUnlessDuplicate(Doc(62, "\"k8\"")));
  const std::vector<const char*> operands = {"\"k0\"", "\"k3\"",  "\"k3x\"",  "\"k5\"", "\"k6\"", "\"k7\"",
                                             "\"k8\"", "\"k49\"", "\"nope\"", "7",      "8",      "null"};
  ExpectIndexFindsWhatAScanFinds(c, operands);
  // An index built over the documents as they stand finds the same.
  Collection rebuilt;
  for (const auto& [seq, doc] : c.Records()) rebuilt.Insert(doc);
  rebuilt.AddIndexUnchecked({"key_1", "key", 1, true});
  ExpectIndexFindsWhatAScanFinds(rebuilt, operands);
}

TEST(DevstoreCollection, ASymbolKeyIsFoundByAStringOfItsText) {
  Collection c;
  ASSERT_TRUE(c.AddIndex({"key_1", "key", 1, true}, "d.c"));
  ASSERT_TRUE(c.InsertUnlessDuplicate(Doc(1, "\"k1\"")));
  ASSERT_TRUE(c.InsertUnlessDuplicate(DocWithSymbolKey(2, "k2")));
  ASSERT_TRUE(c.InsertUnlessDuplicate(Doc(3, "\"k3\"")));
  ExpectIndexFindsWhatAScanFinds(c, {"\"k1\"", "\"k2\"", "\"k3\"", "\"k4\""});
  EXPECT_EQ(c.Query(KeyEquals("\"k2\""), {}, 0, 0).size(), 1u);
}

// Many documents share a key of a non-unique index: replacing some of them moves just
// their own entries, through replacements planned ahead and made later, and plain ones.
TEST(DevstoreCollection, ReplacementsMoveOnlyTheirOwnEntriesAmongEqualKeys) {
  Collection c;
  ASSERT_TRUE(c.AddIndex({"key_1", "key", 1, false}, "d.c"));
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 40; ++i) {
    auto inserted = c.InsertUnlessDuplicate(Doc(i, "false"));
    ASSERT_TRUE(inserted);
    seqs.push_back(*inserted);
  }
  for (int i : {7, 3, 30, 12}) {
    const std::vector<Record> found = c.Query(ParseKeyFilter("{\"_id\": " + std::to_string(i) + "}"), {}, 0, 1);
    ASSERT_EQ(found.size(), 1u);
    DocPtr doc = Doc(i, "true");
    Collection::KeyChanges changes = c.PlanKeyChanges(found[0].seq, *found[0].doc, *doc);
    EXPECT_FALSE(c.ReplaceUnlessDuplicate(found[0], std::move(doc), std::move(changes)));
  }
  EXPECT_FALSE(c.ReplaceUnlessDuplicate(seqs[20], Doc(20, "true")));
  c.Replace(seqs[21], Doc(21, "\"other\""));
  ExpectIndexFindsWhatAScanFinds(c, {"false", "true", "\"other\""});
  EXPECT_EQ(c.Query(KeyEquals("true"), {}, 0, 0).size(), 5u);
  EXPECT_EQ(c.Query(KeyEquals("false"), {}, 0, 0).size(), 34u);
}

int IdOf(const Document& doc) {
  bson_iter_t it;
  return bson_iter_init_find(&it, doc.View().get(), "_id") ? bson_iter_int32(&it) : -1;
}

template <class Docs>
std::vector<int> IdsOf(const Docs& docs) {
  std::vector<int> ids;
  for (const auto& doc : docs) ids.push_back(IdOf(*doc));
  return ids;
}

// Runs `scan` to the end in steps of `visits` records, calling between(step) after each
// step but the last.
std::vector<DocPtr> ScanInSteps(const Collection& c, const Filter& filter, Collection::NaturalScan scan,
                                std::size_t visits, const std::function<void(int)>& between = {}) {
  std::vector<DocPtr> out;
  for (int step = 0;; ++step) {
    c.ScanStep(filter, scan, visits, out);
    if (scan.done) return out;
    if (between) between(step);
  }
}

// 30 documents, key = _id % 3, with _id 4 and 13 removed and _id 7 replaced by key 9;
// with an index on "key" when `indexed`.
void AddThirtyDocuments(Collection& c, bool indexed) {
  if (indexed) {
    ASSERT_TRUE(c.AddIndex({"key_1", "key", 1, false}, "d.c"));
  }
  std::vector<std::uint64_t> seqs;
  for (int i = 0; i < 30; ++i) seqs.push_back(c.Insert(Doc(i, std::to_string(i % 3).c_str())));
  c.Remove(seqs[4]);
  c.Remove(seqs[13]);
  c.Replace(seqs[7], Doc(7, "9"));
}

// With an index on "key", a scan for an equality on "key" walks the index's entries of
// that key; without, and for other filters, it walks every record.
TEST(DevstoreCollection, AScanInStepsFindsWhatOneQueryFinds) {
  struct Case {
    const char* filter;
    std::size_t skip;
    std::size_t limit;
  };
  const Case cases[] = {
      {"{}", 0, 0},
      {"{}", 5, 0},
      {"{}", 0, 7},
      {"{}", 26, 3},
      {"{\"key\": 1}", 0, 0},
      {"{\"key\": 1}", 2, 3},
      {"{\"key\": 1}", 9, 0},
      {"{\"key\": 1}", 0, 1},
      {"{\"key\": 9}", 0, 0},
      {"{\"key\": 5}", 0, 0},
      {"{\"key\": 0}", 40, 2},
      {"{\"key\": 0}", 3, 100},
      {"{\"key\": 1, \"_id\": {\"$gt\": 10}}", 0, 0},
      {"{\"key\": 1, \"_id\": {\"$gt\": 10}}", 2, 2},
      {"{\"_id\": 16}", 0, 0},
  };
  for (bool indexed : {false, true}) {
    Collection c;
    AddThirtyDocuments(c, indexed);
    for (const Case& k : cases) {
      const Filter filter = ParseKeyFilter(k.filter);
      std::vector<DocPtr> queried;
      for (const Record& r : c.Query(filter, {}, k.skip, k.limit)) queried.push_back(r.doc);
      for (std::size_t visits : {1, 2, 3, 7, 28, 1000}) {
        const auto stepped = ScanInSteps(c, filter, {.skip = k.skip, .limit = k.limit}, visits);
        EXPECT_EQ(IdsOf(stepped), IdsOf(queried)) << k.filter << " skip " << k.skip << " limit " << k.limit
                                                  << " in steps of " << visits << (indexed ? " (indexed)" : "");
      }
    }
  }
}

// Between steps the collection changes, as other writers change it while a read has
// given the lock up: the scan goes on from where it stopped. Without an index the first
// step of 3 visits _id 0, 1 and 2; with one, the first step of 2 visits the entries of
// _id 0 and 2. Either way the next step would start at _id 3 or 4, both removed.
TEST(DevstoreCollection, AScanInStepsGoesOnAfterTheLastRecordItVisited) {
  for (bool indexed : {false, true}) {
    Collection c;
    if (indexed) {
      ASSERT_TRUE(c.AddIndex({"key_1", "key", 1, false}, "d.c"));
    }
    std::vector<std::uint64_t> seqs;
    for (int i = 0; i < 10; ++i) seqs.push_back(c.Insert(Doc(i, std::to_string(i % 2).c_str())));
    const Filter evens = KeyEquals("0");
    const auto stepped = ScanInSteps(c, evens, {}, indexed ? 2 : 3, [&](int step) {
      if (step != 0) return;
      c.Remove(seqs[0]);                // already kept: stays in the answer
      c.Remove(seqs[4]);                // not reached yet: not seen
      c.Remove(seqs[3]);                // where the scan of all records goes on
      c.Replace(seqs[6], Doc(6, "1"));  // no longer matches when reached
      c.Replace(seqs[9], Doc(9, "0"));  // matches when reached
      c.Insert(Doc(10, "0"));           // after the others: seen at the end
    });
    EXPECT_EQ(IdsOf(stepped), (std::vector<int>{0, 2, 8, 9, 10})) << (indexed ? "indexed" : "not indexed");
    // A limit reached stops the scan at once, whatever comes after.
    const auto limited = ScanInSteps(c, evens, {.limit = 2}, 1);
    EXPECT_EQ(IdsOf(limited), (std::vector<int>{2, 8})) << (indexed ? "indexed" : "not indexed");
  }
}

// Page after page along an index, each page skipping the ones before it, as a sealing
// pass reads its pending transactions. A page may start where the last one stopped; the
// collection changes between pages, before and after that place, and reads of another key
// come in between: every page must still be what one query finds.
TEST(DevstoreCollection, PagesAlongAnIndexFindWhatOneQueryFindsAsTheCollectionChanges) {
  for (std::size_t visits : {4, 1000}) {
    Collection c;
    ASSERT_TRUE(c.AddIndex({"key_1", "key", 1, false}, "d.c"));
    std::vector<std::uint64_t> seqs;
    for (int i = 0; i < 120; ++i) seqs.push_back(c.Insert(Doc(i, i % 2 == 0 ? "0" : "1")));
    int nextId = 120;
    const Filter zeros = KeyEquals("0");
    const Filter ones = KeyEquals("1");
    auto expectPage = [&](const Filter& filter, std::size_t skip, std::size_t limit, const char* after) {
      std::vector<DocPtr> queried;
      for (const Record& r : c.Query(filter, {}, skip, limit)) queried.push_back(r.doc);
      EXPECT_EQ(IdsOf(ScanInSteps(c, filter, {.skip = skip, .limit = limit}, visits)), IdsOf(queried))
          << "skip " << skip << " after " << after << ", in steps of " << visits;
    };
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"nothing", [] {}},
        {"an early record joining the key", [&] { c.Replace(seqs[3], Doc(3, "0")); }},
        {"an early record leaving the key", [&] { c.Replace(seqs[10], Doc(10, "1")); }},
        {"an early record removed", [&] { c.Remove(seqs[20]); }},
        {"a record inserted at the end",
         [&] {
           seqs.push_back(c.Insert(Doc(nextId, "0")));
           ++nextId;
         }},
        {"a read of another key", [&] { expectPage(ones, 6, 6, "nothing"); }},
        {"a late record leaving the key", [&] { c.Replace(seqs[110], Doc(110, "1")); }},
        {"a record moved back and forth",
         [&] {
           c.Replace(seqs[5], Doc(5, "0"));
           c.Replace(seqs[5], Doc(5, "1"));
         }},
    };
    for (std::size_t page = 0; page < 12; ++page) {
      const auto& [what, change] = changes[page % changes.size()];
      change();
      expectPage(zeros, page * 5, 5, what);
    }
  }
}

// A read in steps counts the entries it passes only from a mark it set itself: when
// another read of the key moved the mark between its steps, the count it leaves for the
// next page is still right.
TEST(DevstoreCollection, AReadInStepsKeepsItsCountWhenAnotherReadMovesTheMark) {
  Collection c;
  ASSERT_TRUE(c.AddIndex({"key_1", "key", 1, false}, "d.c"));
  for (int i = 0; i < 120; ++i) c.Insert(Doc(i, i % 2 == 0 ? "0" : "1"));
  const Filter zeros = KeyEquals("0");
  auto queried = [&](std::size_t skip, std::size_t limit) {
    std::vector<DocPtr> docs;
    for (const Record& r : c.Query(zeros, {}, skip, limit)) docs.push_back(r.doc);
    return IdsOf(docs);
  };
  const auto stepped = ScanInSteps(c, zeros, {.skip = 10, .limit = 20}, 3, [&](int step) {
    ScanInSteps(c, zeros, {.skip = static_cast<std::size_t>(step), .limit = 2}, 1000);
  });
  EXPECT_EQ(IdsOf(stepped), queried(10, 20));
  EXPECT_EQ(IdsOf(ScanInSteps(c, zeros, {.skip = 30, .limit = 5}, 1000)), queried(30, 5));
}

}  // namespace
}  // namespace vantrel::devstore
