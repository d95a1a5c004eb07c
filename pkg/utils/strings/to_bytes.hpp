#pragma once

#include <string>

#include "pkg/errors/error.hpp"
#include "pkg/utils/json/value.hpp"

// The text form under which a decoded request value is stored (and later hashed and sealed).
// Pure; safe from any thread.
namespace vantrel::strings {

// The bytes of `value`'s text form, by kind:
// - null: no bytes;
// - boolean: "true" or "false";
// - number: positional decimal, never an exponent ("1000000000000000000000" for 1e21,
//   "0.00000015", "-0.5", "0" for either zero);
// - string: its bytes as they are;
// - object: its canonical JSON text (keys sorted byte-wise, HTML-safe escapes, numbers in
//   the JSON form, e.g. {"a":"x\u003cy","b":1});
// - array: the default text form, which is not JSON: "[" elements "]" separated by single
//   spaces, each element in its default form (null "<nil>", numbers "1e+06" style, strings
//   raw, arrays recursively, objects "map[k:v k2:v2]" in key order): [1 a b <nil> true].
// Fails with an error naming the number when the value is, or (for an object) holds, a
// NaN or infinite number, which have no text in the positional or the JSON form.
[[nodiscard]] Result<std::string> ToBytes(const json::Value& value);

// The default text form of `value` alone (the form array elements take). Cannot fail.
[[nodiscard]] std::string DefaultText(const json::Value& value);

}  // namespace vantrel::strings
