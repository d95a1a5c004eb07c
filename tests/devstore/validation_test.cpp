// The dev store's check of received documents: its quick pass must accept and refuse
// exactly what libbson's validation (with the depth bound) does.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tools/devstore/wire.hpp"

namespace vantrel::devstore {
namespace {

// The result is a copy, so it stays usable after the caller destroys the document.
std::string Bytes(const bson_t* doc) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
}

bool Valid(const std::string& bytes) {
  return IsValidDocument(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
// This is the reference verdict that the quick pass in Valid is measured against.
bool ValidThoroughly(const std::string& bytes) {
  return IsValidDocumentThoroughly(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// A document like those the node stores, with every type the quick pass reads.
std::string Typical() {
  // The two children start uninitialised; the BEGIN macros set them up. Each must be ended before
  // anything more is appended to the parent.
  bson_t doc = BSON_INITIALIZER, header, list;
  BSON_APPEND_UTF8(&doc, "_id", "0000002a-3a41-4c6b-9d2e-0000000148bf");
  BSON_APPEND_DATE_TIME(&doc, "created", 1767052800000);
  BSON_APPEND_DOCUMENT_BEGIN(&doc, "header", &header);
  BSON_APPEND_UTF8(&header, "txnId", "0000002a-3a41-4c6b-9d2e-0000000148bf");
  BSON_APPEND_UTF8(&header, "blockId", "");
  bson_append_document_end(&doc, &header);
  BSON_APPEND_ARRAY_BEGIN(&doc, "list", &list);
  // A BSON array is stored as a document whose keys are the indexes, so the keys are given by
  // hand.
  BSON_APPEND_INT32(&list, "0", 7);
  BSON_APPEND_INT64(&list, "1", -7);
  BSON_APPEND_DOUBLE(&list, "2", 0.5);
  bson_append_array_end(&doc, &list);
  BSON_APPEND_BOOL(&doc, "processed", false);
  BSON_APPEND_NULL(&doc, "none");
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65f0a1b2c3d4e5f607182930");
  BSON_APPEND_OID(&doc, "oid", &oid);
  BSON_APPEND_TIMESTAMP(&doc, "ts", 5, 6);
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.5", &dec);
  BSON_APPEND_DECIMAL128(&doc, "dec", &dec);
  const std::uint8_t blob[] = {1, 2, 3};
  BSON_APPEND_BINARY(&doc, "bin", BSON_SUBTYPE_BINARY, blob, sizeof blob);
  BSON_APPEND_MINKEY(&doc, "min");
  BSON_APPEND_MAXKEY(&doc, "max");
  std::string out = Bytes(&doc);
  bson_destroy(&doc);
  return out;
}

// {k: <string given as raw bytes>}: the string may hold any bytes, valid UTF-8 or not.
std::string WithString(const std::string& key, const std::string& text) {
  bson_t doc = BSON_INITIALIZER;
  // Explicit lengths keep a zero byte inside the text: "a\0b" goes in as three bytes, where a
  // length of -1 would stop after the first.
  bson_append_utf8(&doc, key.data(), static_cast<int>(key.size()), text.data(), static_cast<int>(text.size()));
  std::string out = Bytes(&doc);
  bson_destroy(&doc);
  return out;
}

std::string Nested(int depth) {
  std::string inner = "\x05\x00\x00\x00\x00";
  inner = std::string(inner.data(), 5);
  // The innermost document counts as level one, so the loop wraps it depth - 1 times: 179 times
  // for 180 levels. Each wrap adds 8 bytes: length 4, type 1, key "a" with its zero 2, end marker
  // 1.
  for (int level = 1; level < depth; ++level) {
    bson_t doc = BSON_INITIALIZER;
    bson_t child;
    // The child only borrows the bytes of inner, so inner may be replaced only after the append
    // has copied them.
    bson_init_static(&child, reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size());
    bson_append_document(&doc, "a", 1, &child);
    inner = Bytes(&doc);
    bson_destroy(&doc);
  }
  return inner;
}

// The document is taken by value, so one original can serve many cases. The offset must lie within
// it.
std::string Patched(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

struct Case {
  const char* what;
  std::string bytes;
  bool valid;
};

TEST(DevstoreValidation, AcceptsAndRefusesAsLibbsonDoes) {
  const std::string typical = Typical();
  // The document is 18 bytes long: 4 for the length, 1 type, 2 key, 4 string length, 6 text with
  // its zero, 1 end marker. In the boolean case below, the text "v" has string length 2, and
  // retyping the element makes that 2 the boolean's value.
  const std::string ascii = WithString("k", "plain");
  // Offsets into `ascii`: 4 type, 5 key "k", 7 string length, 11 "plain", 16 its zero.
  const std::vector<Case> cases = {
      {"a typical document", typical, true},
      {"an empty document", std::string("\x05\x00\x00\x00\x00", 5), true},
      {"a string with a zero byte inside", WithString("k", std::string("a\0b", 3)), true},
      {"an empty key", WithString("", "v"), true},
      {"a key with dots and dollars", WithString("$a.b", "v"), true},
      {"valid UTF-8 in a string", WithString("k", "gr\xc3\xbc\xc3\x9f"), true},
      {"valid UTF-8 in a key", WithString("k\xc3\xbc", "v"), true},
      // Strings are stored as the client sends them.
      {"invalid UTF-8 in a string", WithString("k", "bad\xff"), true},
      {"a cut UTF-8 sequence in a string", WithString("k", "bad\xc3"), true},
      {"invalid UTF-8 in a key", WithString("k\xff", "v"), false},
      {"a cut UTF-8 sequence in a key", WithString("k\xc3", "v"), false},
      {"an overlong encoding in a key", WithString("\xc0\xaf", "v"), false},
      {"nesting of 180 levels", Nested(180), true},
      {"nesting of 181 levels", Nested(181), false},
      {"a length field larger than the document", Patched(ascii, 0, static_cast<char>(ascii.size() + 1)), false},
      {"no terminating zero", Patched(ascii, ascii.size() - 1, 1), false},
      {"a string length of zero", Patched(ascii, 7, 0), false},
      {"a string longer than the document", Patched(ascii, 7, 40), false},
      {"a string without its zero", Patched(ascii, 16, 'x'), false},
      {"a boolean of 2", Patched(WithString("k", "v"), 4, BSON_TYPE_BOOL), false},
      {"an unknown type", Patched(ascii, 4, 0x20), false},
      {"an end marker before the end", Patched(ascii, 4, 0), false},
  };
  for (const Case& c : cases) {
    // The table is held against the thorough check as well, so it also pins down the reference
    // that the random test below relies on alone.
    EXPECT_EQ(ValidThoroughly(c.bytes), c.valid) << c.what;
    EXPECT_EQ(Valid(c.bytes), c.valid) << c.what;
  }
}

TEST(DevstoreValidation, DamagedDocumentsGetLibbsonsVerdict) {
  const std::string typical = Typical();
  // A fixed seed repeats the same damage on each run with the same standard library, so a reported
  // round can be found again.
  std::mt19937 random(20261230);
  // Both ends are included, hence the - 1. The length field and the end marker can be hit too.
  std::uniform_int_distribution<std::size_t> position(0, typical.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> changes(1, 3);
  int accepted = 0;
  for (int round = 0; round < 50'000; ++round) {
    std::string damaged = typical;
    // A position may come up twice and a byte may be replaced by itself, so some documents stay
    // undamaged.
    for (int n = changes(random); n > 0; --n) damaged[position(random)] = static_cast<char>(byte(random));
    const bool expected = ValidThoroughly(damaged);
    accepted += expected ? 1 : 0;
    // Stops at the first disagreement, as one round number is enough to reproduce it.
    ASSERT_EQ(Valid(damaged), expected) << "round " << round;
  }
  // Both kinds of verdict were put to the test.
  EXPECT_GT(accepted, 1000);
  EXPECT_LT(accepted, 49'000);
}

// An OP_MSG update with a sequence of `count` statements, the one at `broken` (if any)
// holding a key that is not valid UTF-8.
std::string LongUpdateMessage(int count, int broken) {
  std::string sequence;
  // With broken at -1 no index matches and every document is valid.
  for (int i = 0; i < count; ++i) sequence += WithString(i == broken ? "k\xff" : "k", std::to_string(i));
  bson_t* body = BCON_NEW("update", BCON_UTF8("t"), "$db", BCON_UTF8("d"));
  // Four zero bytes of flags come first, then a section of kind 0, which holds the body.
  std::string payload(4, '\0');
  payload.push_back('\0');
  payload += Bytes(body);
  bson_destroy(body);
  payload.push_back('\1');
  const std::string id = "updates";
  // The size counts itself, the name with its zero and the documents, but not the kind byte before
  // it. For "updates" that is 4 + 7 + 1 = 12 plus the documents.
  const auto sectionSize = static_cast<std::uint32_t>(4 + id.size() + 1 + sequence.size());
  // Shifting writes the lowest byte first on any host: 300 becomes 2C 01 00 00.
  for (int b = 0; b < 4; ++b) payload.push_back(static_cast<char>((sectionSize >> (8 * b)) & 0xFF));
  payload += id;
  payload.push_back('\0');
  payload += sequence;
  std::string message;
  const auto length = static_cast<std::uint32_t>(16 + payload.size());
  // The 16-byte header: total length including the header itself, request id, the id answered to,
  // and the opcode of OP_MSG.
  for (const std::uint32_t field : {length, 1u, 0u, 2013u}) {
    for (int b = 0; b < 4; ++b) message.push_back(static_cast<char>((field >> (8 * b)) & 0xFF));
  }
  return message + payload;
}

TEST(DevstoreValidation, ALongSequenceIsRefusedForAnyBadDocumentInIt) {
  constexpr int kCount = 10'000;  // checked in parts, on more than one thread
  // No broken document, then one near the start, one far in and the very last, so that a failure
  // found in any part must reach the result.
  for (const int broken : {-1, 10, 9'000, kCount - 1}) {
    const std::string message = LongUpdateMessage(kCount, broken);
    const auto request = ParseRequest(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    if (broken < 0) {
      ASSERT_TRUE(request) << request.error();
      ASSERT_EQ(request->sequences.size(), 1u);
      EXPECT_EQ(request->sequences[0].documents.size(), static_cast<std::size_t>(kCount));
    } else {
      ASSERT_FALSE(request) << "broken at " << broken;
      EXPECT_EQ(request.error(), "OP_MSG sequence 'updates' holds an invalid document") << "broken at " << broken;
    }
  }
}

TEST(DevstoreKeyLength, FindsTheEndAndHighBitsOfKeysOfEveryLength) {
  for (std::size_t length = 0; length <= 20; ++length) {
    // With length 3 and room 5 the bytes are "aaa", a zero and "aa", and 3 is expected. With room
    // 3 the zero lies just outside, and the answer is the room itself, also 3.
    for (std::size_t room = length; room <= length + 10; ++room) {
      // `room` bytes to look at; the key's zero is the byte after it, when within room.
      std::string bytes(room + 1, 'a');
      if (length < bytes.size()) bytes[length] = '\0';
      const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
      const std::size_t expected = length < room ? length : room;
      // Starts as true so that a call which leaves the flag untouched fails the check.
      bool nonAscii = true;
      EXPECT_EQ(KeyLength(p, room, &nonAscii), expected) << length << " in " << room;
      EXPECT_FALSE(nonAscii) << length << " in " << room;
      for (std::size_t high = 0; high < expected; ++high) {
        std::string marked = bytes;
        marked[high] = static_cast<char>(0xC3);
        // A high byte must set the flag without being taken for the key's end, wherever in the key
        // it stands.
        EXPECT_EQ(KeyLength(reinterpret_cast<const std::uint8_t*>(marked.data()), room, &nonAscii), expected);
        EXPECT_TRUE(nonAscii) << "high byte at " << high << " of " << length;
      }
      // A high byte after the key's end is not the key's.
      if (length + 1 < bytes.size()) {
        std::string after = bytes;
        after[length + 1] = static_cast<char>(0xC3);
        (void)KeyLength(reinterpret_cast<const std::uint8_t*>(after.data()), room, &nonAscii);
        // For keys that are not empty the loop above left the flag true, so the call must have
        // cleared it. When room is length + 1, the marked byte lies just beyond the room.
        EXPECT_FALSE(nonAscii) << "high byte after a key of " << length;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::devstore
