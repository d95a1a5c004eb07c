/*
 * Renders a JSON value as text, with the outermost kind choosing the style. An object goes to the
 * canonical JSON writer, while an array goes through DefaultText, whose recursion gives everything
 * inside it, objects included, the non-JSON form.
 */
#include "pkg/utils/strings/to_bytes.hpp"

#include <cmath>

#include "pkg/utils/json/number_format.hpp"
#include "pkg/utils/json/writer.hpp"

namespace vantrel::strings {
namespace {

void appendDefaultText(std::string& out, const json::Value& value) {
  if (value.IsNull()) {
    out += "<nil>";
  } else if (value.IsBool()) {
    out += value.AsBool() ? "true" : "false";
  } else if (value.IsNumber()) {
    out += json::FormatDefaultNumber(value.AsNumber());
  } else if (value.IsString()) {
    out += value.AsString();
  } else if (value.IsArray()) {
    out.push_back('[');
    bool first = true;
    for (const json::Value& element : value.AsArray()) {
      if (!first) out.push_back(' ');
      first = false;
      appendDefaultText(out, element);
    }
    out.push_back(']');
  } else {
    out += "map[";
    bool first = true;
    // Nested values recurse with the same rules: {"a":[1,null]} becomes map[a:[1 <nil>]].
    for (const auto& [key, member] : value.AsObject()) {
      if (!first) out.push_back(' ');
      first = false;
      out += key;
      out.push_back(':');
      appendDefaultText(out, member);
    }
    out.push_back(']');
  }
}

}  // namespace

std::string DefaultText(const json::Value& value) {
  std::string out;
  appendDefaultText(out, value);
  return out;
}

Result<std::string> ToBytes(const json::Value& value) {
  if (value.IsNull()) return std::string();
  if (value.IsBool()) return std::string(value.AsBool() ? "true" : "false");
  if (value.IsNumber()) {
    const double d = value.AsNumber();
    // Covers a bare number only; for one inside an object the error comes from WriteCanonical.
    if (!std::isfinite(d)) {
      return Fail("cannot convert " + json::FormatDefaultNumber(d) +
                  " to text: only finite numbers have a decimal form");
    }
    return json::FormatPositionalNumber(d);
  }
  if (value.IsString()) return value.AsString();
  if (value.IsObject()) return json::WriteCanonical(value);
  // Only arrays get here. Their numbers go through FormatDefaultNumber, so a NaN element is
  // written as text instead of failing.
  return DefaultText(value);
}

}  // namespace vantrel::strings
