/*
 * Keeps header fields in one vector and finds them by a linear scan that compares names with
 * EqualFold, so duplicates and their order survive.
 */
#include "pkg/utils/http/headers.hpp"

#include <algorithm>

namespace vantrel::http {

namespace {
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // The size test must come first, as std::equal reads as many bytes of `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// The view points into the stored field, so changing the headers may invalidate it; Values hands
// out copies.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); });
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : fields_) {
    if (EqualFold(key, name)) out.push_back(value);
  }
  return out;
}

// A replaced field moves to the end. `value` must not be a view into these fields, since Del runs
// first.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace vantrel::http
