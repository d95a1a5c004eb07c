#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::http {

// HTTP header fields in the order they were added. Names are compared without
// regard to ASCII letter case and kept as first written. Not safe for concurrent
// modification; a request's or response's headers belong to one thread at a time.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value stored under `name`, or an empty view when there is none.
  [[nodiscard]] std::string_view Get(std::string_view name) const;
  // Whether at least one field named `name` exists (even with an empty value).
  [[nodiscard]] bool Has(std::string_view name) const;
  // Every value stored under `name`, in order.
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;

  // Replaces every field named `name` with one field holding `value`.
  void Set(std::string_view name, std::string_view value);
  // Appends one more field, keeping the existing ones.
  void Add(std::string_view name, std::string_view value);
  // Removes every field named `name`.
  void Del(std::string_view name);

  [[nodiscard]] const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// ASCII case-insensitive equality, as header names are compared.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

}  // namespace vantrel::http
