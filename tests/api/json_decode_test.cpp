/*
 * Tests DecodeFirstJsonValue on small records: which fields it fills, how keys match, the exact
 * refusal texts, the nesting limit and the offset at which it stops. Each record gets a JsonRecord
 * specialisation that pairs JSON keys with member pointers, and the decoder works from that table.
 * The unnamed namespace is closed around each specialisation, because C++ requires it in a
 * namespace that encloses the template, and it must come before the first decode that uses it.
 * Most cases go through the Decode helper, while those that need the end offset or another record
 * call the decoder directly.
 */
#include "pkg/utils/http/json_decode.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::http {
namespace {

struct Inner {
  std::string Name;
  int64_t Count = 0;
};

// The defaults differ from empty, false and zero so that a field left alone can be told from one
// that was cleared.
struct Outer {
  std::string Text = "unchanged";
  bool Flag = true;
  double Ratio = 1.5;
  json::Value Any = json::Value("preset");
  Inner Nested;
};

}  // namespace

template <>
struct JsonRecord<Inner> {
  // Appears in the error texts, as in "field Inner.count".
  static constexpr std::string_view kName = "Inner";
  static constexpr auto Fields() { return std::make_tuple(Field("name", &Inner::Name), Field("count", &Inner::Count)); }
};

template <>
struct JsonRecord<Outer> {
  static constexpr std::string_view kName = "Outer";
  static constexpr auto Fields() {
    return std::make_tuple(Field("text", &Outer::Text), Field("flag", &Outer::Flag), Field("ratio", &Outer::Ratio),
                           Field("any", &Outer::Any), Field("nested", &Outer::Nested));
  }
};

namespace {
// Holds array elements as raw text instead of decoded values.
struct WithList {
  JsonElements Items;
};
}  // namespace

template <>
struct JsonRecord<WithList> {
  static constexpr std::string_view kName = "WithList";
  static constexpr auto Fields() { return std::make_tuple(Field("items", &WithList::Items)); }
};

namespace {

// Starts each decode from a fresh Outer and drops the end offset. On failure only the error comes
// back, so a partly filled record is never seen by a test.
Result<Outer> Decode(std::string_view body) {
  Outer out;
  auto end = DecodeFirstJsonValue(body, out);
  if (!end) return Fail(end.error());
  return out;
}

TEST(JsonDecodeTest, FillsEveryKindOfField) {
  auto out = Decode(R"({"text":"a","flag":false,"ratio":-0.25,"any":[1,"x"],"nested":{"name":"n","count":-7}})");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Text, "a");
  EXPECT_FALSE(out->Flag);
  EXPECT_EQ(out->Ratio, -0.25);
  EXPECT_EQ(out->Any, json::Value(json::Array{json::Value(1.0), json::Value("x")}));
  EXPECT_EQ(out->Nested.Name, "n");
  EXPECT_EQ(out->Nested.Count, -7);
}

// A json::Value can hold null and takes it. The typed fields have no null state and keep what they
// held before.
TEST(JsonDecodeTest, NullLeavesTypedFieldsAndClearsTheUntypedOne) {
  auto out = Decode(R"({"text":null,"flag":null,"ratio":null,"nested":null,"any":null})");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Text, "unchanged");
  EXPECT_TRUE(out->Flag);
  EXPECT_EQ(out->Ratio, 1.5);
  EXPECT_TRUE(out->Any.IsNull());
}

// A null in place of the whole record is accepted and does not even clear Any, which a null member
// would do.
TEST(JsonDecodeTest, TopLevelNullChangesNothing) {
  auto out = Decode("null");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Text, "unchanged");
  EXPECT_EQ(out->Any, json::Value("preset"));
}

// The two folded letters take two and three bytes in UTF-8 against one for their ASCII partners,
// so keys of different byte length can still match. The last two checks show that a shared prefix
// is not enough.
TEST(JsonDecodeTest, KeysMatchExactlyThenWithoutLetterCase) {
  auto out = Decode(R"({"TEXT":"upper","Nested":{"NaMe":"mixed"}})");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Text, "upper");
  EXPECT_EQ(out->Nested.Name, "mixed");
  // U+017F (long s) folds onto "s", U+212A (Kelvin sign) onto "k".
  EXPECT_TRUE(EqualFoldKey("ver\xC5\xBFion", "version"));
  EXPECT_TRUE(
      EqualFoldKey("\xE2\x84\xAA"
                   "ey",
                   "key"));
  EXPECT_FALSE(EqualFoldKey("text_", "text"));
  EXPECT_FALSE(EqualFoldKey("tex", "text"));
}

