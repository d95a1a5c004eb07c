#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel::json {

class Value;
using Array = std::vector<Value>;
// std::string orders keys byte-wise (as unsigned bytes), which is the canonical order.
using Object = std::map<std::string, Value>;

// One JSON value: null, boolean, number (always a double), string of bytes, array
// or object. A plain value type; copies are deep.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, double, std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  [[nodiscard]] bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  [[nodiscard]] bool IsBool() const { return std::holds_alternative<bool>(v_); }
  [[nodiscard]] bool IsNumber() const { return std::holds_alternative<double>(v_); }
  [[nodiscard]] bool IsString() const { return std::holds_alternative<std::string>(v_); }
  [[nodiscard]] bool IsArray() const { return std::holds_alternative<Array>(v_); }
  [[nodiscard]] bool IsObject() const { return std::holds_alternative<Object>(v_); }

  // Accessors; calling one for another kind throws std::bad_variant_access.
  [[nodiscard]] bool AsBool() const { return std::get<bool>(v_); }
  [[nodiscard]] double AsNumber() const { return std::get<double>(v_); }
  [[nodiscard]] const std::string& AsString() const { return std::get<std::string>(v_); }
  [[nodiscard]] const Array& AsArray() const { return std::get<Array>(v_); }
  [[nodiscard]] const Object& AsObject() const { return std::get<Object>(v_); }
  [[nodiscard]] std::string& AsString() { return std::get<std::string>(v_); }
  [[nodiscard]] Array& AsArray() { return std::get<Array>(v_); }
  [[nodiscard]] Object& AsObject() { return std::get<Object>(v_); }

  [[nodiscard]] const Storage& Raw() const { return v_; }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

}  // namespace vantrel::json
