/*
 * Builds JSON text by appending to a single string. Each value method of Writer first lets
 * beforeValue place a comma, using the count kept for the innermost open container, and then
 * appends its own text. Write walks a Value recursively through those same methods, so streamed
 * and canonical output share their separators, escapes and number forms. A number that cannot be
 * written stops the walk at once, and WriteCanonical then returns the error in place of the
 * partial text.
 */
#include "pkg/utils/json/writer.hpp"

#include <array>
#include <cmath>

#include "pkg/utils/json/number_format.hpp"
#include "pkg/utils/json/utf8.hpp"

namespace vantrel::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes exactly four hex digits, highest first, so it takes one 16-bit unit: 0x3C gives the
// digits 0, 0, 3, c.
void appendUnicodeEscape(std::string& out, unsigned codeUnit) {
  out += "\\u";
  out.push_back(kHexDigits[(codeUnit >> 12) & 0xF]);
  out.push_back(kHexDigits[(codeUnit >> 8) & 0xF]);
  out.push_back(kHexDigits[(codeUnit >> 4) & 0xF]);
  out.push_back(kHexDigits[codeUnit & 0xF]);
}

// The escape of an ASCII byte, or nullptr when it is written as it is.
const char* shortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return nullptr;
  }
}

// Asked only after shortEscape has returned nullptr, so the controls with a short form never get
// here although they are below 0x20.
bool needsUnicodeEscape(unsigned char c) { return c < 0x20 || c == '<' || c == '>' || c == '&'; }

Error unsupportedNumber(double d) {
  return Error("json: unsupported value: " + FormatDefaultNumber(d) + " (JSON has no text for NaN or infinities)");
}

// Printable ASCII that is written as it is, as a table: this test runs once per byte.
constexpr std::array<bool, 256> plainTable() {
  std::array<bool, 256> table{};
  // Bytes from 0x80 up stay false, which sends them to the UTF-8 check in AppendString.
  for (unsigned c = 0x20; c < 0x80; ++c) table[c] = true;
  // Must list each printable byte that shortEscape or needsUnicodeEscape handles: a byte left true
  // is copied raw and never reaches them.
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) table[c] = false;
  return table;
}
constexpr std::array<bool, 256> kPlain = plainTable();

bool isPlain(unsigned char c) { return kPlain[c]; }

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    // Copy a run of plain bytes at once; most texts are nothing else.
    size_t run = i;
    while (run < text.size() && isPlain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(i, run - i));
    i = run;
    // The run may have reached the end, where there is no byte left to read.
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (const char* esc = shortEscape(c)) {
        out += esc;
      } else if (needsUnicodeEscape(c)) {
        appendUnicodeEscape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const size_t len = ValidUtf8Length(text, i);
    if (len == 0) {
      appendUnicodeEscape(out, 0xFFFD);
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // Masking with 0xFE clears the lowest bit, so A8 and A9 both match above; the full byte then
      // tells them apart.
      appendUnicodeEscape(out, static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

Result<std::string> WriteCanonical(const Value& value) {
  Writer w;
  if (auto st = w.Write(value); !st) return Fail(st.error());
  return w.Take();
}

void Writer::beforeValue() {
  if (levels_.empty() || levels_.back().isObject) return;  // a member value follows its key
  // In [1,2] the first element finds count 0 and adds no comma; the second finds 1 and adds one.
  if (levels_.back().count++ > 0) out_.push_back(',');
}

void Writer::open(char bracket, bool isObject) {
  // Has to come before the push, because the comma belongs to the enclosing level.
  beforeValue();
  out_.push_back(bracket);
  levels_.push_back(Level{isObject, 0});
}

// Needs an open level, since pop_back on an empty vector is undefined; the bracket is not compared
// with the level's kind.
void Writer::close(char bracket) {
  levels_.pop_back();
  out_.push_back(bracket);
}

void Writer::BeginObject() { open('{', true); }
void Writer::EndObject() { close('}'); }
void Writer::BeginArray() { open('[', false); }
void Writer::EndArray() { close(']'); }

void Writer::Key(std::string_view key) {
  // Object members are counted here, as beforeValue returns early inside objects.
  if (!levels_.empty() && levels_.back().count++ > 0) out_.push_back(',');
  AppendString(out_, key);
  out_.push_back(':');
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

Status Writer::Number(double d) {
  // Checked before beforeValue, so a refused number leaves neither a comma nor a raised count.
  if (!std::isfinite(d)) return Fail(unsupportedNumber(d));
  beforeValue();
  out_ += FormatJsonNumber(d);
  return {};
}

void Writer::Integer(int64_t i) {
  beforeValue();
  out_ += std::to_string(i);
}

void Writer::Unsigned(uint64_t u) {
  beforeValue();
  out_ += std::to_string(u);
}

Status Writer::Write(const Value& value) {
  const Value::Storage& raw = value.Raw();
  if (value.IsNull()) {
    Null();
  } else if (value.IsBool()) {
    Bool(value.AsBool());
  } else if (value.IsNumber()) {
    return Number(value.AsNumber());
  } else if (value.IsString()) {
    String(value.AsString());
  } else if (const auto* arr = std::get_if<Array>(&raw)) {
    BeginArray();
    for (const Value& element : *arr) {
      // Returns with the array's level still open.
      if (auto st = Write(element); !st) return st;
    }
    EndArray();
  } else {
    // std::map orders std::string keys as unsigned bytes: the canonical order.
    BeginObject();
    for (const auto& [key, member] : value.AsObject()) {
      Key(key);
      if (auto st = Write(member); !st) return st;
    }
    EndObject();
  }
  return {};
}

}  // namespace vantrel::json
