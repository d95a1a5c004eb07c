/*
 * Pins down what the JSON parser accepts, what it yields and how it words its errors. ParseWhole
 * demands a single value with nothing but white space around it, while Parse stops after the first
 * value and reports where that ended. Most decoding checks go through the canonical writer, so a
 * row's expected text reflects parser and writer together. Other tests look at error offsets, the
 * nesting limit and exact rounding of numbers.
 */
#include "pkg/utils/json/parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "pkg/utils/json/writer.hpp"

namespace vantrel::json {
namespace {

// Parses and writes back canonically, so one string shows what decoding produced.
std::string roundTrip(std::string_view text) {
  // The two failure prefixes tell which stage refused the input, and a failure turns into a plain
  // text mismatch in the calling test.
  Result<Value> v = ParseWhole(text);
  if (!v) return "error: " + v.error().Message();
  Result<std::string> out = WriteCanonical(*v);
  return out ? *out : "write error: " + out.error().Message();
}

// A repeated key replaces the earlier value outright and is not merged: {"a":{"x":1},"a":[true]}
// ends as {"a":[true]}. Numbers too small for a double become zero with their sign kept, so
// -1e-400 gives -0, whereas numbers too large are errors.
TEST(ParserTest, DecodingOutcomesShowInTheCanonicalText) {
  struct Case {
    std::string input;
    std::string canonical;
  };
  const Case cases[] = {
      {R"({"b":1,"a":{"d":2,"c":[3,"x"]}})", R"({"a":{"c":[3,"x"],"d":2},"b":1})"},
      {R"({ "a" : 1.0 })", R"({"a":1})"},
      {R"({"a":10,"b":10.0,"c":1e1,"d":100e-1})", R"({"a":10,"b":10,"c":10,"d":10})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":{"x":1},"a":[true]})", R"({"a":[true]})"},
      {R"({"n":12345678901234567890})", R"({"n":12345678901234567000})"},
      {R"({"n":0.0000001})", R"({"n":1e-7})"},
      {R"({"n":-0})", R"({"n":-0})"},
      {R"({"n":-0.0})", R"({"n":-0})"},
      {R"({"n":1e-400})", R"({"n":0})"},
      {R"({"n":-1e-400})", R"({"n":-0})"},
      {R"({"n":0.0000000000000000000000000000001e-300})", R"({"n":0})"},
      {R"({"n":5e-324})", R"({"n":5e-324})"},
      {R"({"n":1.7976931348623157e308})", R"({"n":1.7976931348623157e+308})"},
      {R"({"n":9007199254740993})", R"({"n":9007199254740992})"},
      {R"({"x":"\u003c"})", R"({"x":"\u003c"})"},
      {R"({"x":"\/\b\f\n\r\t\"\\"})", R"({"x":"/\b\f\n\r\t\"\\"})"},
      {R"({"x":"\u00e9\ud83d\ude00"})", "{\"x\":\"\xC3\xA9\xF0\x9F\x98\x80\"}"},
      {R"({"x":"\u0000"})", R"({"x":"\u0000"})"},
      {"{\"x\":\"\xFF\"}", R"({"x":"\ufffd"})"},
      {R"({"B":1,"a":2,"A":3,"b":4})", R"({"A":3,"B":1,"a":2,"b":4})"},
      {R"([1,[2,[3]],{},[]])", R"([1,[2,[3]],{},[]])"},
      {" \t\r\n null \n", "null"},
      {R"("text")", R"("text")"},
      {"true", "true"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundTrip(c.input), c.canonical) << "input: " << c.input;
  }
}

TEST(ParserTest, ReportsWhereTheFirstValueEnded) {
  struct Case {
    std::string input;
    // Offset just past the first value, with leading white space counted but trailing white space
    // left out: two spaces and the 7 bytes of {"a":1} give 9.
    size_t end;
  };
  const Case cases[] = {
      {R"({"a":1})", 7},
      {R"(  {"a":1}  {"b":2})", 9},
      {R"({"txn_type":"x"}})", 16},
      {"[1,2] x", 5},
      {"12 ", 2},
      {"null", 4},
      {"\"s\"\"t\"", 3},
  };
  for (const Case& c : cases) {
    Result<Parsed> p = Parse(c.input);
    ASSERT_TRUE(p) << c.input << ": " << p.error().Message();
    EXPECT_EQ(p->end, c.end) << c.input;
  }
}

