// Looking up a path by walking a document's bytes must find what libbson's iteration
// finds: the same element, or nothing, and the same report of arrays on the way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/devstore/values.hpp"

namespace vantrel::devstore {
namespace {

// What a lookup found, in a form two lookups can be compared by.
std::string Describe(const Element& e, bool crossedArray) {
  // Carries the crossed-array flag into the text, so two lookups that reach the same element but
  // disagree about arrays still compare as different.
  std::string out = crossedArray ? "crossed an array; " : "";
  if (!e) return out + "missing";
  // Works on a copy because the step to the next element below moves the iterator, and the caller
  // still needs `e` where it stands.
  bson_iter_t it = *e;
  out += "key '" + std::string(KeyOf(it)) + "' type " + std::to_string(bson_iter_type(&it)) + " value ";
  // From d1 to next_off is the whole encoded value, including any length prefix, so values of
  // every type compare as raw bytes. A null has no value bytes and adds nothing here.
  out.append(reinterpret_cast<const char*>(it.raw + it.d1), it.next_off - it.d1);
  // Iteration goes on from the element found as it would from libbson's.
  out += bson_iter_next(&it) ? "; then '" + std::string(KeyOf(it)) + "'" : "; last";
  return out;
}

// The test asserts agreement between the two lookups, not a particular answer for each path. The
// document therefore collects the shapes where they could drift apart: arrays of scalars and of
// documents, a repeated key, an empty key, a key outside ASCII, and values of fixed and variable
// size to step over.
TEST(DevstoreLookup, WalkingTheBytesFindsWhatIterationFinds) {
  bson_t* doc = BCON_NEW("_id", BCON_UTF8("t1"), "header", "{", "txnId", BCON_UTF8("t1"), "blockId", BCON_UTF8(""),
                         "deep", "{", "x", BCON_INT32(1), "}", "}", "list", "[", BCON_INT32(10), BCON_INT32(11), "{",
                         "a", BCON_INT32(12), "}", "]", "docs", "[", "{", "a", BCON_INT32(1), "}", "{", "a",
                         BCON_INT32(2), "}", "]", "n", BCON_INT64(5), "dup", BCON_INT32(1), "dup", BCON_INT32(2), "",
                         BCON_UTF8("empty key"), "gr\xc3\xbc\xc3\x9f", BCON_BOOL(true), "processed", BCON_BOOL(false),
                         "bin", BCON_BIN(BSON_SUBTYPE_BINARY, reinterpret_cast<const std::uint8_t*>("abc"), 3));
  // A regex is stored as two NUL-terminated strings with no length in front, so a walk has to scan
  // both to get past it. "afterRegex" is found only if that step lands on the right byte.
  bson_append_regex(doc, "re", 2, "^a", "i");
  bson_append_int32(doc, "afterRegex", 10, 3);
  // Appended last, so this is the element for which Describe reports "; last".
  bson_append_null(doc, "null", 4);
  // Besides plain hits and misses, the paths index arrays by number, go through scalars ("n.x",
  // "null.x"), and have empty components at the start, middle and end. The last one is four bytes
  // long with a NUL inside: code that treated it as a C string would look for "_i" instead.
  const std::vector<std::string> paths = {"_id",
                                          "header",
                                          "header.txnId",
                                          "header.deep.x",
                                          "header.missing",
                                          "missing",
                                          "list",
                                          "list.1",
                                          "list.2.a",
                                          "list.7",
                                          "list.x",
                                          "docs.a",
                                          "docs.1.a",
                                          "n",
                                          "n.x",
                                          "dup",
                                          "",
                                          "a..b",
                                          ".header",
                                          "header.",
                                          "gr\xc3\xbc\xc3\x9f",
                                          "processed",
                                          "bin",
                                          "re",
                                          "afterRegex",
                                          "null",
                                          "null.x",
                                          std::string("_i\0d", 4)};
  for (const std::string& path : paths) {
    // Each lookup gets a flag of its own, reset for each path, so a report cannot carry over from
    // the other lookup or from an earlier path.
    bool quickCrossed = false;
    bool iteratedCrossed = false;
    const Element quick = Lookup(doc, path, &quickCrossed);
    const Element iterated = LookupByIteration(doc, path, &iteratedCrossed);
    EXPECT_EQ(Describe(quick, quickCrossed), Describe(iterated, iteratedCrossed)) << "path '" << path << "'";
    // The bytes alone, where the walk can tell, are those of the element iteration finds.
    bool bytesCrossed = false;
    // An empty result means the byte walk could not decide, and that path is then not compared. A
    // result of type 0 is different: it is a definite "missing", and no real BSON element has type
    // 0.
    if (const auto bytes = FindValueBytes(doc, path, &bytesCrossed)) {
      const std::string found = bytes->type == 0
                                    ? "missing"
                                    : std::to_string(bytes->type) + ":" +
                                          std::string(reinterpret_cast<const char*>(bytes->data), bytes->size);
      const std::string expected = !iterated
                                       ? "missing"
                                       : std::to_string(bson_iter_type(&*iterated)) + ":" +
                                             std::string(reinterpret_cast<const char*>(iterated->raw + iterated->d1),
                                                         iterated->next_off - iterated->d1);
      EXPECT_EQ(found, expected) << "path '" << path << "'";
      EXPECT_EQ(bytesCrossed, iteratedCrossed) << "path '" << path << "'";
    }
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
  // "0" selects the first array element, and going through the array sets the same flag that the
  // nested document above left false.
  const Element first = Lookup(doc, "list.0", &crossed);
  ASSERT_TRUE(first);
  EXPECT_EQ(bson_iter_int32(&*first), 10);
  EXPECT_TRUE(crossed);
  EXPECT_FALSE(Lookup(doc, "header.blockId"));
  bson_destroy(doc);
}

// An owned value is expected to be a complete one-element document with an empty key. For the
// int32 -7 that is 4 bytes of length, 1 of type, 1 for the empty key's NUL, 4 of value and 1
// terminator, 11 in all.
TEST(DevstoreOwnedValue, HoldsTheBytesLibbsonMakesOfEveryType) {
  bson_t* doc = BCON_NEW("double", BCON_DOUBLE(-0.5), "utf8", BCON_UTF8("t\xc3\xbc"), "doc", "{", "a", BCON_INT32(1),
                         "}", "array", "[", BCON_INT32(1), BCON_UTF8("x"), "]", "bin",
                         BCON_BIN(BSON_SUBTYPE_BINARY, reinterpret_cast<const std::uint8_t*>("abc"), 3), "undefined",
                         BCON_UNDEFINED, "bool", BCON_BOOL(true), "date", BCON_DATE_TIME(1767052800000), "null",
                         BCON_NULL, "int32", BCON_INT32(-7), "timestamp", BCON_TIMESTAMP(5, 6), "int64",
                         BCON_INT64(1LL << 40), "minkey", BCON_MINKEY, "maxkey", BCON_MAXKEY);
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65f0a1b2c3d4e5f607182930");
  bson_append_oid(doc, "oid", 3, &oid);
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.5", &dec);
  bson_append_decimal128(doc, "decimal", 7, &dec);
  bson_append_regex(doc, "regex", 5, "^a", "mi");
  bson_append_code(doc, "code", 4, "f()");
  bson_append_symbol(doc, "symbol", 6, "s", 1);
  // This old binary subtype repeats the length inside the value: two data bytes are stored with an
  // outer length of 6 and an inner length of 2. A copy that rebuilt it like other binaries would
  // lose four bytes.
  const std::uint8_t oldBinary[] = {1, 2};
  bson_append_binary(doc, "oldBinary", 9, BSON_SUBTYPE_BINARY_DEPRECATED, oldBinary, sizeof oldBinary);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init(&it, doc));
  int values = 0;
  while (bson_iter_next(&it)) {
    bson_t expected = BSON_INITIALIZER;
    bson_iter_t copy = it;
    bson_append_iter(&expected, "", 0, &copy);
    const OwnedValue value{Element(it)};
    EXPECT_EQ(value.Bytes(), std::string(reinterpret_cast<const char*>(bson_get_data(&expected)), expected.len))
        << KeyOf(it);
    // Building a second value from what the first one hands out must give an equal value, so
    // nothing is lost on a round trip.
    EXPECT_EQ(CompareOwned(value, OwnedValue(value.Get())), 0) << KeyOf(it);
    bson_destroy(&expected);
    ++values;
  }
  // bson_iter_next also returns false on corrupt data, which would end the loop early without a
  // failure. The count rules that out: 14 top-level values from BCON_NEW and 6 appended after it;
  // nested elements are not visited.
  EXPECT_EQ(values, 20);
  // A missing value is held as null.
  bson_t null = BSON_INITIALIZER;
  // The expected bytes are the 7 of a document holding one null under an empty key: length, type,
  // the key's NUL and the terminator.
  bson_append_null(&null, "", 0);
  EXPECT_EQ(OwnedValue(Element()).Bytes(), std::string(reinterpret_cast<const char*>(bson_get_data(&null)), null.len));
  bson_destroy(&null);
  bson_destroy(doc);
}

}  // namespace
}  // namespace vantrel::devstore
