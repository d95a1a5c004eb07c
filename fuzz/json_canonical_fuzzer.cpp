// The JSON parser and the canonical writer.
//
// Properties: whatever parses is writable (the parser never yields NaN or infinity); the
// written text parses back, as a whole, to the same value when all its text is valid UTF-8
// (bad bytes become U+FFFD, so otherwise only from the second round on); writing is then
// idempotent; Parse and ParseWhole agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "fuzz/utf8.hpp"
#include "pkg/utils/json/parser.hpp"
#include "pkg/utils/json/writer.hpp"

using vantrel::json::IsJsonWhitespace;
using vantrel::json::Parse;
using vantrel::json::ParseWhole;
using vantrel::json::Value;
using vantrel::json::WriteCanonical;

namespace {

bool onlyWhitespaceFrom(std::string_view text, std::size_t i) {
  for (; i < text.size(); ++i) {
    if (!IsJsonWhitespace(text[i])) return false;
  }
  return true;
}

// Writes `v`, parses the text back and returns the text; checks each step succeeds.
std::string writeAndReparse(const Value& v, Value& reparsed) {
  auto text = WriteCanonical(v);
  FUZZ_CHECK(text.has_value());
  auto back = ParseWhole(*text);
  FUZZ_CHECK(back.has_value());
  reparsed = std::move(*back);
  return std::move(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = Parse(input);
  auto whole = ParseWhole(input);
  FUZZ_CHECK(whole.has_value() == (parsed.has_value() && onlyWhitespaceFrom(input, parsed->end)));
  if (!parsed) return 0;
  FUZZ_CHECK(parsed->end <= size);
  if (whole) FUZZ_CHECK(*whole == parsed->value);

  Value second;
  const std::string first = writeAndReparse(parsed->value, second);
  if (AllTextIsValidUtf8(parsed->value)) {
    FUZZ_CHECK(second == parsed->value);
  }
  Value third;
  const std::string secondText = writeAndReparse(second, third);
  FUZZ_CHECK(third == second);
  if (AllTextIsValidUtf8(parsed->value)) FUZZ_CHECK(secondText == first);
  Value fourth;
  FUZZ_CHECK(writeAndReparse(third, fourth) == secondText);
  return 0;
}