TEST(ParserTest, RefusesWhatIsNotOneJsonValue) {
  struct Case {
    // A std::string carries its own length, so the row with a NUL after the object reaches the
    // parser with all 8 bytes, and the NUL counts as unexpected text.
    std::string input;
    // Offsets count bytes from 0. A number out of range is reported at its first character, and
    // its text is cut to 32 characters before the dots, a minus sign included: "1" with 31 zeros,
    // or "-1" with 30.
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid JSON at offset 0: The document is empty."},
      {"   ", "invalid JSON at offset 3: The document is empty."},
      {R"({"a":1} x)", "invalid JSON at offset 8: unexpected text after the value"},
      {std::string("{\"a\":1}\0", 8), "invalid JSON at offset 7: unexpected text after the value"},
      {R"({"a":1,})", "invalid JSON at offset 7: Missing a name for object member."},
      {R"({"a" 1})", "invalid JSON at offset 5: Missing a colon after a name of object member."},
      {"hello", "invalid JSON at offset 0: Invalid value."},
      {"[1 2]", "invalid JSON at offset 3: Missing a comma or ']' after an array element."},
      {R"({"n":1e400})", "invalid JSON at offset 5: number 1e400 is out of the range of a double"},
      {R"([-1e309])", "invalid JSON at offset 1: number -1e309 is out of the range of a double"},
      {R"([1.8e308])", "invalid JSON at offset 1: number 1.8e308 is out of the range of a double"},
      {"[1" + std::string(309, '0') + "]",
       "invalid JSON at offset 1: number 1" + std::string(31, '0') + "... is out of the range of a double"},
      {"{\"n\":-1" + std::string(400, '0') + ".5}",
       "invalid JSON at offset 5: number -1" + std::string(30, '0') + "... is out of the range of a double"},
      {R"({"n":01})", "invalid JSON at offset 6: Missing a comma or '}' after an object member."},
      {R"(NaN)", "invalid JSON at offset 0: Invalid value."},
      {"\"a\x01\"", "invalid JSON at offset 2: Invalid escape character in string."},
      {R"("\ud800")", "invalid JSON at offset 1: The surrogate pair in string is invalid."},
  };
  for (const Case& c : cases) {
    Result<Value> v = ParseWhole(c.input);
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error().Message(), c.error) << c.input;
  }
}

TEST(ParserTest, NestingDeeperThanTheLimitIsRefusedWithoutExhaustingTheStack) {
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(ParseWhole(ok));
  // These brackets are never closed, yet the expected error is about depth: parsing has to stop at
  // the first bracket past the limit, offset 10000, before it can notice the missing ends.
  const std::string deep(kMaxDepth * 100, '[');
  Result<Value> v = ParseWhole(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "invalid JSON at offset 10000: exceeded max depth of 10000 nested objects and arrays");
}

TEST(ParserTest, NumbersAreCorrectlyRoundedDoubles) {
  // Halfway and near-halfway decimal inputs that naive conversions get wrong.
  struct Case {
    const char* text;
    double expected;
  };
  // Ties go to the even neighbour: 9007199254740993 lies midway between ...992 and ...994 and
  // becomes ...992, while ...995 becomes ...996. The last two rows differ in their final digit
  // alone: the first is exactly midway between 1 and the next double and stays 1, the second is
  // just above and rounds up.
  const Case cases[] = {
      {"9007199254740993", 9007199254740992.0},
      {"9007199254740995", 9007199254740996.0},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"0.1", 0.1},
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
  };
  for (const Case& c : cases) {
    Result<Value> v = ParseWhole(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->AsNumber(), c.expected) << c.text;
  }
  // Zero and negative zero compare equal, so the sign has to be checked separately.
  EXPECT_TRUE(std::signbit(ParseWhole("-0")->AsNumber()));
}

}  // namespace
}  // namespace vantrel::json
