// Long update batches are worked out ahead on several threads and then take effect one by
// one. Each case runs the same batch on a store without helper threads and on one with
// them: replies, stored documents, what the indexes find and the journal's bytes must all
// be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/devstore/json_documents.hpp"
#include "tools/devstore/store.hpp"

namespace vantrel::devstore {
namespace {

constexpr const char* kDb = "ahead";
constexpr const char* kColl = "txns";
// More than one group of statements that hold the collection's lock together.
constexpr int kStatements = 600;

using testing::FromJson;
using testing::Json;

Filter ParseFilter(const std::string& json) {
  BsonPtr doc = FromJson(json);
  auto filter = Filter::Parse(doc.get());
  EXPECT_TRUE(filter) << json;
  return filter ? std::move(*filter) : Filter::All();
}

// {q: <filter>, u: <update>} as the store receives it.
UpdateStatement Statement(const std::string& filter, const std::string& update, bool upsert = false,
                          bool multi = false) {
  UpdateStatement s;
  s.filter = ParseFilter(filter);
  BsonPtr u = FromJson(update);
  auto parsed = Update::Parse(u.get());
  EXPECT_TRUE(parsed) << update;
  if (parsed) s.update = std::move(*parsed);
  s.upsert = upsert;
  s.multi = multi;
  return s;
}

// The usual document of the cases: _id i, a unique key "t<i>", a shared flag and a tag.
std::string Seed(int i, const std::string& extra = {}) {
  return "{\"_id\": " + std::to_string(i) + ", \"key\": \"t" + std::to_string(i) +
         "\", \"processed\": false, \"tag\": \"a" + std::to_string(i % 7) + "\"" + extra + "}";
}

struct Case {
  Case(std::string what, std::vector<std::string> seed, std::vector<UpdateStatement> (*statements)(),
       bool ordered = true, std::vector<std::size_t> unparsable = {})
      : what(std::move(what)),
        seed(std::move(seed)),
        statements(statements),
        ordered(ordered),
        unparsable(std::move(unparsable)) {}

