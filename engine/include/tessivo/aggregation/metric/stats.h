// The statistics accumulators of the stats family (average, count, max, min,
// stats, sum) and of extended stats, with their exact merges and final
// records. Sums are Kahan-compensated; min and max ignore NaN operands.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "tessivo/common/error.h"

namespace tessivo::aggregation {

// Final record of a stats aggregation; the optional fields are absent when
// no value was collected.
struct Stats {
  uint64_t count = 0;
  double sum = 0;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> avg;

  // "count", "sum", "min", "max", "avg"; another name fails with
  // InvalidArgument "Unknown property <name> on stats metric aggregation".
  Result<std::optional<double>> get_value(std::string_view property) const;
};

// The mergeable statistics of one bucket.
struct IntermediateStats {
  uint64_t count = 0;
  double sum = 0;
  double delta = 0;  // running compensation of `sum`
  double min = std::numeric_limits<double>::max();
  double max = std::numeric_limits<double>::lowest();

  void collect(double value);
  // Adds another bucket's statistics into this one.
  void merge(const IntermediateStats& other);
  Stats finalize() const;
  std::string debug_string() const;
  friend bool operator==(const IntermediateStats&, const IntermediateStats&) = default;
};

struct StandardDeviationBounds {
  double upper = 0;
  double lower = 0;
  double upper_sampling = 0;
  double lower_sampling = 0;
  double upper_population = 0;
  double lower_population = 0;
};

// Final record of an extended stats aggregation.
struct ExtendedStats {
  uint64_t count = 0;
  double sum = 0;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> avg;
  std::optional<double> sum_of_squares;  // sum of the squared values
  std::optional<double> variance;
  std::optional<double> variance_population;
  std::optional<double> variance_sampling;
  std::optional<double> std_deviation;
  std::optional<double> std_deviation_population;
  std::optional<double> std_deviation_sampling;
  std::optional<StandardDeviationBounds> std_deviation_bounds;

  // The stats properties, the variance and deviation names, and
  // "std_deviation_bounds.<bound>"; others fail as for `Stats`.
  Result<std::optional<double>> get_value(std::string_view property) const;
};

inline constexpr double kDefaultSigma = 2.0;

// The mergeable accumulator of one extended stats bucket.
struct IntermediateExtendedStats {
  IntermediateStats intermediate_stats;
  double sum_of_squares = 0;          // squared deviations from the running mean
  double sum_of_squares_elastic = 0;  // compensated sum of squared values
  double delta_sum_for_squares_elastic = 0;
  double mean = 0;
  double sigma = kDefaultSigma;  // width of the bounds in standard deviations

  static IntermediateExtendedStats with_sigma(std::optional<double> sigma) {
    IntermediateExtendedStats s;
    s.sigma = sigma.value_or(kDefaultSigma);
    return s;
  }
  void collect(double value);
  // Pairwise combination; an empty side takes the other as it is.
  void merge(const IntermediateExtendedStats& other);
  ExtendedStats finalize() const;
  std::string debug_string() const;
};

}  // namespace tessivo::aggregation
