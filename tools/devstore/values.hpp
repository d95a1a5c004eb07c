#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devstore/document.hpp"

namespace vantrel::devstore {

// A value found in a document, or nothing (a missing key). Missing keys compare,
// sort and index as null.
using Element = std::optional<bson_iter_t>;

// MongoDB's order of type brackets: MinKey < null < numbers < strings < objects < arrays
// < binary < ObjectId < booleans < dates < timestamps < regexes < ... < MaxKey.
[[nodiscard]] int TypeBracket(bson_type_t type);
[[nodiscard]] int TypeBracket(const Element& e);

// Three-way comparison in MongoDB's order: first by type bracket, then by value.
// Numbers (int32, int64, double, decimal) compare by numeric value across types.
[[nodiscard]] int CompareElements(const Element& a, const Element& b);
[[nodiscard]] inline bool ElementsEqual(const Element& a, const Element& b) { return CompareElements(a, b) == 0; }

// The value at a dotted path ("a.b.c"), descending only through sub-documents and
// array positions written as numbers. Sets *crossedArray when an array lay on the way
// or is the value itself.
[[nodiscard]] Element Lookup(const bson_t* doc, std::string_view path, bool* crossedArray = nullptr);
// A value's type and bytes inside a document; type 0 when nothing is at the path.
struct ValueBytes {
  std::uint8_t type = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // Same type and same bytes (nothing equals nothing).
  [[nodiscard]] bool operator==(const ValueBytes& other) const;
};
// The bytes of the value at a dotted path, as Lookup finds it, without making an iterator;
// nullopt when only Lookup can tell. Sets *crossedArray as Lookup does.
[[nodiscard]] std::optional<ValueBytes> FindValueBytes(const bson_t* doc, std::string_view path,
                                                       bool* crossedArray = nullptr);

// The first element named `key` at the top level of `doc` (a name, not a dotted path).
[[nodiscard]] Element FindField(const bson_t* doc, std::string_view key);
// Lookup through libbson's iteration of each level; Lookup walks the bytes itself where it
// can, with the same results.
[[nodiscard]] Element LookupByIteration(const bson_t* doc, std::string_view path, bool* crossedArray = nullptr);

// Whether both values are missing, or have the same type and the same bytes. Values that
// differ here may still compare equal (1 and 1.0, a missing key and null).
[[nodiscard]] bool SameTypeAndBytes(const Element& a, const Element& b);

// Every value a query on `path` considers: the value itself and, where an array lies
// on the path, each element's value, the way MongoDB traverses arrays in queries.
// Calls `visit` once with std::nullopt when nothing is found.
void VisitPathValues(const bson_t* doc, std::string_view path, const std::function<bool(const Element&)>& visit);

// The top-level elements of a document read straight from its bytes, for walks that need
// only keys, types and where values lie. It stops early at bytes it does not follow (a
// regular expression, a DB pointer, an unknown type, lengths that do not fit); callers
// then leave the document to libbson's iteration.
class RawElements {
 public:
  RawElements(const std::uint8_t* data, std::size_t size);
  // Moves to the next element; false at the end of the document or where the walk stops.
  bool Next();
  // After Next() returned false: whether the walk stopped before the document's end.
  [[nodiscard]] bool Stopped() const { return stopped_; }
  [[nodiscard]] std::uint8_t Type() const { return data_[at_]; }
  [[nodiscard]] std::string_view Key() const { return {reinterpret_cast<const char*>(data_ + at_ + 1), keyLength_}; }
  [[nodiscard]] std::size_t Offset() const { return at_; }
  [[nodiscard]] const std::uint8_t* Value() const { return data_ + valueAt_; }
  [[nodiscard]] std::size_t ValueLength() const { return valueLength_; }

 private:
  const std::uint8_t* data_;
  std::size_t end_ = 0;  // the terminating zero
  std::size_t next_ = 4;
  std::size_t at_ = 0;
  std::size_t keyLength_ = 0;
  std::size_t valueAt_ = 0;
  std::size_t valueLength_ = 0;
  bool stopped_ = false;
};

// An owned single value: a one-element document {"": value}, or {"": null} for missing.
// Keeps a summary of numbers and strings so that index lookups compare them without
// decoding BSON.
class OwnedValue {
 public:
  OwnedValue() { Summarize(); }
  explicit OwnedValue(const Element& e);
  [[nodiscard]] Element Get() const;
  [[nodiscard]] const std::string& Bytes() const { return bytes_; }
  [[nodiscard]] static OwnedValue FromBytes(std::string bytes);

  // Three-way comparison in MongoDB's order, as CompareElements.
  friend int CompareOwned(const OwnedValue& a, const OwnedValue& b);

  // The text of a UTF-8 string value; nullopt for any other type.
  [[nodiscard]] std::optional<std::string_view> Utf8Text() const {
    if (kind_ != Kind::String) return std::nullopt;
    return std::string_view(bytes_.data() + stringOffset_, stringLength_);
  }
  // Whether the value sorts among strings (a UTF-8 string or a symbol).
  [[nodiscard]] bool InStringBracket() const;

 private:
  enum class Kind : std::uint8_t { Other, Null, Integer, Real, String, Bool };
  void Summarize();

  // What comparisons read comes first: in an index's tree node it then shares a cache line
  // with the node's links.
  int bracket_ = 0;
  Kind kind_ = Kind::Null;
  // A string's first eight bytes, big-endian and padded with zeros: most comparisons of
  // different strings end here, without reading bytes_ (a cache miss in a large index).
  std::uint64_t stringPrefix_ = 0;
  std::int64_t integer_ = 0;  // also a boolean's 0 or 1
  double real_ = 0;
  std::uint32_t stringOffset_ = 0;  // offset into bytes_, which may move with the object
  std::uint32_t stringLength_ = 0;
  std::string bytes_;
};

// Integer value of an int32, int64 or integral double; nullopt for other types.
[[nodiscard]] std::optional<std::int64_t> AsInteger(const bson_iter_t& it);
// Truthiness as MongoDB reads a flag: false, 0 and null are false; other values true.
[[nodiscard]] bool IsTruthy(const bson_iter_t& it);
[[nodiscard]] bool IsNumber(bson_type_t type);

// The type's name as MongoDB writes it in messages ("int", "string", "object", ...).
[[nodiscard]] const char* TypeName(bson_type_t type);

// A value in the shell-like form of MongoDB's messages: "c1", 5, 5.0, { a: 1 }, [ 1, 2 ],
// ObjectId('...'), null.
[[nodiscard]] std::string FormatElement(const Element& e);
// {"key": value} shown as `{ key: value }`.
[[nodiscard]] std::string FormatKeyValue(std::string_view key, const Element& value);

// Appends `value` under `key` (null when missing).
void AppendElement(bson_t* out, std::string_view key, const Element& value);

}  // namespace vantrel::devstore
