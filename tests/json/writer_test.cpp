/*
 * Checks the JSON writer from single strings up to whole documents. AppendString does the quoting
 * and escaping, WriteCanonical writes a value with its keys sorted, and Writer builds a document
 * call by call in the order the caller chooses. Numbers without a JSON text make the writer return
 * an error instead of output.
 */
#include "pkg/utils/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace vantrel::json {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(WriterTest, StringEscapes) {
  struct Case {
    // Some literals are split in two because a hex escape takes in every hex digit that follows:
    // "\x82A" in one piece would read the A as part of the escape.
    std::string raw;
    std::string written;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x0e\x1b\x1f", R"("\u0001\u000b\u000e\u001b\u001f")"},
      {"<script> & x", R"("\u003cscript\u003e \u0026 x")"},
      {"/ ' ~ \x7f", "\"/ ' ~ \x7f\""},
      // Valid non-ASCII characters are written as their raw bytes.
      {"\xC3\xA9", "\"\xC3\xA9\""},                  // é
      {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},          // €
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // U+1F600
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD itself, valid
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours of U+2028/9
      // One \ufffd per byte that does not begin a valid sequence.
      {"\xFF", R"("\ufffd")"},
      {"a\x80"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},  // truncated at the end
      {"\xE2\x82"
       "A",
       R"("\ufffd\ufffdA")"},                                 // truncated 3-byte sequence
      {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-16 surrogate D800
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xF5\x80", R"("\ufffd\ufffd")"},
      {"\xC3\xA9\xA9", "\"\xC3\xA9\\ufffd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.raw), c.written);
  }
}

std::string unhex(const std::string& hex) {
  // Words are read with >>, which cannot yield an empty one, so "-" stands for an empty byte
  // string.
  if (hex == "-") return "";
  std::string out;
  // Takes two digits per byte, so "c3a9" gives the bytes C3 and A9.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Random byte strings, valid UTF-8 or not, against tests/fixtures/gen_json_vectors.py, which
// lets Python's strict UTF-8 decoder decide what begins a valid sequence.
TEST(WriterTest, StringEscapesOfArbitraryBytesMatchTheFixture) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/json_vectors.txt");
  size_t checked = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, raw, written;
    words >> kind >> raw >> written;
    // Lines of other kinds, and blank ones, are skipped and not counted.
    if (kind != "escape") continue;
    EXPECT_EQ(escaped(unhex(raw)), unhex(written)) << "raw bytes " << raw;
    ++checked;
  }
  // Without this count the test would pass with nothing checked if the file could not be opened,
  // because the loop would not run at all.
  EXPECT_EQ(checked, 300u);
}

TEST(WriterTest, CanonicalOrderSortsKeysBytewiseAtEveryDepth) {
  // Order follows the raw keys and not their escaped text: "<&>" begins with byte 0x3C and so
  // precedes "B" at 0x42, though its written form starts with a backslash, 0x5C. Bytes compare as
  // unsigned, which puts 0xC3 last.
  Value v = Object{
      {"b", 1},       {"a", Object{{"d", 2}, {"c", Array{3, "x"}}}},
      {"B", true},    {"\xC3\xA9", nullptr},  // é sorts after every ASCII key
      {"_", Array{}}, {"<&>", Object{}},
  };
  EXPECT_EQ(*WriteCanonical(v), R"({"\u003c\u0026\u003e":{},"B":true,"_":[],"a":{"c":[3,"x"],"d":2},"b":1,)"
                                "\"\xC3\xA9\":null}");
}

TEST(WriterTest, NonFiniteNumbersAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  // The NaN sits two levels down, so the error has to travel out through the array and the object.
  Result<std::string> nan = WriteCanonical(Value(Object{{"a", Array{1, std::nan("")}}}));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN (JSON has no text for NaN or infinities)");
  Result<std::string> negInf = WriteCanonical(Value(-inf));
  ASSERT_FALSE(negInf);
  EXPECT_EQ(negInf.error().Message(), "json: unsupported value: -Inf (JSON has no text for NaN or infinities)");
}

TEST(WriterTest, StreamingWriterKeepsTheCallersOrderAndPlacesSeparators) {
  Writer w;
  w.BeginObject();
  w.Key("z");
  w.Integer(-3);
  w.Key("a");
  w.BeginArray();
  // The largest 64-bit unsigned value, which neither a signed integer of that size nor a double
  // can hold exactly.
  w.Unsigned(18446744073709551615u);
  w.Null();
  // Empty containers in a row show that a comma follows a closed sibling but none appears inside
  // the empty pair.
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  ASSERT_TRUE(w.Number(0.5));
  w.EndArray();
  w.Key("m");
  // A whole value written in one call has its keys sorted, so x comes before y, while the keys
  // given through Key stay in call order: z, a, m.
  ASSERT_TRUE(w.Write(Value(Object{{"y", 1}, {"x", false}})));
  w.EndObject();
  EXPECT_EQ(w.Text(), R"({"z":-3,"a":[18446744073709551615,null,{},[],0.5],"m":{"x":false,"y":1}})");
}

}  // namespace
}  // namespace vantrel::json