// All three spellings name the same field, and the exact one gets no preference: "third" wins
// because it comes last. The same holds for repeated keys inside an untyped value.
TEST(JsonDecodeTest, RepeatedKeysLastInDocumentOrderWins) {
  auto out = Decode(R"({"TEXT":"first","text":"second","TeXt":"third"})");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Text, "third");
  auto any = Decode(R"({"any":{"k":1,"k":2}})");
  ASSERT_TRUE(any) << any.error().Message();
  EXPECT_EQ(any->Any, json::Value(json::Object{{"k", json::Value(2.0)}}));
}

TEST(JsonDecodeTest, MemberValuesAreCutExactlyWhateverTheSpacing) {
  auto out = Decode(
      " \n{ \"te\\u0078t\" \t:\r\n \"a\\\"b\" ,\"nested\" :{ \"name\" : \"n\" , \"count\":12 } , "
      "\"any\" : { \"k\" : [ 1 , { } ] } ,\"flag\":false,\"ratio\":2e0}\t");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Text, "a\"b");
  EXPECT_EQ(out->Nested.Name, "n");
  EXPECT_EQ(out->Nested.Count, 12);
  EXPECT_EQ(out->Any,
            json::Value(json::Object{{"k", json::Value(json::Array{json::Value(1.0), json::Value(json::Object{})})}}));
  EXPECT_FALSE(out->Flag);
  EXPECT_EQ(out->Ratio, 2.0);
}

// Strings that look like keys stand where values belong, and escaped keys stand among them. The
// megabyte string ends in an escape, which puts that escape far from the opening quote.
TEST(JsonDecodeTest, KeysAreToldFromStringValuesAtEveryPlace) {
  const std::string big(1 << 20, 'b');
  auto out = Decode(
      "{\"any\":\"text\",\"\\u0074ext\":\"\\u00e9\\u0000x\",\"nested\":{\"name\":\"text\"},"
      "\"any\":[\"flag\",\"" +
      big + "\\n\"]}");
  ASSERT_TRUE(out) << out.error().Message();
  // The length is explicit because the text holds a zero byte: two bytes for é, the zero and "x"
  // make 4.
  EXPECT_EQ(out->Text, std::string("\xC3\xA9\0x", 4));
  EXPECT_EQ(out->Nested.Name, "text");
  EXPECT_EQ(out->Any, json::Value(json::Array{json::Value("flag"), json::Value(big + "\n")}));
  auto unknown = Decode(R"({"text":"any","t\u0065xt2":"x"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "json: unknown field \"text2\"");
}

// Every bad byte gives its own replacement character, so the truncated E2 82 becomes two and the
// encoded surrogate ED A0 80 becomes three. Keys and untyped values are repaired the same way. The
// literals are split after \x80 because a following "b" would be read as another hex digit.
TEST(JsonDecodeTest, InvalidUtf8BecomesReplacementCharacters) {
  // A lone continuation byte, a truncated sequence, an overlong form, an encoded surrogate,
  // a Latin-1 byte; valid multi-byte characters pass unchanged.
  auto out = Decode(
      "{\"text\":\"a\x80"
      "b\xE2\x82 \xC0\xAF \xED\xA0\x80 caf\xE9 \xE2\x82\xAC \xF0\x9F\x98\x80\","
      "\"any\":{\"k\xFF\":\"\xFF\"}}");
  ASSERT_TRUE(out) << out.error().Message();
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(out->Text,
            "a" + r + "b" + r + r + " " + r + r + " " + r + r + r + " caf" + r + " \xE2\x82\xAC \xF0\x9F\x98\x80");
  EXPECT_EQ(out->Any, json::Value(json::Object{{"k" + r, json::Value(r)}}));
}

