#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::metrics {

enum class Type { Counter, Gauge, Histogram };

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

// One line of a family's output: the family's name with `Suffix` ("", "_bucket", "_sum",
// "_count"), its labels in order, and its value.
struct Sample {
  std::string Suffix;
  LabelPairs Labels;
  double Value = 0;
};

// A reading of one metric family: what the text format prints under one HELP and TYPE.
struct MetricFamily {
  std::string Name;
  std::string Help;
  metrics::Type Type = metrics::Type::Gauge;
  std::vector<Sample> Samples;
};

// The content type of RenderText's output.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// The Prometheus text exposition format (version 0.0.4) of `families`, in order: per
// family a "# HELP" and a "# TYPE" line, then one line per sample. A family without
// samples still gets its HELP and TYPE lines.
[[nodiscard]] std::string RenderText(std::span<const MetricFamily> families);

// A label value as it stands between the quotes: backslash, double quote and line feed
// escaped as \\, \" and \n.
[[nodiscard]] std::string EscapeLabelValue(std::string_view value);
// A HELP text: backslash and line feed escaped as \\ and \n.
[[nodiscard]] std::string EscapeHelp(std::string_view help);
// A sample value or bucket bound: the shortest decimal that reads back as `v`, or
// "+Inf", "-Inf", "NaN".
[[nodiscard]] std::string FormatValue(double v);

// Whether `name` is a valid metric name: [a-zA-Z_:][a-zA-Z0-9_:]*.
[[nodiscard]] bool IsValidMetricName(std::string_view name);
// Whether `name` may name a label: [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__"
// (reserved for Prometheus itself).
[[nodiscard]] bool IsValidLabelName(std::string_view name);

}  // namespace vantrel::metrics
