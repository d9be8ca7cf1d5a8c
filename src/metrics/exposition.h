#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/histogram.h"

namespace ravlin::metrics {

// The content type of the text exposition format this writer produces.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// Builds a page in the Prometheus text exposition format (version 0.0.4).
// Each family starts with Family, then its samples follow; a family's name
// for a counter already ends in "_total". Label values and help texts are
// escaped here; names are the caller's constants and must already be valid.
class Exposition {
 public:
  enum class Type { kCounter, kGauge, kHistogram };

  void Family(std::string_view name, std::string_view help, Type type);
  void Sample(std::string_view name, const Labels& labels, uint64_t value);
  void Sample(std::string_view name, const Labels& labels, int64_t value);
  void Sample(std::string_view name, const Labels& labels, double value);
  // The _bucket series (with "le" after `labels`), _sum and _count of `name`.
  void Histogram(std::string_view name, const Labels& labels, const Histogram::Snapshot& s);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Head(std::string_view name, const Labels& labels, std::string_view extraName = {},
            std::string_view extraValue = {});

  std::string out_;
};

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view v);
// A sample value: the shortest decimal text that reads back as `v`; "+Inf",
// "-Inf" and "NaN" for those.
std::string FormatValue(double v);

}  // namespace ravlin::metrics