// 123456789012345678 is above 2^53, so it rounds to the nearest double. A number too small for a
// double becomes 0 and is accepted, whereas one too large is refused.
TEST(JsonDecodeTest, UntypedNumbersAreFloats) {
  auto out = Decode(R"({"any":[123456789012345678, 1e21, -0, 1e-400]})");
  ASSERT_TRUE(out) << out.error().Message();
  const auto& items = out->Any.AsArray();
  EXPECT_EQ(items[0].AsNumber(), 123456789012345680.0);
  EXPECT_EQ(items[1].AsNumber(), 1e21);
  // -0.0 == 0.0 is true, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(items[2].AsNumber()));
  EXPECT_EQ(items[3].AsNumber(), 0.0);
}

struct Refusal {
  const char* body;
  const char* error;
};
// PrintToString escapes control characters, which keeps a body such as the one with \x01 readable
// in a failure report.
void PrintTo(const Refusal& r, std::ostream* os) { *os << "body " << ::testing::PrintToString(std::string(r.body)); }

class JsonDecodeRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(JsonDecodeRefusalTest, RefusesWithTheDecoderText) {
  auto out = Decode(GetParam().body);
  ASSERT_FALSE(out) << "accepted: " << GetParam().body;
  EXPECT_EQ(out.error().Message(), GetParam().error);
}

// Syntax errors give a byte offset from the start of the body: in {"any":1e999} the number starts
// at byte 7. 17976931348623159e292 is just above the largest double, about 1.7976931348623157e308,
// and is refused with another text that names the field and counts its offset from the number
// itself. An unknown key is named without its path, even inside "nested".
INSTANTIATE_TEST_SUITE_P(
    Table, JsonDecodeRefusalTest,
    ::testing::Values(Refusal{"", "unexpected end of JSON input"}, Refusal{" \r\n\t", "unexpected end of JSON input"},
                      Refusal{R"({"extra":1})", R"(json: unknown field "extra")"},
                      Refusal{R"({"nested":{"other":1}})", R"(json: unknown field "other")"},
                      Refusal{R"({"text":5})", "json: cannot unmarshal number into field Outer.text of type string"},
                      Refusal{R"({"flag":"yes"})", "json: cannot unmarshal string into field Outer.flag of type bool"},
                      Refusal{R"({"nested":[]})", "json: cannot unmarshal array into field Outer.nested of type Inner"},
                      Refusal{R"([1])", "json: cannot unmarshal array into field Outer of type Outer"},
                      Refusal{R"({"nested":{"count":1.5}})",
                              "field Inner.count: json: number 1.5 is not a 64-bit integer"},
                      Refusal{R"({"any":1e999})", "json: Number too big to be stored in double. (offset 7)"},
                      Refusal{R"({"any":17976931348623159e292})",
                              "field Outer.any: json: invalid JSON at offset 0: number 17976931348623159e292 is out of "
                              "the range of a double"},
                      Refusal{R"({"any":[1,{"a":}],"text":5})", "json: Invalid value. (offset 15)"},
                      Refusal{R"({"text":"a")", "json: Missing a comma or '}' after an object member. (offset 11)"},
                      Refusal{"{\"text\":\"a\x01\"}", "json: Invalid escape character in string. (offset 10)"}));

// The enclosing object counts as a level too: 10001 arrays make 10002 levels and are refused,
// while 9998 arrays make 9999 and pass.
TEST(JsonDecodeTest, RefusesNestingDeeperThanTenThousand) {
  std::string deep = "{\"any\":" + std::string(10001, '[') + std::string(10001, ']') + "}";
  auto out = Decode(deep);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message().rfind("json: exceeded max depth of 10000", 0), 0u) << out.error().Message();
  std::string allowed = "{\"any\":" + std::string(9998, '[') + std::string(9998, ']') + "}";
  EXPECT_TRUE(Decode(allowed));
}