  std::string what;
  std::vector<std::string> seed;  // documents inserted first
  std::vector<UpdateStatement> (*statements)();
  bool ordered;
  std::vector<std::size_t> unparsable;  // statements that fail to parse
};

std::vector<std::string> UsualSeed() {
  std::vector<std::string> docs;
  for (int i = 0; i < kStatements; ++i) docs.push_back(Seed(i));
  return docs;
}

// Whole-document sets by the unique key, as a sealing pass sends them.
std::vector<UpdateStatement> WholeDocumentSets() {
  std::vector<UpdateStatement> out;
  for (int i = 0; i < kStatements; ++i) {
    out.push_back(
        Statement("{\"key\": \"t" + std::to_string(i) + "\"}", "{\"$set\": " + Seed(i, ", \"blockId\": \"b1\"") + "}"));
  }
  return out;
}

// Each document is set twice in the same group: the second must see the first.
std::vector<UpdateStatement> SameDocumentTwice() {
  std::vector<UpdateStatement> out;
  for (int i = 0; i < kStatements / 2; ++i) {
    const std::string key = "{\"key\": \"t" + std::to_string(i) + "\"}";
    out.push_back(Statement(key, "{\"$set\": {\"first\": " + std::to_string(i) + "}}"));
    out.push_back(Statement(key, "{\"$set\": {\"second\": true, \"processed\": true}}"));
  }
  return out;
}

// A statement changes the value a later statement filters on: the later one must find the
// changed document (and no longer the one it would have found before).
std::vector<UpdateStatement> FilteredFieldChanged() {
  std::vector<UpdateStatement> out;
  for (int i = 0; i < kStatements / 3; ++i) {
    const std::string n = std::to_string(i);
    out.push_back(Statement("{\"key\": \"t" + n + "\"}", "{\"$set\": {\"key\": \"moved" + n + "\", \"tag\": \"b\"}}"));
    out.push_back(Statement("{\"key\": \"moved" + n + "\"}", "{\"$set\": {\"found\": " + n + "}}"));
    // The first document of the tag changes each time a statement above retags one.
    out.push_back(Statement("{\"tag\": \"a" + std::to_string(i % 7) + "\"}", "{\"$set\": {\"tag\": \"c\"}}"));
  }
  return out;
}

// The same with every filter on the one field, which statements change.
std::vector<UpdateStatement> SameFilteredFieldChanged() {
  std::vector<UpdateStatement> out;
  for (int i = 0; i < kStatements / 2; ++i) {
    const std::string n = std::to_string(i);
    out.push_back(Statement("{\"key\": \"t" + n + "\"}", "{\"$set\": {\"key\": \"moved" + n + "\"}}"));
    out.push_back(Statement("{\"key\": \"moved" + n + "\"}", "{\"$set\": {\"found\": " + n + "}}"));
  }
  return out;
}

// Statement 300 gives a document another's unique key.
std::vector<UpdateStatement> DuplicateKeyMidway() {
  std::vector<UpdateStatement> out = WholeDocumentSets();
  out[300] = Statement("{\"key\": \"t300\"}", "{\"$set\": {\"key\": \"t5\"}}");
  out[450] = Statement("{\"key\": \"t450\"}", "{\"$set\": {\"key\": \"t6\"}}");
  return out;
}

// Statement 290 would make its document larger than a document may be.
std::vector<UpdateStatement> OversizeMidway() {
  std::vector<UpdateStatement> out = WholeDocumentSets();
  const std::string big(9 * 1024 * 1024, 'x');
  out[290] = Statement("{\"key\": \"big\"}", "{\"$set\": {\"more\": \"" + big + "\"}}");
  return out;
}

std::vector<std::string> SeedWithABigDocument() {
  std::vector<std::string> docs = UsualSeed();
  docs.push_back("{\"_id\": \"big\", \"key\": \"big\", \"payload\": \"" + std::string(8 * 1024 * 1024, 'y') + "\"}");
  return docs;
}

// Failures of every kind spread over the batch: a changed _id, a path through a string,
// a duplicate key, and statements that match nothing.
std::vector<UpdateStatement> MixedFailures() {
  std::vector<UpdateStatement> out = WholeDocumentSets();
  out[40] = Statement("{\"key\": \"t40\"}", "{\"$set\": {\"_id\": 9999}}");
  out[41] = Statement("{\"key\": \"t41\"}", "{\"$set\": {\"key.inner\": 1}}");
  out[42] = Statement("{\"key\": \"t42\"}", "{\"$set\": {\"key\": \"t43\"}}");
  out[43] = Statement("{\"key\": \"nobody\"}", "{\"$set\": {\"x\": 1}}");
  out[280] = Statement("{\"key\": \"t280\"}", "{\"$set\": {\"_id\": 9998}}");
  return out;
}

// Upserts add documents that later statements of the group filter on.
std::vector<UpdateStatement> UpsertsFoundLater() {
  std::vector<UpdateStatement> out;
  for (int i = 0; i < kStatements / 3; ++i) {
    const std::string n = std::to_string(i);
    out.push_back(
        Statement("{\"_id\": \"new" + n + "\", \"key\": \"new" + n + "\"}", "{\"$set\": {\"tag\": \"u\"}}", true));
    out.push_back(Statement("{\"key\": \"new" + n + "\"}", "{\"$set\": {\"seen\": true}}"));
    out.push_back(Statement("{\"key\": \"t" + n + "\"}", "{\"$set\": {\"processed\": true}}", true));
  }
  return out;
}

// Statements that match many documents, and filters that match every document, between
// single-document ones.
std::vector<UpdateStatement> ManyAndAll() {
  std::vector<UpdateStatement> out;
  for (int i = 0; i < kStatements / 3; ++i) {
    out.push_back(Statement("{\"tag\": \"a" + std::to_string(i % 7) + "\"}",
                            "{\"$set\": {\"round\": " + std::to_string(i) + "}}", false, true));
    out.push_back(Statement("{}", "{\"$set\": {\"last\": " + std::to_string(i) + "}}"));
    out.push_back(Statement("{\"key\": \"t" + std::to_string(i) + "\"}", "{\"$set\": {\"processed\": true}}"));
  }
  return out;
}

// A value becomes an array, which a later filter matches by one of its elements.
std::vector<UpdateStatement> ArraysAppear() {
  std::vector<UpdateStatement> out;
  for (int i = 0; i < kStatements / 2; ++i) {
    const std::string n = std::to_string(i);
    out.push_back(Statement("{\"key\": \"t" + n + "\"}", "{\"$set\": {\"tag\": [\"x" + n + "\", \"y\"]}}"));
    out.push_back(Statement("{\"tag\": \"x" + n + "\"}", "{\"$set\": {\"found\": " + n + "}}"));
  }
  return out;
}

// A value inside an array of documents changes, which a later filter reaches through the
// array.
std::vector<UpdateStatement> ArrayElementsChange() {
  std::vector<UpdateStatement> out;
  for (int i = 0; i < kStatements / 2; ++i) {
    const std::string n = std::to_string(i);
    out.push_back(Statement("{\"key\": \"t" + n + "\"}", "{\"$set\": {\"items\": [{\"sku\": \"moved" + n + "\"}]}}"));
    out.push_back(Statement("{\"items.sku\": \"moved" + n + "\"}", "{\"$set\": {\"reached\": " + n + "}}"));
  }
  return out;
}

std::vector<std::string> SeedWithArrays() {
  std::vector<std::string> docs;
  for (int i = 0; i < kStatements; ++i)
    docs.push_back(Seed(i, ", \"items\": [{\"sku\": \"s" + std::to_string(i) + "\"}]"));
  return docs;
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/devstore-ahead-XXXXXX";
    if (!mkdtemp(pattern)) ADD_FAILURE() << "cannot make a temporary directory";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Describe(const WriteResult& r) {
  std::ostringstream out;
  out << "n=" << r.n << " nModified=" << r.nModified << " upserted=[";
  for (const auto& [index, id] : r.upserted) {
    const Element value = id.Get();
    out << index << ":" << FormatElement(value) << " ";
  }
  out << "] errors=[";
  for (const auto& e : r.errors) {
    out << e.index << ":" << e.error.code << ":" << e.error.codeName << ":" << e.error.message
        << (e.duplicate ? ":dup " + e.duplicate->indexName : "") << " ";
  }
  out << "]";
  return out.str();
}

// Everything a client can see of the collection: every document in natural order, and what
// each index finds for each value the documents hold on its path.
std::string Contents(const Store& store) {
  std::string out;
  std::map<std::string, BsonPtr> lookups;  // by path and value
  for (const DocPtr& doc : store.Find(kDb, kColl, Filter::All(), {}, 0, 0)) {
    out += Json(*doc) + "\n";
    const BsonView view = doc->View();
    for (const char* path : {"key", "processed", "tag"}) {
      const Element value = Lookup(view.get(), path);
      if (!value || bson_iter_type(&*value) == BSON_TYPE_ARRAY) continue;
      BsonPtr filter = NewBson();
      AppendElement(filter.get(), path, value);
      lookups.emplace(FormatKeyValue(path, value), std::move(filter));
    }
  }
  for (const auto& [what, filter] : lookups) {
    auto parsed = Filter::Parse(filter.get());
    if (!parsed) continue;
    out += what + " finds";
    for (const DocPtr& found : store.Find(kDb, kColl, *parsed, {}, 0, 0)) {
      const BsonView foundView = found->View();
      out += " " + FormatElement(Lookup(foundView.get(), "_id"));
    }
    out += "\n";
  }
  return out;
}

struct CaseOutcome {
  std::string reply;
  std::string contents;
  std::string reopened;  // the contents after a restart, from the journal
  std::string journal;
};

CaseOutcome RunCase(const Case& c, std::size_t workerThreads) {
  TempDir dir;
  CaseOutcome outcome;
  StoreOptions options{dir.Path(), 100, std::numeric_limits<std::uint64_t>::max(), workerThreads};
  {
    auto store = Store::Open(options);
    EXPECT_TRUE(store) << (store ? "" : store.error().message);
    if (!store) return outcome;
    EXPECT_TRUE((*store)->CreateIndexes(
        kDb, kColl, {{"key_1", "key", 1, true}, {"processed_1", "processed", 1, false}, {"tag_1", "tag", 1, false}}));
    std::vector<BsonPtr> seed;
    std::vector<DocSpan> spans;
    for (const std::string& json : c.seed) {
      seed.push_back(FromJson(json));
      spans.push_back({bson_get_data(seed.back().get()), seed.back()->len});
    }
    EXPECT_EQ((*store)->Insert(kDb, kColl, spans, true).n, static_cast<std::int64_t>(spans.size()));
    const std::vector<UpdateStatement> statements = c.statements();
    const auto statementAt = [&](std::size_t i) -> Outcome<UpdateStatement> {
      if (std::find(c.unparsable.begin(), c.unparsable.end(), i) != c.unparsable.end()) {
        return std::unexpected(codes::FailedToParse("statement " + std::to_string(i) + " is broken"));
      }
      return statements[i];
    };
    outcome.reply = Describe((*store)->UpdateDocuments(kDb, kColl, statements.size(), statementAt, c.ordered));
    outcome.contents = Contents(**store);
  }
  {
    auto reopened = Store::Open(options);
    EXPECT_TRUE(reopened);
    if (reopened) outcome.reopened = Contents(**reopened);
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("journal.")) outcome.journal += name + ":" + ReadFile(entry.path().string());
  }
  return outcome;
}

TEST(DevstoreWorkedAhead, LongUpdateBatchesEndAsIfRunOneByOne) {
  std::vector<Case> cases = {
      {"whole-document sets", UsualSeed(), WholeDocumentSets},
      {"the same document twice", UsualSeed(), SameDocumentTwice},
      {"a filtered field changed", UsualSeed(), FilteredFieldChanged},
      {"a filtered field changed, every filter on it", UsualSeed(), SameFilteredFieldChanged},
      {"a duplicate key midway, ordered", UsualSeed(), DuplicateKeyMidway},
      {"a duplicate key midway, unordered", UsualSeed(), DuplicateKeyMidway, false},
      {"an oversize result midway, ordered", SeedWithABigDocument(), OversizeMidway},
      {"an oversize result midway, unordered", SeedWithABigDocument(), OversizeMidway, false},
      {"mixed failures, unordered", UsualSeed(), MixedFailures, false},
      {"mixed failures, ordered", UsualSeed(), MixedFailures},
      {"upserts found later", UsualSeed(), UpsertsFoundLater},
      {"many and all", UsualSeed(), ManyAndAll},
      {"arrays appear", UsualSeed(), ArraysAppear},
      {"array elements change", SeedWithArrays(), ArrayElementsChange},
      {"statements that fail to parse, ordered", UsualSeed(), SameDocumentTwice, true, {270, 290}},
      {"statements that fail to parse, unordered", UsualSeed(), FilteredFieldChanged, false, {0, 1, 100, 101, 599}},
  };
  for (const Case& c : cases) {
    const CaseOutcome alone = RunCase(c, 0);
    const CaseOutcome helped = RunCase(c, 4);
    EXPECT_EQ(alone.reply, helped.reply) << c.what;
    EXPECT_EQ(alone.contents, helped.contents) << c.what;
    EXPECT_EQ(alone.contents, alone.reopened) << c.what;
    EXPECT_EQ(alone.contents, helped.reopened) << c.what;
    EXPECT_TRUE(alone.journal == helped.journal) << c.what << ": the journals differ";
  }
}

// The serial results the comparison above relies on, for the cases where a wrong shortcut
// would show.
TEST(DevstoreWorkedAhead, FailuresStopAnOrderedBatchWhereTheyStand) {
  const CaseOutcome dup = RunCase({"dup", UsualSeed(), DuplicateKeyMidway}, 4);
  EXPECT_EQ(dup.reply,
            "n=300 nModified=300 upserted=[] errors=[300:11000:DuplicateKey:E11000 duplicate key error collection: "
            "ahead.txns index: key_1 dup key: { key: \"t5\" }:dup key_1 ]");
  const CaseOutcome big = RunCase({"big", SeedWithABigDocument(), OversizeMidway}, 4);
  EXPECT_EQ(big.reply,
            "n=290 nModified=290 upserted=[] errors=[290:10334:BSONObjectTooLarge:Resulting document after update is "
            "larger than 16777216 (size in bytes: 17825848) ]");
  const CaseOutcome broken = RunCase({"broken", UsualSeed(), WholeDocumentSets, true, {270}}, 4);
  EXPECT_EQ(broken.reply, "n=270 nModified=270 upserted=[] errors=[270:9:FailedToParse:statement 270 is broken ]");
  const CaseOutcome moved = RunCase({"moved", UsualSeed(), FilteredFieldChanged}, 4);
  EXPECT_NE(moved.contents.find("{ \"_id\" : { \"$numberInt\" : \"7\" }, \"key\" : \"moved7\", \"processed\" : false, "
                                "\"tag\" : \"b\", \"found\" : { \"$numberInt\" : \"7\" } }"),
            std::string::npos)
      << moved.contents.substr(0, 2000);
}

TEST(DevstoreWorkedAhead, ABatchOfWhichNoStatementParsesCreatesNoCollection) {
  TempDir dir;
  auto store = Store::Open({dir.Path(), 100, std::numeric_limits<std::uint64_t>::max(), 4});
  ASSERT_TRUE(store);
  const auto broken = [](std::size_t i) -> Outcome<UpdateStatement> {
    return std::unexpected(codes::FailedToParse("statement " + std::to_string(i) + " is broken"));
  };
  for (const bool ordered : {true, false}) {
    const WriteResult result = (*store)->UpdateDocuments(kDb, kColl, 300, broken, ordered);
    EXPECT_EQ(result.errors.size(), ordered ? 1u : 300u);
    EXPECT_EQ(result.errors.back().index, ordered ? 0u : 299u);
    EXPECT_TRUE((*store)->ListCollections(kDb).empty());
  }
}

}  // namespace
}  // namespace vantrel::devstore
