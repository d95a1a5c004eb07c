// ToBytes, the stored text form of a decoded request value.
//
// The first byte picks the source of the value: 0 a raw 64-bit float (NaN and infinities
// included), anything else the JSON text that follows. Properties: a finite number's text
// is positional (no exponent) and converts back to the same float; NaN and infinities are
// refused; a string's text is its bytes; an object's text is its canonical JSON; null gives
// no bytes; a boolean gives "true" or "false"; nothing from JSON is refused. The text form
// written straight from the JSON text (ParseTextForm) is the same, and so is its refusal.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "pkg/utils/json/parser.hpp"
#include "pkg/utils/json/writer.hpp"
#include "pkg/utils/strings/to_bytes.hpp"

using vantrel::json::Value;

namespace {

void checkNumberText(double d) {
  auto text = vantrel::strings::ToBytes(Value(d));
  if (!std::isfinite(d)) {
    FUZZ_CHECK(!text.has_value());
    return;
  }
  FUZZ_CHECK(text.has_value());
  FUZZ_CHECK(text->find_first_of("eE") == std::string::npos);
  double back = 0;
  const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), back);
  FUZZ_CHECK(ec == std::errc() && ptr == text->data() + text->size());
  FUZZ_CHECK(back == d);
}

void checkValueText(const Value& v) {
  auto text = vantrel::strings::ToBytes(v);
  FUZZ_CHECK(text.has_value());
  if (v.IsNull()) FUZZ_CHECK(text->empty());
  if (v.IsBool()) FUZZ_CHECK(*text == (v.AsBool() ? "true" : "false"));
  if (v.IsString()) FUZZ_CHECK(*text == v.AsString());
  if (v.IsObject()) FUZZ_CHECK(*text == *vantrel::json::WriteCanonical(v));
  if (v.IsArray()) FUZZ_CHECK(*text == vantrel::strings::DefaultText(v));
  if (v.IsNumber()) checkNumberText(v.AsNumber());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0) {
    if (size < 1 + sizeof(double)) return 0;
    double d = 0;
    std::memcpy(&d, data + 1, sizeof d);
    checkNumberText(d);
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto parsed = vantrel::json::Parse(text);
  auto direct = vantrel::json::ParseTextForm(text);
  FUZZ_CHECK(parsed.has_value() == direct.has_value());
  if (!parsed) {
    FUZZ_CHECK(direct.error().Message() == parsed.error().Message());
    return 0;
  }
  checkValueText(parsed->value);
  FUZZ_CHECK(*direct == *vantrel::strings::ToBytes(parsed->value));
  return 0;
}
