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
// field becomes a 64-bit float and one that does not fit is an error; in decoded texts and
// keys every byte that does not begin a valid UTF-8 sequence becomes U+FFFD.
//
// Only the record levels are looked at member by member; a value bound for an untyped field
// is built straight from its text, so decoding a large payload costs one json::Value tree.
// A StoredText field decodes as an untyped field would, but keeps only the value's stored
// text form, written straight from the input without the tree. A JsonElements field takes
// an array and keeps only where each element stands in the input.
namespace vantrel::http {

// An untyped field kept only as its stored text form: the bytes strings::ToBytes gives for
// the json::Value an untyped field would hold (no bytes for null, as when absent).
struct StoredText {
  std::string Bytes;
};

// StoredText fields of a record whose values are strings that stand in the input as they
// are (no escapes, valid UTF-8): instead of copying them, the decoder notes where they lie,
// and once the input is needed no more, Resolve takes the last noted one out of the input
// itself and copies the others. A payload may be as large as the request.
class DeferredTexts {
 public:
  explicit DeferredTexts(std::string_view input) : base_(input.data()) {}

  // Notes that `target` holds `bytes`, a part of the input; replaces an earlier note for it.
  void Note(StoredText& target, std::string_view bytes);
  // Forgets the note for `target`: a later value of the field was decoded at once.
  void Forget(const StoredText& target);
  // Sets every noted field from `input`, the input the notes were made over, and leaves
  // `input` empty or as it was.
  void Resolve(std::string&& input);

 private:
  struct Noted {
    StoredText* target;
    std::size_t from;
    std::size_t size;
  };
  const char* base_;
  std::vector<Noted> noted_;
};

// One JSON value as it stands in the input: its kind and its exact text.
struct RawJsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string_view text;
  // For a member value of the record being decoded, where a StoredText may be noted
  // instead of copied; null where every value is decoded at once.
  DeferredTexts* deferred = nullptr;
};

// A JSON array field kept as its elements as they stand in the input, for a caller that
// decodes them one at a time while the input lives; null leaves it unchanged.
struct JsonElements {
  std::vector<RawJsonValue> Items;
};

struct RawJsonMember {
  std::string key;  // unescaped
  RawJsonValue value;
};

// The first JSON value of some input, with an object's members in document order
// (repeats kept).
struct FirstJsonValue {
  RawJsonValue value;
  std::vector<RawJsonMember> members;  // only for an object
  std::vector<RawJsonValue> elements;  // only for an array
  std::size_t end = 0;                 // offset of the first byte after the value
};

// Parses and checks the first JSON value of `bytes` and stops right after it; what follows
// is not examined. Fails with a text naming the problem and its byte offset on a syntax
// error, an empty input (only whitespace) or nesting deeper than 10000 levels.
[[nodiscard]] Result<FirstJsonValue> ParseFirstJsonValue(std::string_view bytes);

// True when, after `end`, only spaces, tabs, carriage returns and line feeds are left, or
// the first other byte is "]" or "}".
[[nodiscard]] bool NothingButAClosingByteFollows(std::string_view bytes, std::size_t end);

// True when `key` equals the ASCII `name` without regard to letter case (including the
// two non-ASCII letters that fold onto ASCII ones, U+017F onto "s" and U+212A onto "k").
[[nodiscard]] bool EqualFoldKey(std::string_view key, std::string_view name);

// The value of a number literal as a 64-bit float, correctly rounded; an error when it is too
// large. An underflowing literal gives zero of its sign.
[[nodiscard]] Result<double> NumberLiteralToDouble(std::string_view literal);
// The value of a number literal as a signed 64-bit integer; an error when it has a fraction,
// an exponent or does not fit.
[[nodiscard]] Result<int64_t> NumberLiteralToInt64(std::string_view literal);

// Sets `out` to the untyped value of `value`: numbers as 64-bit floats, objects as maps
// (last repeat wins). Fails on a number that does not fit a 64-bit float.
[[nodiscard]] vantrel::Status ToUntypedValue(const RawJsonValue& value, json::Value& out);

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

