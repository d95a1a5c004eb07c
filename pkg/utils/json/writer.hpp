#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/utils/json/value.hpp"

// The JSON writer whose bytes end up in signed and stored content: compact (no whitespace
// outside strings, no trailing newline), strings escaped so that the text is safe inside
// HTML, numbers in the JSON form of number_format.hpp.
//
// String escaping: `"` and `\` get a backslash; \b \t \n \f \r for those controls; other
// bytes 0x00-0x1F as \u00xx (lower-case hex); < > & as \u003c \u003e \u0026; U+2028 and
// U+2029 as \u2028 and \u2029; each byte that does not begin a valid UTF-8 sequence as
// \ufffd. Everything else (0x7F and all valid non-ASCII characters) is written as it is.
namespace vantrel::json {

// Appends `text` as a quoted, escaped JSON string. Cannot fail; any bytes are accepted.
void AppendString(std::string& out, std::string_view text);

// Writes `value` canonically: the members of every object, at every depth, ascending by
// their keys compared as byte strings. Returns the text, or an error when the value holds
// a number that is NaN or infinite ("json: unsupported value: NaN"), in which case nothing
// is returned. Safe to call concurrently on values nobody modifies.
[[nodiscard]] Result<std::string> WriteCanonical(const Value& value);

// A streaming writer for objects whose members must appear in a fixed order (records in
// their declaration order). The caller opens and closes containers in matching pairs and
// gives a Key before each member value; commas and colons are placed by the writer.
// One writer per thread; the text is complete once every container is closed.
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void Null();
  void Bool(bool b);
  void String(std::string_view s);
  // Fails, writing nothing, when `d` is NaN or infinite.
  [[nodiscard]] Status Number(double d);
  // Writes the decimal digits of an integer (no JSON-form rounding through a double).
  void Integer(int64_t i);
  void Unsigned(uint64_t u);
  // Writes `value` canonically (objects sorted by key); fails like WriteCanonical, and
  // then the text may hold the part written before the failing number.
  [[nodiscard]] Status Write(const Value& value);

  [[nodiscard]] const std::string& Text() const { return out_; }
  [[nodiscard]] std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void open(char bracket, bool isObject);
  void close(char bracket);

  struct Level {
    bool isObject = false;
    size_t count = 0;
  };
  std::string out_;
  std::vector<Level> levels_;
};

}  // namespace vantrel::json
