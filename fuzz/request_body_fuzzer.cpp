// The request-body decoder: first-value parsing, typed and untyped fields, nested records,
// unknown-field refusal and the number conversions.
//
// Properties: decoding fails exactly when first-value parsing fails (with its message) or a
// field refuses its value; the value's text lies inside the input and ends where json::Parse
// says it does; an integer literal converts to exactly its value; an untyped value is
// writable (finite) and, for valid UTF-8, equal to what json::Parse makes of the text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz/check.hpp"
#include "fuzz/utf8.hpp"
#include "pkg/utils/http/json_decode.hpp"
#include "pkg/utils/json/parser.hpp"
#include "pkg/utils/json/writer.hpp"

namespace {

struct InnerV1 {
  std::string Name;
  int64_t Count = 0;
};

// One field of every kind the decoder supports.
struct OuterV1 {
  std::string Text;
  bool Flag = false;
  int64_t Int = 0;
  double Num = 0;
  vantrel::json::Value Any;
  InnerV1 Nested;
};

}  // namespace

template <>
struct vantrel::http::JsonRecord<InnerV1> {
  static constexpr std::string_view kName = "InnerV1";
  static constexpr auto Fields() {
    return std::make_tuple(Field("name", &InnerV1::Name), Field("count", &InnerV1::Count));
  }
};

template <>
struct vantrel::http::JsonRecord<OuterV1> {
  static constexpr std::string_view kName = "OuterV1";
  static constexpr auto Fields() {
    return std::make_tuple(Field("text", &OuterV1::Text), Field("flag", &OuterV1::Flag), Field("int", &OuterV1::Int),
                           Field("num", &OuterV1::Num), Field("any", &OuterV1::Any), Field("nested", &OuterV1::Nested));
  }
};

namespace {

// Checks the number conversions on a number literal.
void checkNumber(std::string_view literal) {
  if (auto i = vantrel::http::NumberLiteralToInt64(literal)) {
    FUZZ_CHECK(std::to_string(*i) == literal || literal == "-0");
  }
  if (auto d = vantrel::http::NumberLiteralToDouble(literal)) FUZZ_CHECK(std::isfinite(*d));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Kind = vantrel::http::RawJsonValue::Kind;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = vantrel::http::ParseFirstJsonValue(input);
  OuterV1 record;
  auto decoded = vantrel::http::DecodeFirstJsonValue(input, record);
  if (!first) {
    FUZZ_CHECK(!decoded.has_value());
    FUZZ_CHECK(decoded.error().Message() == first.error().Message());
    return 0;
  }
  FUZZ_CHECK(first->end <= size);
  const std::string_view text = first->value.text;
  FUZZ_CHECK(text.data() >= input.data() && text.data() + text.size() <= input.data() + first->end);
  if (decoded) FUZZ_CHECK(*decoded == first->end);
  (void)vantrel::http::NothingButAClosingByteFollows(input, first->end);
  if (first->value.kind == Kind::Number) checkNumber(text);
  for (const auto& member : first->members) {
    (void)vantrel::http::EqualFoldKey(member.key, "nested");
    if (member.value.kind == Kind::Number) checkNumber(member.value.text);
  }

  // The untyped value is the one the JSON parser makes of the same text. The parser keeps
  // invalid UTF-8 (also from lone surrogate escapes) as it is, the decoder replaces it, so
  // only values whose texts are all valid are compared.
  auto parsed = vantrel::json::Parse(input);
  if (parsed) FUZZ_CHECK(parsed->end == first->end);
  vantrel::json::Value untyped;
  if (vantrel::http::ToUntypedValue(first->value, untyped)) {
    FUZZ_CHECK(vantrel::json::WriteCanonical(untyped).has_value());
    if (parsed && AllTextIsValidUtf8(parsed->value)) FUZZ_CHECK(untyped == parsed->value);
  }
  return 0;
}