[[nodiscard]] Error TypeMismatch(RawJsonValue::Kind kind, std::string_view where, std::string_view targetType);
[[nodiscard]] Error UnknownField(std::string_view key);
// The members of an object value (already checked by ParseFirstJsonValue).
[[nodiscard]] Result<std::vector<RawJsonMember>> MembersOf(const RawJsonValue& object);
// The elements of an array value (already checked by ParseFirstJsonValue), in order.
[[nodiscard]] Result<std::vector<RawJsonValue>> ElementsOf(const RawJsonValue& array);

[[nodiscard]] vantrel::Status Assign(const RawJsonValue& value, std::string& target, std::string_view where);
[[nodiscard]] vantrel::Status Assign(const RawJsonValue& value, bool& target, std::string_view where);
[[nodiscard]] vantrel::Status Assign(const RawJsonValue& value, int64_t& target, std::string_view where);
[[nodiscard]] vantrel::Status Assign(const RawJsonValue& value, double& target, std::string_view where);
[[nodiscard]] vantrel::Status Assign(const RawJsonValue& value, json::Value& target, std::string_view where);
[[nodiscard]] vantrel::Status Assign(const RawJsonValue& value, StoredText& target, std::string_view where);
[[nodiscard]] vantrel::Status Assign(const RawJsonValue& value, JsonElements& target, std::string_view where);

template <DecodableRecord R>
[[nodiscard]] vantrel::Status Assign(const RawJsonValue& value, R& target, std::string_view where);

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
vantrel::Status AssignField(const Tuple& fields, std::size_t index, const RawJsonValue& value, R& target,
                            std::index_sequence<I...>) {
  vantrel::Status status;
  // Exactly one alternative matches `index`.
  (void)((index == I ? (status = Assign(value, target.*(std::get<I>(fields).member),
                                        std::string(JsonRecord<R>::kName) + "." + std::string(std::get<I>(fields).key)),
                        true)
                     : false) ||
         ...);
  return status;
}

template <DecodableRecord R>
vantrel::Status AssignMembers(const std::vector<RawJsonMember>& members, R& target) {
  constexpr auto fields = JsonRecord<R>::Fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  constexpr auto indices = std::make_index_sequence<count>{};
  constexpr auto keys = FieldKeys(fields, indices);
  for (const auto& member : members) {
    const std::size_t index = SelectField(keys, member.key);
    if (index == count) return Fail(UnknownField(member.key));
    if (auto status = AssignField(fields, index, member.value, target, indices); !status) return status;
  }
  return {};
}

template <DecodableRecord R>
vantrel::Status Assign(const RawJsonValue& value, R& target, std::string_view where) {
  if (value.kind == RawJsonValue::Kind::Null) return {};
  if (value.kind != RawJsonValue::Kind::Object) {
    return Fail(TypeMismatch(value.kind, where.empty() ? JsonRecord<R>::kName : where, JsonRecord<R>::kName));
  }
  auto members = MembersOf(value);
  if (!members) return Fail(members.error());
  return AssignMembers(*members, target);
}

}  // namespace detail

// Decodes the first JSON value of `bytes` into `target` under the rules above and returns
// the offset after it. On failure returns the decoder's error text; `target` may then hold
// part of the input.
// With `deferred` (made over `bytes`), the record's own StoredText fields may be noted there
// instead of set; they are set once deferred.Resolve is called.
template <DecodableRecord R>
[[nodiscard]] Result<std::size_t> DecodeFirstJsonValue(std::string_view bytes, R& target,
                                                       DeferredTexts* deferred = nullptr) {
  auto parsed = ParseFirstJsonValue(bytes);
  if (!parsed) return Fail(parsed.error());
  for (auto& member : parsed->members) member.value.deferred = deferred;
  if (parsed->value.kind == RawJsonValue::Kind::Object) {
    if (auto status = detail::AssignMembers(parsed->members, target); !status) return Fail(status.error());
  } else if (auto status = detail::Assign(parsed->value, target, ""); !status) {
    return Fail(status.error());
  }
  return parsed->end;
}

}  // namespace vantrel::http
