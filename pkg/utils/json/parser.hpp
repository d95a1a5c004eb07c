#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/errors/error.hpp"
#include "pkg/utils/json/value.hpp"

// The JSON decoder. Outcomes that show in re-encoded text:
// - every number becomes a double converted from its text with correct rounding
//   (10 and 10.0 are the same value; integers above 2^53 lose precision; a value too small
//   for a double becomes zero of its sign); a number whose magnitude is too large for a
//   double is a decoding failure;
// - of repeated object keys the last occurrence wins;
// - string escapes are resolved (surrogate pairs become one UTF-8 character); unescaped
//   string bytes are kept as they are, so invalid UTF-8 survives into the value (the
//   writer then shows each bad byte as \ufffd), unless the caller asks for each byte that
//   does not begin a valid UTF-8 sequence to become U+FFFD in strings and keys;
// - objects and arrays may nest at most kMaxDepth deep.
// Pure functions, safe to call from any thread.
namespace vantrel::json {

inline constexpr size_t kMaxDepth = 10000;

struct Parsed {
  Value value;
  // Offset of the first byte after the value; whatever follows is not examined.
  size_t end = 0;
};

enum class InvalidUtf8 {
  Keep,     // strings and keys hold their bytes as written
  Replace,  // each byte that does not begin a valid UTF-8 sequence becomes U+FFFD
};

// Reads the first JSON value of `text`, after any leading space, tab, CR or LF.
// Returns the value and where it ended, or an error naming what is wrong and the byte
// offset where it was found ("invalid JSON at offset 7: ...", "... The document is empty.").
[[nodiscard]] Result<Parsed> Parse(std::string_view text, InvalidUtf8 strings = InvalidUtf8::Keep);

// The stored text form of the first JSON value of `text`: exactly the bytes
// strings::ToBytes gives for the value Parse(text, strings) returns, and failing exactly
// as that Parse does. Written straight from the text, so that a large array or object
// costs about its text, not a tree of values:
// - null: no bytes; true/false; a number in the positional form; a string as it is;
// - an object: its canonical JSON text (members sorted by key, the last of repeated keys);
// - an array: the default text form ("[1 a <nil> map[k:v] [2]]").
[[nodiscard]] Result<std::string> ParseTextForm(std::string_view text, InvalidUtf8 strings = InvalidUtf8::Keep);

// The double of a JSON number text (its grammar already checked), correctly rounded; a
// value too small for a double is zero of its sign, one too large is an error
// ("number 1e400 is out of the range of a double").
[[nodiscard]] Result<double> NumberFromText(std::string_view text);

// The whole of `text` must be one JSON value, optionally surrounded by space, tab, CR
// and LF; anything else after the value is an error ("invalid JSON at offset N: unexpected
// text after the value").
[[nodiscard]] Result<Value> ParseWhole(std::string_view text);

// True for the four bytes JSON allows between tokens: space, tab, CR and LF.
[[nodiscard]] constexpr bool IsJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace vantrel::json