// Runs `fn` on a thread with a stack of `bytes`; a call that needs more crashes the test.
void RunOnStackOf(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // Captures nothing, so it converts to the plain function pointer that pthread_create takes.
  auto run = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// Walks the first elements in a loop, so measuring a deep value needs no call stack per level. It
// expects a nest that ends in an empty array: for [[]] the loop counts the outer array, stops at
// the inner one, and the last line adds that one to give 2.
size_t ArrayDepth(const json::Value& value) {
  size_t depth = 0;
  for (const json::Value* v = &value; v->IsArray() && !v->AsArray().empty(); v = &v->AsArray().front()) ++depth;
  return depth + (value.IsArray() ? 1 : 0);
}

TEST(JsonDecodeTest, DeepestUntypedValueFitsASmallStack) {
  // 9,999 arrays inside the object: the deepest nesting allowed. Building the untyped value
  // must not take call stack per level (it took 320 bytes a level, over 800 with ASan).
  const std::string deepest = "{\"any\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  // Stays empty if the thread never ran, which the has_value check catches before the result is
  // read.
  std::optional<Result<Outer>> out;
  // The stack is 1 MiB. At 320 bytes a level, 9,999 levels would need about 3.2 MB and overflow
  // it.
  RunOnStackOf(1 << 20, [&] { out = Decode(deepest); });
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(*out) << (*out).error().Message();
  EXPECT_EQ(ArrayDepth((*out)->Any), 9999u);
}

// Each element keeps its source text, inner spacing included, and only the whitespace around it is
// cut. Commas and brackets inside a string, as in "a, ]b", must not split it.
TEST(JsonDecodeTest, ArrayElementsAreCutExactlyWhateverTheSpacing) {
  struct Case {
    std::string body;
    std::vector<std::string> elements;
  };
  const Case cases[] = {
      {R"({"items":[]})", {}},
      {R"({"items":[ ]})", {}},
      {R"({"items":[1]})", {"1"}},
      {"{\"items\" : [ 1 ,\n\t\"a, ]b\" , null,true,-2.5e3 ]}", {"1", "\"a, ]b\"", "null", "true", "-2.5e3"}},
      {R"({"items":[{"k":[1,{"x":"}"}]},[],[[2]],"\"q\\"]})", {R"({"k":[1,{"x":"}"}]})", "[]", "[[2]]", R"("\"q\\")"}},
      {R"({"items":[ {} ,{ "a" : 1 } ]})", {"{}", R"({ "a" : 1 })"}},
  };
  for (const auto& c : cases) {
    WithList out;
    auto end = DecodeFirstJsonValue(c.body, out);
    ASSERT_TRUE(end) << c.body << ": " << end.error().Message();
    std::vector<std::string> texts;
    for (const auto& item : out.Items.Items) texts.emplace_back(item.text);
    EXPECT_EQ(texts, c.elements) << c.body;
  }
  WithList untouched;
  // One element is put in beforehand so that a null which emptied the list would show.
  untouched.Items.Items.push_back(RawJsonValue{RawJsonValue::Kind::Number, "7"});
  ASSERT_TRUE(DecodeFirstJsonValue(R"({"items":null})", untouched));
  EXPECT_EQ(untouched.Items.Items.size(), 1u);
  WithList wrong;
  auto refused = DecodeFirstJsonValue(R"({"items":{"a":1}})", wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "json: cannot unmarshal object into field WithList.items of type array");
}

// Decoding succeeds in every case; judging what follows the value is left to
// NothingButAClosingByteFollows. The object {"text":"x"} is 12 bytes long, so the returned offset
// points just past its closing brace. The last case passes a length of 13 to keep the zero byte,
// which does not count as whitespace.
TEST(JsonDecodeTest, StopsAfterTheFirstValue) {
  struct Case {
    std::string body;
    bool alone;
  };
  const Case cases[] = {
      {"{\"text\":\"x\"}", true},
      {"{\"text\":\"x\"}  \n\r\t ", true},
      {"{\"text\":\"x\"}}", true},
      {"{\"text\":\"x\"}] trailing", true},
      {"{\"text\":\"x\"} {\"text\":\"y\"}", false},
      {"{\"text\":\"x\"}x", false},
      {std::string("{\"text\":\"x\"}\0", 13), false},
  };
  for (const auto& c : cases) {
    Outer out;
    auto end = DecodeFirstJsonValue(c.body, out);
    ASSERT_TRUE(end) << c.body;
    EXPECT_EQ(out.Text, "x");
    EXPECT_EQ(*end, 12u);
    EXPECT_EQ(NothingButAClosingByteFollows(c.body, *end), c.alone) << c.body;
  }
}

}  // namespace
}  // namespace vantrel::http
