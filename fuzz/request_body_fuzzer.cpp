// The request-body decoder: first-value parsing, typed and untyped fields, nested records,
// unknown-field refusal and the number conversions.
//
// Properties: decoding fails exactly when first-value parsing fails (with its message) or a
// field refuses its value; the value ends inside the input and where json::Parse says it
// does; an integer field holds exactly the literal's value; an untyped value is finite and
// so always writable.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz/check.hpp"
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
                           Field("num", &OuterV1::Num), Field("any", &OuterV1::Any),
                           Field("nested", &OuterV1::Nested));
  }
};

namespace {

using vantrel::http::JsonNode;

// Checks the number conversions on every number literal of the tree.
void checkNumbers(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Number) {
    if (auto i = vantrel::http::NumberLiteralToInt64(node.text)) {
      FUZZ_CHECK(std::to_string(*i) == node.text || node.text == "-0");
    }
    if (auto d = vantrel::http::NumberLiteralToDouble(node.text)) FUZZ_CHECK(std::isfinite(*d));
  }
  for (const auto& item : node.items) checkNumbers(item);
  for (const auto& [key, member] : node.members) {
    (void)vantrel::http::EqualFoldKey(key, "nested");
    checkNumbers(member);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
  if (decoded) FUZZ_CHECK(*decoded == first->end);
  (void)vantrel::http::NothingButAClosingByteFollows(input, first->end);

  if (auto parsed = vantrel::json::Parse(input)) FUZZ_CHECK(parsed->end == first->end);
  checkNumbers(first->value);

  vantrel::json::Value untyped;
  if (vantrel::http::ToUntypedValue(first->value, untyped)) {
    FUZZ_CHECK(vantrel::json::WriteCanonical(untyped).has_value());
  }
  return 0;
}
