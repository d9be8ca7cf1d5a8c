/*
 * Writes metrics as lines of text gathered in one string, in the order of the calls. Family emits
 * the HELP and TYPE lines; each sample then goes through Head, which writes the name and labels
 * and leaves a space for the value. Histogram builds its bucket lines on Head and its totals on
 * Sample.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace ravlin::metrics {

// Each input byte is mapped once in a single pass, so the backslashes added here are not escaped
// again.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

// A help text escapes backslash and line feed only; quotes stay as they are.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view TypeName(Exposition::Type t) {
  switch (t) {
    case Exposition::Type::kCounter:
      return "counter";
    case Exposition::Type::kGauge:
      return "gauge";
    case Exposition::Type::kHistogram:
      return "histogram";
  }
  // Covers a value outside the enumerators; "untyped" is the format's own word for an unknown
  // type.
  return "untyped";
}

}  // namespace

std::string FormatValue(double v) {
  // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf",
  // not as the format does.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

void Exposition::Family(std::string_view name, std::string_view help, Type type) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += EscapeHelp(help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += TypeName(type);
  out_ += '\n';
}

// An empty extraName means there is no extra label. With labels {pass, full} and the extra pair
// le, 0.5 this writes name{pass="full",le="0.5"} and a space.
void Exposition::Head(std::string_view name, const Labels& labels, std::string_view extraName,
                      std::string_view extraValue) {
  out_ += name;
  if (labels.empty() && extraName.empty()) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  auto add = [&](std::string_view k, std::string_view v) {
    if (!first) out_ += ',';
    first = false;
    out_ += k;
    out_ += "=\"";
    out_ += EscapeLabelValue(v);
    out_ += '"';
  };
  for (const auto& [k, v] : labels)
    add(k, v);
  if (!extraName.empty()) add(extraName, extraValue);
  out_ += "} ";
}

// The overloads differ just in the value's type, so callers pass exactly uint64_t, int64_t or
// double; a plain int would be ambiguous.
void Exposition::Sample(std::string_view name, const Labels& labels, uint64_t value) {
  Head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void Exposition::Sample(std::string_view name, const Labels& labels, int64_t value) {
  Head(name, labels);
  out_ += std::to_string(value);
  out_ += '\n';
}

void Exposition::Sample(std::string_view name, const Labels& labels, double value) {
  Head(name, labels);
  out_ += FormatValue(value);
  out_ += '\n';
}

void Exposition::Histogram(std::string_view name, const Labels& labels,
                           const Histogram::Snapshot& s) {
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i < s.cumulative.size(); ++i) {
    // cumulative has one entry more than bounds, and that last one is "+Inf". Bounds 1 and 2 with
    // cumulative 3, 5, 6 give le="1" 3, le="2" 5 and le="+Inf" 6.
    const std::string le = i < s.bounds.size() ? FormatValue(s.bounds[i]) : "+Inf";
    Head(bucket, labels, "le", le);
    out_ += std::to_string(s.cumulative[i]);
    out_ += '\n';
  }
  Sample(std::string(name) + "_sum", labels, s.sumSeconds);
  Sample(std::string(name) + "_count", labels, s.count);
}

}  // namespace ravlin::metrics
