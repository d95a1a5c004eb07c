/*
 * Checks the metrics text format from its small parts up to whole families: escaping, number
 * formatting, the rules for names, and then a complete rendering. The last test feeds awkward
 * label and help text through the same rules, so a change in escaping shows up there as well.
 */
#include "pkg/metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantrel::metrics {
namespace {

struct TextCase {
  std::string in;
  std::string labelValue;
  std::string help;
};

TEST(MetricsExposition, EscapesLabelValuesAndHelp) {
  // Label values sit inside double quotes, so quotes are escaped there but left alone in help
  // text. Backslashes and newlines are escaped in both, tabs in neither. A backslash followed by n
  // grows to three characters, which keeps it distinct from a real newline, written as two.
  const TextCase cases[] = {
      {"plain", "plain", "plain"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"\\n", "\\\\n", "\\\\n"},
      {"tab\there", "tab\there", "tab\there"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.labelValue) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

TEST(MetricsExposition, FormatsValuesAsShortestRoundTrip) {
  // The output uses the fewest digits that read back as the same double: 0.005 stays short, while
  // 0.1 + 0.2 needs 17 digits to differ from 0.3.
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {1e20, "1e+20"},
      {9007199254740992.0, "9007199254740992"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(FormatValue(v), text);
    // NaN never equals itself, so a comparison after reading it back would fail; the infinities
    // are skipped along with it.
    if (std::isfinite(v)) {
      EXPECT_EQ(std::stod(FormatValue(v)), v) << text;
    }
  }
}

TEST(MetricsExposition, ValidatesNames) {
  // Colons are allowed in metric names but not in label names, and two leading underscores are
  // refused for labels alone. Digits may appear anywhere except first, and an empty name is
  // invalid for both.
  const std::tuple<std::string, bool, bool> cases[] = {
      // name, valid metric name, valid label name
      {"vantrel_requests_total", true, true},
      {"_x", true, true},
      {"a:b", true, false},
      {":a", true, false},
      {"__name", true, false},
      {"9lives", false, false},
      {"a9", true, true},
      {"a-b", false, false},
      {"a b", false, false},
      {"", false, false},
      {"é", false, false},
  };
  for (const auto& [name, metric, label] : cases) {
    EXPECT_EQ(IsValidMetricName(name), metric) << name;
    EXPECT_EQ(IsValidLabelName(name), label) << name;
  }
}

TEST(MetricsExposition, RendersFamiliesInOrder) {
  // Families, samples and labels come out in the order given, without sorting: path stays before
  // code. A sample's first field is a suffix joined to the family name, as in x_seconds_bucket.
  // The family without samples still gets its HELP and TYPE lines.
  const MetricFamily families[] = {
      {.Name = "x_requests_total",
       .Help = "Requests, by \\ path\nand code.",
       .Type = Type::Counter,
       .Samples = {{"", {{"path", "/a\"b"}, {"code", "200"}}, 3}, {"", {{"path", "/\n"}, {"code", "404"}}, 1}}},
      {.Name = "x_idle", .Help = "Nothing yet.", .Type = Type::Gauge, .Samples = {}},
      {.Name = "x_seconds",
       .Help = "Durations.",
       .Type = Type::Histogram,
       .Samples =
           {{"_bucket", {{"le", "0.5"}}, 1}, {"_bucket", {{"le", "+Inf"}}, 2}, {"_sum", {}, 1.25}, {"_count", {}, 2}}},
  };
  EXPECT_EQ(RenderText(families),
            "# HELP x_requests_total Requests, by \\\\ path\\nand code.\n"
            "# TYPE x_requests_total counter\n"
            "x_requests_total{path=\"/a\\\"b\",code=\"200\"} 3\n"
            "x_requests_total{path=\"/\\n\",code=\"404\"} 1\n"
            "# HELP x_idle Nothing yet.\n"
            "# TYPE x_idle gauge\n"
            "# HELP x_seconds Durations.\n"
            "# TYPE x_seconds histogram\n"
            "x_seconds_bucket{le=\"0.5\"} 1\n"
            "x_seconds_bucket{le=\"+Inf\"} 2\n"
            "x_seconds_sum 1.25\n"
            "x_seconds_count 2\n");
}

}  // namespace
}  // namespace vantrel::metrics
