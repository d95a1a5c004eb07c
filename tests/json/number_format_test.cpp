/*
 * Compares three text forms of the same double. The JSON form is positional from 1e-6 up to, but
 * not including, 1e21 and uses an exponent outside that range. The positional form writes out all
 * the zeros instead, and the default form turns to an exponent much sooner, as 1000000 becoming
 * "1e+06" shows.
 */
#include "pkg/utils/json/number_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vantrel::json {
namespace {

struct NumberCase {
  double value;
  std::string json;
  // Negative zero loses its sign in this form alone: -0.0 is "0" here but "-0" in the other two.
  std::string positional;
  // Exponents have at least two digits here, so 1e-7 reads "1e-07", while the JSON form writes
  // "1e-7".
  std::string defaultText;
};

// Its positional text has 309 digits: 17 significant ones and the 292 zeros appended in its row.
const double kMaxDouble = std::numeric_limits<double>::max();
const double kMinDenormal = std::numeric_limits<double>::denorm_min();

// Each row: the three forms of one double.
const NumberCase kCases[] = {
    {0.0, "0", "0", "0"},
    {-0.0, "-0", "0", "-0"},
    {1, "1", "1", "1"},
    {-1, "-1", "-1", "-1"},
    {12.5, "12.5", "12.5", "12.5"},
    {-0.25, "-0.25", "-0.25", "-0.25"},
    {-0.5, "-0.5", "-0.5", "-0.5"},
    {0.1, "0.1", "0.1", "0.1"},
    {2.5, "2.5", "2.5", "2.5"},
    {100, "100", "100", "100"},
    {0.0001, "0.0001", "0.0001", "0.0001"},
    {0.00001, "0.00001", "0.00001", "1e-05"},
    {0.000001, "0.000001", "0.000001", "1e-06"},
    {1e-7, "1e-7", "0.0000001", "1e-07"},
    {1.5e-7, "1.5e-7", "0.00000015", "1.5e-07"},
    {1.2e-10, "1.2e-10", "0.00000000012", "1.2e-10"},
    {123456, "123456", "123456", "123456"},
    {123456.7, "123456.7", "123456.7", "123456.7"},
    {1000000, "1000000", "1000000", "1e+06"},
    {1234567, "1234567", "1234567", "1.234567e+06"},
    {1e20, "100000000000000000000", "100000000000000000000", "1e+20"},
    {1e21, "1e+21", "1000000000000000000000", "1e+21"},
    {1.5e300, "1.5e+300", "15" + std::string(299, '0'), "1.5e+300"},
    {123456789012345678.0, "123456789012345680", "123456789012345680", "1.2345678901234568e+17"},
    {12345678901234567890.0, "12345678901234567000", "12345678901234567000", "1.2345678901234567e+19"},
    {9007199254740993.0, "9007199254740992", "9007199254740992", "9.007199254740992e+15"},
    {kMaxDouble, "1.7976931348623157e+308", "17976931348623157" + std::string(292, '0'), "1.7976931348623157e+308"},
    {kMinDenormal, "5e-324", "0." + std::string(323, '0') + "5", "5e-324"},
    {9.999999999999997e-7, "9.999999999999997e-7", "0.0000009999999999999997", "9.999999999999997e-07"},
};

TEST(NumberFormatTest, ThreeFormsOfEachValue) {
  for (const NumberCase& c : kCases) {
    // Adds the row's JSON text to a failure message, since the three expectations below do not
    // name the row.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(FormatJsonNumber(c.value), c.json);
    EXPECT_EQ(FormatPositionalNumber(c.value), c.positional);
    EXPECT_EQ(FormatDefaultNumber(c.value), c.defaultText);
  }
}

TEST(NumberFormatTest, JsonFormSwitchesToExponentAtTheRangeEdges) {
  // 1e21 is the first value written with an exponent; the double just below is positional.
  EXPECT_EQ(FormatJsonNumber(std::nextafter(1e21, 0)), "999999999999999900000");
  // The lower edge belongs to the positional range, unlike the upper edge: 1e-6 has no exponent,
  // but the next double below it does.
  EXPECT_EQ(FormatJsonNumber(1e-6), "0.000001");
  EXPECT_EQ(FormatJsonNumber(std::nextafter(1e-6, 0)), "9.999999999999997e-7");
  // The magnitude decides the form, so a negative number switches at the same edge.
  EXPECT_EQ(FormatJsonNumber(-1e21), "-1e+21");
  EXPECT_EQ(FormatJsonNumber(1e-10), "1e-10");
  EXPECT_EQ(FormatJsonNumber(2.5e-100), "2.5e-100");
}

TEST(NumberFormatTest, NonFiniteValuesHaveMarkerTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(FormatDefaultNumber(inf), "+Inf");
  EXPECT_EQ(FormatDefaultNumber(-inf), "-Inf");
  EXPECT_EQ(FormatDefaultNumber(std::nan("")), "NaN");
}

}  // namespace
}  // namespace vantrel::json
