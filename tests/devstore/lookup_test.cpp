// Looking up a path by walking a document's bytes must find what libbson's iteration
// finds: the same element, or nothing, and the same report of arrays on the way.
#include "tools/devstore/values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::devstore {
namespace {

// What a lookup found, in a form two lookups can be compared by.
std::string Describe(const Element& e, bool crossedArray) {
  std::string out = crossedArray ? "crossed an array; " : "";
  if (!e) return out + "missing";
  bson_iter_t it = *e;
  out += "key '" + std::string(KeyOf(it)) + "' type " + std::to_string(bson_iter_type(&it)) + " value ";
  out.append(reinterpret_cast<const char*>(it.raw + it.d1), it.next_off - it.d1);
  // Iteration goes on from the element found as it would from libbson's.
  out += bson_iter_next(&it) ? "; then '" + std::string(KeyOf(it)) + "'" : "; last";
  return out;
}

TEST(DevstoreLookup, WalkingTheBytesFindsWhatIterationFinds) {
  bson_t* doc = BCON_NEW("_id", BCON_UTF8("t1"), "header", "{", "txnId", BCON_UTF8("t1"), "blockId", BCON_UTF8(""),
                         "deep", "{", "x", BCON_INT32(1), "}", "}", "list", "[", BCON_INT32(10), BCON_INT32(11), "{",
                         "a", BCON_INT32(12), "}", "]", "docs", "[", "{", "a", BCON_INT32(1), "}", "{", "a",
                         BCON_INT32(2), "}", "]", "n", BCON_INT64(5), "dup", BCON_INT32(1), "dup", BCON_INT32(2),
                         "", BCON_UTF8("empty key"), "gr\xc3\xbc\xc3\x9f", BCON_BOOL(true), "processed", BCON_BOOL(false),
                         "bin", BCON_BIN(BSON_SUBTYPE_BINARY, reinterpret_cast<const std::uint8_t*>("abc"), 3));
  bson_append_regex(doc, "re", 2, "^a", "i");
  bson_append_int32(doc, "afterRegex", 10, 3);
  bson_append_null(doc, "null", 4);
  const std::vector<std::string> paths = {
      "_id",        "header",     "header.txnId", "header.deep.x", "header.missing", "missing",
      "list",       "list.1",     "list.2.a",     "list.7",        "list.x",         "docs.a",
      "docs.1.a",   "n",          "n.x",          "dup",           "",               "a..b",
      ".header",    "header.",    "gr\xc3\xbc\xc3\x9f", "processed", "bin",         "re",
      "afterRegex", "null",       "null.x",       std::string("_i\0d", 4)};
  for (const std::string& path : paths) {
    bool quickCrossed = false;
    bool iteratedCrossed = false;
    const Element quick = Lookup(doc, path, &quickCrossed);
    const Element iterated = LookupByIteration(doc, path, &iteratedCrossed);
    EXPECT_EQ(Describe(quick, quickCrossed), Describe(iterated, iteratedCrossed)) << "path '" << path << "'";
  }
  bson_destroy(doc);
}

TEST(DevstoreLookup, FindsNestedValuesAndReportsArrays) {
  bson_t* doc = BCON_NEW("header", "{", "txnId", BCON_UTF8("t1"), "}", "list", "[", BCON_INT32(10), "]");
  bool crossed = false;
  const Element txnId = Lookup(doc, "header.txnId", &crossed);
  ASSERT_TRUE(txnId);
  EXPECT_STREQ(bson_iter_utf8(&*txnId, nullptr), "t1");
  EXPECT_FALSE(crossed);
  const Element first = Lookup(doc, "list.0", &crossed);
  ASSERT_TRUE(first);
  EXPECT_EQ(bson_iter_int32(&*first), 10);
  EXPECT_TRUE(crossed);
  EXPECT_FALSE(Lookup(doc, "header.blockId"));
  bson_destroy(doc);
}

}  // namespace
}  // namespace vantrel::devstore
