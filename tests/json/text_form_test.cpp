// ParseTextForm writes the stored text form straight from JSON text; it must give exactly
// the bytes, and the errors, of parsing into a value and taking strings::ToBytes of it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/utils/json/parser.hpp"
#include "pkg/utils/strings/to_bytes.hpp"

namespace vantrel::json {
namespace {

// The text form by way of a value tree, or the error text.
std::string viaValue(std::string_view text, InvalidUtf8 strings) {
  // Parse ignores what follows the first value, so the row with trailing text is a success that
  // both paths must share.
  auto parsed = Parse(text, strings);
  if (!parsed) return "error: " + parsed.error().Message();
  auto bytes = strings::ToBytes(parsed->value);
  // This prefix differs from the one direct() uses, so a text that parses but cannot be converted
  // shows up as a mismatch.
  if (!bytes) return "to-bytes error: " + bytes.error().Message();
  return *bytes;
}

// Uses the same "error: " prefix as the parse step of viaValue, which lets one comparison cover
// both results and error messages.
std::string direct(std::string_view text, InvalidUtf8 strings) {
  auto bytes = ParseTextForm(text, strings);
  if (!bytes) return "error: " + bytes.error().Message();
  return *bytes;
}

void expectSameForBothModes(const std::string& text) {
  // The modes can differ on bytes that are not valid UTF-8, such as \xFF, so each text runs
  // through both.
  for (InvalidUtf8 mode : {InvalidUtf8::Keep, InvalidUtf8::Replace}) {
    EXPECT_EQ(direct(text, mode), viaValue(text, mode)) << "input: " << text;
  }
}

// Many rows hold unsorted or repeated keys, because writing straight from the text meets keys in
// input order while the tree yields them sorted with the last duplicate kept:
// {"k":1,"k":{"a":1},"k":[2]} must come out as {"k":[2]}. Arrays inside objects and objects inside
// arrays are mixed because the outermost kind decides how everything within it is written.
TEST(TextFormTest, WritesWhatTheValueTreeWouldGiveForEveryKindAndPlace) {
  const std::string cases[] = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "1e21",
      "-0.5e-7",
      "123456789012345678",
      R"("text")",
      R"("")",
      R"("a\u0000b\n\u2028")",
      "\"\xFF\xC3\xA9\"",
      "{}",
      "[]",
      "[[]]",
      "[{}]",
      R"({"a":{}})",
      R"({"a":[]})",
      R"([1, "a b", null, true, false, 1000000, 1e-5, 0.0001, -0, 1e21, 12.5e300])",
      R"({"b": 1, "a": "x<y&z>", "c": [1e21, null, "s", {"z": 1, "y": [true]}], "a": "again"})",
      R"([{"k": 2, "j": [1, {"x": null}]}, [], [[["deep"]]], {}, {"k": 1, "k": 2}])",
      R"({"k":1,"k":{"a":1},"k":[2]})",
      R"({"\u00e9":1,"e":2,"E":3,"":4,"\u2028":5})",
      "{\"k\xFF\":\"v\xFF\",\"ok\":\"\xE2\x82\xAC\"}",
      "[\"k\xFF\", {\"\xFE\":\"\xFD\"}]",
      R"({"a": [1, [2, [3, {"b": [4, {"c": 5}]}]]]})",
      R"([{"b":1,"a":2},{"a":[{"d":1,"c":0}]}])",
      R"({"nested": {"z": {"y": {"x": 1}}, "a": 0}})",
      " \t\n [ 1 , 2 ] \n",
      R"({"a":"x"} trailing)",
  };
  for (const std::string& text : cases) expectSameForBothModes(text);
}

// Several rows break after part of the value has been read, so output already produced must give
// way to the error. The two depth rows sit on either side of the limit: kMaxDepth + 1 opening
// brackets fail, while kMaxDepth balanced pairs are accepted, and both paths must agree on each.
TEST(TextFormTest, FailsWhereAndAsTheValueParserFails) {
  const std::string cases[] = {
      "",
      "   ",
      "[1,",
      R"({"a":})",
      R"({"a" 1})",
      "[1 2]",
      "[1e400]",
      R"({"n":-1e309})",
      "[01]",
      "NaN",
      "\"a\x01\"",
      R"("\ud800")",
      R"(["\q"])",
      "[\"open",
      std::string(kMaxDepth + 1, '['),
      std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'),
      "{\"a\":[1," + std::string(400, '9') + "e999]}",
  };
  for (const std::string& text : cases) expectSameForBothModes(text);
}

// Random JSON with repeated keys, every scalar kind, odd spacing and some broken texts.
class RandomJson {
 public:
  // The seed fixes the sequence of texts for a given standard library, so a failing text turns up
  // again on the next run.
  explicit RandomJson(unsigned seed) : rng_(seed) {}

