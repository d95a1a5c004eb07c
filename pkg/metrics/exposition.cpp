/*
 * Turns metric readings into the Prometheus text format. RenderText writes the two header lines of
 * a family, then passes each sample to AppendSample, which escapes label values and formats the
 * number. Metric and label names are written as given; the two validity checks are separate
 * functions that rendering does not call.
 */
#include "pkg/metrics/exposition.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vantrel::metrics {

namespace {

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Backslash and line feed escaped, and with `quote` the double quote too.
std::string Escaped(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so a backslash added by escaping is never escaped again.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// For name "rpc", suffix "_sum", label code="200" and value 2.5 this appends: rpc_sum{code="200"}
// 2.5. Without labels the braces are left out too.
void AppendSample(std::string& out, const std::string& name, const Sample& s) {
  out += name;
  out += s.Suffix;
  if (!s.Labels.empty()) {
    out += '{';
    for (size_t i = 0; i < s.Labels.size(); ++i) {
      if (i > 0) out += ',';
      out += s.Labels[i].first;
      out += "=\"";
      out += EscapeLabelValue(s.Labels[i].second);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += FormatValue(s.Value);
  out += '\n';
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return Escaped(value, true); }

std::string EscapeHelp(std::string_view help) { return Escaped(help, false); }

std::string FormatValue(double v) {
  // Handled before fmt, which would spell these values "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit is accepted from the second character on: "p99" passes, "99p" does not.
    if (!(IsLetter(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsLetter(c) || c == '_' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

std::string RenderText(std::span<const MetricFamily> families) {
  std::string out;
  for (const MetricFamily& f : families) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.Name, EscapeHelp(f.Help), f.Name, TypeName(f.Type));
    for (const Sample& s : f.Samples) AppendSample(out, f.Name, s);
  }
  return out;
}

}  // namespace vantrel::metrics
