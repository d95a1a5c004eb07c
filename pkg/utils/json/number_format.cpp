/*
 * Turns a double into text in two steps: the value is reduced to a sign, its shortest digits and a
 * decimal exponent, then one of two layouts places the point or writes the exponent. The public
 * formatters share both steps and differ in when they pick each layout and how they treat negative
 * zero. Non-finite values are answered before the reduction, which expects a finite number.
 */
#include "pkg/utils/json/number_format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace vantrel::json {
namespace {

// The shortest round-tripping digits of a finite double: value = 0.d1d2... x 10^(exponent+1),
// i.e. d1.d2d3... x 10^exponent. Zero is the single digit "0" with exponent 0.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

ShortestDecimal shortestDecimal(double d) {
  ShortestDecimal out;
  out.negative = std::signbit(d);
  // Scientific form gives the shortest digits as "d.ddde±XX", easy to take apart.
  std::array<char, 64> buf{};
  // The sign is already recorded, so only the magnitude is converted; at most 17 digits, a point
  // and an exponent such as e-308 fit well within the buffer.
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(d), std::chars_format::scientific);
  std::string_view text(buf.data(), static_cast<size_t>(res.ptr - buf.data()));
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  std::string_view expText = text.substr(e + 1);
  // from_chars accepts a minus but not a plus, so "+21" must lose its sign first.
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), out.exponent);
  return out;
}

std::string nonFiniteText(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

std::string positionalLayout(const ShortestDecimal& dec) {
  std::string out;
  if (dec.negative) out.push_back('-');
  const int n = static_cast<int>(dec.digits.size());
  // 12.5 has digits "125" and exponent 1, so the point falls after two digits; 1e20 has one digit
  // and gets 20 zeros; 0.00025 has exponent -4 and gets three zeros after "0.".
  if (dec.exponent >= n - 1) {
    out += dec.digits;
    out.append(static_cast<size_t>(dec.exponent - (n - 1)), '0');
  } else if (dec.exponent >= 0) {
    out.append(dec.digits, 0, static_cast<size_t>(dec.exponent + 1));
    out.push_back('.');
    out.append(dec.digits, static_cast<size_t>(dec.exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-dec.exponent - 1), '0');
    out += dec.digits;
  }
  return out;
}

// "d.ddde±XX"; `trimNegativeExponentZero` drops the leading zero of e-0X ("e-7").
std::string exponentLayout(const ShortestDecimal& dec, bool trimNegativeExponentZero) {
  std::string out;
  if (dec.negative) out.push_back('-');
  out.push_back(dec.digits.front());
  if (dec.digits.size() > 1) {
    out.push_back('.');
    out.append(dec.digits, 1);
  }
  out.push_back('e');
  out.push_back(dec.exponent < 0 ? '-' : '+');
  const int magnitude = std::abs(dec.exponent);
  if (magnitude < 10 && !(trimNegativeExponentZero && dec.exponent < 0)) out.push_back('0');
  out += std::to_string(magnitude);
  return out;
}

}  // namespace

std::string FormatJsonNumber(double d) {
  if (!std::isfinite(d)) return nonFiniteText(d);
  const double magnitude = std::fabs(d);
  const ShortestDecimal dec = shortestDecimal(d);
  // Zero is below 1e-6 too, and without the first test it would come out as "0e+00".
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) return exponentLayout(dec, true);
  return positionalLayout(dec);
}

std::string FormatPositionalNumber(double d) {
  if (!std::isfinite(d)) return nonFiniteText(d);
  // Also true for negative zero, whose recorded sign would otherwise give "-0".
  if (d == 0) return "0";
  return positionalLayout(shortestDecimal(d));
}

std::string FormatDefaultNumber(double d) {
  if (!std::isfinite(d)) return nonFiniteText(d);
  const ShortestDecimal dec = shortestDecimal(d);
  if (dec.exponent < -4 || dec.exponent >= 6) return exponentLayout(dec, false);
  return positionalLayout(dec);
}

}  // namespace vantrel::json