  std::string Next() {
    std::string out;
    value(out, 0);
    // About one text in ten loses at least its last byte. The result may still be valid, as when
    // "42" becomes "4", so the test compares the two paths without expecting an error. The check
    // for empty text keeps pick from being called with 0.
    if (pick(10) == 0 && !out.empty()) out.resize(pick(static_cast<int>(out.size())));  // cut short
    return out;
  }

 private:
  // Yields 0 to n - 1. The argument must be at least 1, because the distribution requires its
  // lower bound not to exceed its upper one.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  void space(std::string& out) {
    static const char* kSpaces[] = {"", "", "", " ", "\n\t", "\r\n "};
    out += kSpaces[pick(6)];
  }
  void string(std::string& out) {
    // Pieces with a doubled backslash reach the parser as JSON escapes, the others as raw bytes,
    // including the invalid \xFF. The count passed to pick below must match the 16 entries here.
    static const char* kPieces[] = {
        "a",    "k",        "B", "<",   "&", "\\n", "\\\"", "\\u00e9", "\\ud83d\\ude00", "\\u0000", "\xE2\x80\xA8",
        "\xFF", "\xC3\xA9", " ", "\\/", "z"};
    out.push_back('"');
    // Zero to three pieces keep strings short, so objects, whose keys come from here too, often
    // repeat a key; one string in four is empty.
    for (int n = pick(4); n > 0; --n) out += kPieces[pick(16)];
    out.push_back('"');
  }
  void value(std::string& out, int depth) {
    space(out);
    // Kinds 5 and 6 are the containers. Past depth 4 just the scalar kinds 0 to 4 can be drawn,
    // which ends the recursion with at most five containers inside one another.
    const int kind = depth > 4 ? pick(5) : pick(7);
    static const char* kNumbers[] = {"0",
                                     "-0",
                                     "1",
                                     "42",
                                     "-7.25",
                                     "1e21",
                                     "1e-7",
                                     "0.0001",
                                     "1000000",
                                     "1.5e300",
                                     "123456789012345678",
                                     "5e-324",
                                     "1e-400",
                                     "2E+3",
                                     "999999",
                                     "100000",
                                     "-123456",
                                     "1234567",
                                     "-1000000",
                                     "123456789012345",
                                     "1234567890123456",
                                     "999999999999999",
                                     "0.0",
                                     "10",
                                     "-10.0"};
    switch (kind) {
      case 0:
        out += "null";
        break;
      case 1:
        out += pick(2) ? "true" : "false";
        break;
      // Two cases share the numbers, making them twice as likely as any other kind.
      case 2:
      case 3:
        out += kNumbers[pick(static_cast<int>(std::size(kNumbers)))];
        break;
      case 4:
        string(out);
        break;
      case 5: {
        out.push_back('[');
        // The element count is drawn once, before the loop, and may be 0, which leaves an empty
        // array.
        for (int n = pick(4), i = 0; i < n; ++i) {
          if (i > 0) out.push_back(',');
          value(out, depth + 1);
        }
        space(out);
        out.push_back(']');
        break;
      }
      default: {
        out.push_back('{');
        for (int n = pick(4), i = 0; i < n; ++i) {
          if (i > 0) out.push_back(',');
          space(out);
          string(out);
          space(out);
          out.push_back(':');
          value(out, depth + 1);
        }
        space(out);
        out.push_back('}');
      }
    }
    space(out);
  }

  // Each draw advances this state, so successive calls of Next give new texts, and adding or
  // reordering a draw changes all texts after it.
  std::mt19937 rng_;
};

TEST(TextFormTest, AgreesWithTheValueTreeOnRandomTexts) {
  RandomJson gen(20261230);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = gen.Next();
    for (InvalidUtf8 mode : {InvalidUtf8::Keep, InvalidUtf8::Replace}) {
      // ASSERT ends the test at the first mismatch, where EXPECT could report thousands of related
      // ones.
      ASSERT_EQ(direct(text, mode), viaValue(text, mode)) << "input: " << text;
    }
  }
}

}  // namespace
}  // namespace vantrel::json
