#pragma once

#include <string>

// The three text forms of a double that the system writes. All three use the shortest
// decimal digits that read back as the same double; they differ only in layout.
// Pure functions, safe to call from any thread.
namespace vantrel::json {

// The JSON form: positional notation when the magnitude is 0 or in [1e-6, 1e21)
// ("1", "12.5", "-0.25", "100000000000000000000", "-0"), otherwise exponent notation
// with a sign and at least two exponent digits, except that a negative exponent below
// 10 loses its leading zero ("1e+21", "1.5e+300", "1e-7", "1.2e-10").
// `d` must be finite (JSON has no text for NaN or infinities; the writer refuses them);
// for a non-finite value the result is "NaN", "+Inf" or "-Inf".
[[nodiscard]] std::string FormatJsonNumber(double d);

// The positional decimal form: never an exponent; integer digits ("0" below 1), then
// "." and the fraction digits only when the fraction is not zero; zero of either sign
// is "0". So 1e21 gives "1000000000000000000000" and 1.5e-7 gives "0.00000015".
// For a non-finite value the result is "NaN", "+Inf" or "-Inf".
[[nodiscard]] std::string FormatPositionalNumber(double d);

// The default text form: positional when the decimal exponent E (d.ddd x 10^E) lies in
// [-4, 5], otherwise "d.ddde±XX" with at least two exponent digits ("1e-05", "1e+06",
// "1.234567e+06"); negative zero is "-0"; NaN, +Inf and -Inf are "NaN", "+Inf", "-Inf".
[[nodiscard]] std::string FormatDefaultNumber(double d);

}  // namespace vantrel::json
