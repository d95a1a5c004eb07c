/*
 * Checks the text stored for a decoded payload, whose form depends on its outermost kind. Null
 * gives empty text, a string gives its bare contents, and a number is written positionally. An
 * object becomes canonical JSON with sorted keys, while an array takes the space-separated default
 * form, in which nested objects appear as map[...].
 */
#include "pkg/utils/strings/to_bytes.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "pkg/utils/json/parser.hpp"

namespace vantrel::strings {
namespace {

// The stored text of a payload as the request decoder delivers it.
std::string storedText(std::string_view payloadJson) {
  Result<json::Value> v = json::ParseWhole(payloadJson);
  // The prefix sets a payload that did not parse apart from one that ToBytes refused.
  if (!v) return "decode error: " + v.error().Message();
  Result<std::string> bytes = ToBytes(*v);
  return bytes ? *bytes : "error: " + bytes.error().Message();
}

TEST(ToBytesTest, StoredTextOfEachPayloadKind) {
  struct Case {
    std::string payload;
    std::string stored;
  };
  // The same number reads differently by place: 1e21 is written out with all its zeros when alone,
  // but is 1e+21 inside an object or array, and 1000000 stays so in an object but is 1e+06 in an
  // array. Null and "" both store empty text, so the kind cannot be told back from it.
  const Case cases[] = {
      {"null", ""},
      {R"("")", ""},
      {R"("hello")", "hello"},
      {R"("[1,2]")", "[1,2]"},
      {R"("x<y & \"q\"")", R"(x<y & "q")"},
      {"true", "true"},
      {"false", "false"},
      {"42", "42"},
      {"-0.50", "-0.5"},
      {"-0", "0"},
      {"0.0", "0"},
      {"1e21", "1000000000000000000000"},
      {"1.5e-7", "0.00000015"},
      {"123456789012345678", "123456789012345680"},
      {"2.5", "2.5"},
      {"0.1", "0.1"},
      {"100", "100"},
      {R"({"b": 1, "a": "x<y"})", R"({"a":"x\u003cy","b":1})"},
      {"{}", "{}"},
      {R"({"n": 1e21, "m": 1e-7, "k": [1000000]})", R"({"k":[1000000],"m":1e-7,"n":1e+21})"},
      {R"({"B": {"z": null, "<": ">"}, "a": "&"})", R"({"B":{"\u003c":"\u003e","z":null},"a":"\u0026"})"},
      {R"([1, "a b", null, true])", "[1 a b <nil> true]"},
      {R"([1000000, {"k": 2}, []])", "[1e+06 map[k:2] []]"},
      {"[]", "[]"},
      {"[1e21]", "[1e+21]"},
      {R"([0.00001, 0.0001, 123456, 1234567, -0, 1.5])", "[1e-05 0.0001 123456 1.234567e+06 -0 1.5]"},
      {R"([[1, [2]], {"b": [null], "a": {}, "c": {"d": false}}])", "[[1 [2]] map[a:map[] b:[<nil>] c:map[d:false]]]"},
      {R"(["<", "x\ny"])", "[< x\ny]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storedText(c.payload), c.stored) << "payload: " << c.payload;
  }
}

TEST(ToBytesTest, NonFiniteNumbersHaveNoStoredText) {
  // The value is built directly, since the parser refuses numbers beyond the range of a double and
  // has no literal for infinity.
  Result<std::string> top = ToBytes(json::Value(std::numeric_limits<double>::infinity()));
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().Message(), "cannot convert +Inf to text: only finite numbers have a decimal form");
  Result<std::string> inObject = ToBytes(json::Value(json::Object{{"x", std::numeric_limits<double>::quiet_NaN()}}));
  ASSERT_FALSE(inObject);
  EXPECT_EQ(inObject.error().Message(), "json: unsupported value: NaN (JSON has no text for NaN or infinities)");
  // An array is written in the default form, which has a text for every number.
  Result<std::string> inArray = ToBytes(json::Value(json::Array{std::numeric_limits<double>::infinity()}));
  ASSERT_TRUE(inArray);
  EXPECT_EQ(*inArray, "[+Inf]");
}

}  // namespace
}  // namespace vantrel::strings
