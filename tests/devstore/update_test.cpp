// An update that sets every field of a document in its own order takes a shortcut: its
// result must be the bytes, and its errors the errors, of applying it field by field.
#include "tools/devstore/update.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/devstore/json_documents.hpp"

namespace vantrel::devstore {
namespace {

using testing::FromJson;
using testing::Json;

// The documents are JSON text, so that each pass of the loop parses its own copies. There is no
// expected result: field-by-field application supplies it.
struct Case {
  const char* what;
  const char* old;
  const char* update;
};

// The first cases list the old document's fields in the same order; the later ones each depart
// from that in one way, such as another order, a missing or extra field, a dotted path or an
// $unset. A case proves only that both ways agree, not that the update succeeds.
TEST(DevstoreUpdate, ASetOfEveryFieldGivesWhatApplyingItFieldByFieldGives) {
  const std::vector<Case> cases = {
      {"every field changed", R"({"_id": "t1", "header": {"blockId": ""}, "processed": false})",
       R"({"$set": {"_id": "t1", "header": {"blockId": "b7"}, "processed": true}})"},
      {"nothing changed", R"({"_id": "t1", "n": 1})", R"({"$set": {"_id": "t1", "n": 1}})"},
      {"a value of another type", R"({"_id": "t1", "n": 1})", R"({"$set": {"_id": "t1", "n": "one"}})"},
      {"an _id of another value", R"({"_id": "t1", "n": 1})", R"({"$set": {"_id": "t2", "n": 1}})"},
      {"an _id of another type", R"({"_id": 1, "n": 1})", R"({"$set": {"_id": {"$numberLong": "1"}, "n": 1}})"},
      {"an _id of negative zero", R"({"_id": 0.0, "n": 1})", R"({"$set": {"_id": -0.0, "n": 2}})"},
      {"fields in another order", R"({"_id": "t1", "a": 1, "b": 2})", R"({"$set": {"_id": "t1", "b": 3, "a": 4}})"},
      {"fewer fields", R"({"_id": "t1", "a": 1, "b": 2})", R"({"$set": {"_id": "t1", "a": 5}})"},
      {"more fields", R"({"_id": "t1", "a": 1})", R"({"$set": {"_id": "t1", "a": 5, "b": 6}})"},
      {"one field twice", R"({"_id": "t1", "a": 1, "a": 2})", R"({"$set": {"_id": "t1", "a": 5, "a": 6}})"},
      {"a dotted path", R"({"_id": "t1", "a.b": 1})", R"({"$set": {"_id": "t1", "a.b": 2}})"},
      {"an $unset beside", R"({"_id": "t1", "a": 1})", R"({"$set": {"_id": "t1", "a": 2}, "$unset": {"b": ""}})"},
      {"no _id in the update", R"({"_id": "t1", "a": 1})", R"({"$set": {"a": 2}})"},
      {"a regular expression among the fields",
       R"({"_id": "t1", "re": {"$regularExpression": {"pattern": "a", "options": ""}}, "n": 1})",
       R"({"$set": {"_id": "t1", "re": "a", "n": 2}})"},
      {"a regular expression set", R"({"_id": "t1", "re": "a"})",
       R"({"$set": {"_id": "t1", "re": {"$regularExpression": {"pattern": "b", "options": "i"}}}})"},
  };
  for (const Case& c : cases) {
    BsonPtr old = FromJson(c.old);
    BsonPtr u = FromJson(c.update);
    ASSERT_TRUE(old && u) << c.what;
    auto update = Update::Parse(u.get());
    ASSERT_TRUE(update) << c.what << ": " << update.error().message;
    const auto quick = update->Apply(old.get());
    const auto fieldByField = update->ApplyFieldByField(old.get());
    // Both must succeed or both must fail before either is read further. After this, testing quick
    // alone tells which side of both results may be used.
    ASSERT_EQ(quick.has_value(), fieldByField.has_value()) << c.what;
    if (quick) {
      // Raw bytes are compared because they also tell apart field order, number types and the sign
      // of zero: 0.0 and -0.0 are equal as numbers but differ in one bit. The JSON is only for the
      // failure message.
      EXPECT_EQ((*quick)->Bytes(), (*fieldByField)->Bytes())
          << c.what << ": " << Json(**quick) << " vs " << Json(**fieldByField);
    } else {
      EXPECT_EQ(quick.error().code, fieldByField.error().code) << c.what;
      EXPECT_EQ(quick.error().message, fieldByField.error().message) << c.what;
    }
  }
}

// The comparison above would also pass if both ways were wrong alike, so this test holds one
// result against a written-out document.
TEST(DevstoreUpdate, AWholeDocumentSetStoresTheSetDocument) {
  BsonPtr old = FromJson(R"({"_id": "t1", "header": {"blockId": ""}, "processed": false})");
  BsonPtr u = FromJson(R"({"$set": {"_id": "t1", "header": {"blockId": "b7"}, "processed": true}})");
  auto update = Update::Parse(u.get());
  ASSERT_TRUE(update);
  const auto applied = update->Apply(old.get());
  ASSERT_TRUE(applied);
  EXPECT_EQ(Json(**applied), R"({ "_id" : "t1", "header" : { "blockId" : "b7" }, "processed" : true })");
}

// An update keeps what it needs of the bytes it was parsed from: once they are gone, it
// still applies the same way, field by field and whole.
TEST(DevstoreUpdate, AnUpdateOutlivesTheBytesItWasParsedFrom) {
  // One update of each form: a $set of the whole document, a dotted path with an $unset, and a
  // replacement without operators.
  const std::vector<std::string> updates = {
      R"({"$set": {"_id": "t1", "header": {"blockId": "b7"}, "processed": true}})",
      R"({"$set": {"header.blockId": "b8", "n": 2}, "$unset": {"processed": ""}})",
      R"({"_id": "t1", "replaced": true})",
  };
  BsonPtr old = FromJson(R"({"_id": "t1", "header": {"blockId": ""}, "processed": false})");
  for (const std::string& json : updates) {
    BsonPtr parsedFrom = FromJson(json.c_str());
    // The copy belongs to the test, which can therefore overwrite it later while the memory stays
    // valid.
    std::string bytes(reinterpret_cast<const char*>(bson_get_data(parsedFrom.get())), parsedFrom->len);
    parsedFrom.reset();
    // The optional lets the update be built inside the inner block and live on after it, while the
    // view it was parsed from ends there.
    std::optional<Outcome<Update>> update;
    {
      const BsonView view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      update.emplace(Update::Parse(view.get()));
    }
    ASSERT_TRUE(*update) << json;
    // This second parse is the reference. Its document stays alive to the end of the pass, so its
    // results cannot depend on lost bytes.
    BsonPtr again = FromJson(json.c_str());
    auto fresh = Update::Parse(again.get());
    ASSERT_TRUE(fresh) << json;
    const auto expectedWhole = fresh->Apply(old.get());
    const auto expectedFieldByField = fresh->ApplyFieldByField(old.get());
    ASSERT_TRUE(expectedWhole && expectedFieldByField) << json;
    // Overwriting shows a leftover pointer more reliably than freeing would: it would now read 'x'
    // instead of the old, possibly still intact, content. This has to come after parsing and
    // before the two calls below.
    bytes.assign(bytes.size(), 'x');
    const auto whole = (*update)->Apply(old.get());
    const auto fieldByField = (*update)->ApplyFieldByField(old.get());
    ASSERT_TRUE(whole && fieldByField) << json;
    EXPECT_EQ(Json(**whole), Json(**expectedWhole)) << json;
    EXPECT_EQ(Json(**fieldByField), Json(**expectedFieldByField)) << json;
  }
}

}  // namespace
}  // namespace vantrel::devstore
