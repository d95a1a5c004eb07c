#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/errors/error.hpp"
#include "pkg/utils/json/value.hpp"

// Decoding of request bodies into request records.
//
// A record is made decodable by specialising JsonRecord:
//
//   template <> struct vantrel::http::JsonRecord<TransactionTypeCreateV1> {
//     static constexpr std::string_view kName = "TransactionTypeCreateV1";
//     static constexpr auto Fields() {
//       return std::make_tuple(Field("version", &TransactionTypeCreateV1::Version),
//                              Field("txn_type", &TransactionTypeCreateV1::TxnType));
//     }
//   };
//
// The rules: an object key selects the field whose JSON key equals it, else the field whose
// key equals it without regard to letter case; a key that selects no field is an error
// (also inside nested records); of repeated keys the last wins; null leaves a text, number,
// boolean or record field unchanged and sets an untyped field (json::Value) to null; a value
// of the wrong JSON kind for a typed field is an error; every number decoded into an untyped
// field becomes a 64-bit float and one that does not fit is an error.
namespace vantrel::http {

struct JsonMember;

// One JSON value as it was written: object members in document order (repeats kept),
// numbers as their literal text.
struct JsonNode {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's contents, or a number's literal
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;
};

// A member of an object: its key and value. Not a std::pair: a pair needs a complete
// JsonNode where JsonNode declares its members, which clang refuses.
struct JsonMember {
  std::string first;
  JsonNode second;
};

struct FirstJsonValue {
  JsonNode value;
  std::size_t end = 0;  // offset of the first byte after the value
};

// Parses the first JSON value of `bytes` and stops right after it; what follows is not
// examined. Fails with a text naming the problem and its byte offset on a syntax error,
// an empty input (only whitespace) or nesting deeper than 10000 levels.
[[nodiscard]] Result<FirstJsonValue> ParseFirstJsonValue(std::string_view bytes);

// True when, after `end`, only spaces, tabs, carriage returns and line feeds are left, or
// the first other byte is "]" or "}".
[[nodiscard]] bool NothingButAClosingByteFollows(std::string_view bytes, std::size_t end);

// True when `key` equals the ASCII `name` without regard to letter case (including the
// two non-ASCII letters that fold onto ASCII ones, U+017F onto "s" and U+212A onto "k").
[[nodiscard]] bool EqualFoldKey(std::string_view key, std::string_view name);

// The value of a number literal as a 64-bit float; an error when it is too large.
[[nodiscard]] Result<double> NumberLiteralToDouble(const std::string& literal);
// The value of a number literal as a signed 64-bit integer; an error when it has a fraction,
// an exponent or does not fit.
[[nodiscard]] Result<int64_t> NumberLiteralToInt64(const std::string& literal);

// Sets `out` to the untyped value of a node: numbers as 64-bit floats, objects as maps
// (last repeat wins). Fails on a number that does not fit a 64-bit float.
[[nodiscard]] Status ToUntypedValue(const JsonNode& node, json::Value& out);

template <class T>
struct JsonRecord;

template <class T>
concept DecodableRecord = requires {
  { JsonRecord<T>::kName } -> std::convertible_to<std::string_view>;
  JsonRecord<T>::Fields();
};

template <class T, class M>
struct JsonField {
  std::string_view key;
  M T::*member;
};

template <class T, class M>
constexpr JsonField<T, M> Field(std::string_view key, M T::*member) {
  return {key, member};
}

namespace detail {

[[nodiscard]] std::string_view KindName(JsonNode::Kind kind);
[[nodiscard]] Error TypeMismatch(const JsonNode& node, std::string_view where, std::string_view targetType);
[[nodiscard]] Error UnknownField(std::string_view key);

[[nodiscard]] Status Assign(const JsonNode& node, std::string& target, std::string_view where);
[[nodiscard]] Status Assign(const JsonNode& node, bool& target, std::string_view where);
[[nodiscard]] Status Assign(const JsonNode& node, int64_t& target, std::string_view where);
[[nodiscard]] Status Assign(const JsonNode& node, double& target, std::string_view where);
[[nodiscard]] Status Assign(const JsonNode& node, json::Value& target, std::string_view where);

template <DecodableRecord R>
[[nodiscard]] Status Assign(const JsonNode& node, R& target, std::string_view where);

template <class Tuple, std::size_t... I>
constexpr auto FieldKeys(const Tuple& fields, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(fields).key...};
}

// Index of the field that `key` selects, or the number of fields when none does.
template <std::size_t N>
std::size_t SelectField(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return i;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (EqualFoldKey(key, keys[i])) return i;
  }
  return N;
}

template <class R, class Tuple, std::size_t... I>
Status AssignField(const Tuple& fields, std::size_t index, const JsonNode& node, R& target,
                   std::index_sequence<I...>) {
  Status status;
  // Exactly one alternative matches `index`.
  (void)((index == I ? (status = Assign(node, target.*(std::get<I>(fields).member),
                                        std::string(JsonRecord<R>::kName) + "." +
                                            std::string(std::get<I>(fields).key)),
                        true)
                     : false) ||
         ...);
  return status;
}

template <DecodableRecord R>
Status Assign(const JsonNode& node, R& target, std::string_view where) {
  if (node.kind == JsonNode::Kind::Null) return {};
  if (node.kind != JsonNode::Kind::Object) {
    return Fail(TypeMismatch(node, where.empty() ? JsonRecord<R>::kName : where, JsonRecord<R>::kName));
  }
  constexpr auto fields = JsonRecord<R>::Fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  constexpr auto indices = std::make_index_sequence<count>{};
  constexpr auto keys = FieldKeys(fields, indices);
  for (const auto& [key, value] : node.members) {
    const std::size_t index = SelectField(keys, key);
    if (index == count) return Fail(UnknownField(key));
    if (auto status = AssignField(fields, index, value, target, indices); !status) return status;
  }
  return {};
}

}  // namespace detail

// Decodes the first JSON value of `bytes` into `target` under the rules above. On failure
// returns the decoder's error text; `target` may then hold part of the input.
template <DecodableRecord R>
[[nodiscard]] Result<std::size_t> DecodeFirstJsonValue(std::string_view bytes, R& target) {
  auto parsed = ParseFirstJsonValue(bytes);
  if (!parsed) return Fail(parsed.error());
  if (auto status = detail::Assign(parsed->value, target, ""); !status) return Fail(status.error());
  return parsed->end;
}

}  // namespace vantrel::http
