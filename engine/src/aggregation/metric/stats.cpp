/*
 * Gathers count, sum, minimum, maximum and, in the extended form, variance over a stream of
 * values. The intermediate types take values through collect, combine partial results through
 * merge, and finalize turns them into results whose fields are optional where no value exists.
 * Sums carry a compensation term, delta, that stands for rounding error still to be taken off, so
 * the two must be updated and merged together. The extended type keeps its count, sum and extremes
 * in a nested IntermediateStats.
 */
#include "tessivo/aggregation/metric/stats.h"

#include <fmt/format.h>

#include <cmath>

#include "base/json_text.h"

namespace tessivo::aggregation {

namespace {

// One step of Kahan summation.
void compensated_add(double& sum, double& delta, double value) {
  double y = value - delta;
  double t = sum + y;
  delta = (t - sum) - y;
  sum = t;
}

TessivoError unknown_property(std::string_view property) {
  return TessivoError::invalid_argument(
      fmt::format("Unknown property {} on stats metric aggregation", property));
}

std::optional<double> present_if(bool present, double v) {
  return present ? std::optional<double>(v) : std::nullopt;
}

}  // namespace

// An empty optional means the property is known but has no value, for instance the minimum of
// nothing. An unknown name is an error.
Result<std::optional<double>> Stats::get_value(std::string_view property) const {
  if (property == "count") return static_cast<double>(count);
  if (property == "sum") return sum;
  if (property == "min") return min;
  if (property == "max") return max;
  if (property == "avg") return avg;
  return std::unexpected(unknown_property(property));
}

void IntermediateStats::collect(double value) {
  ++count;
  compensated_add(sum, delta, value);
  // fmin and fmax ignore a NaN when the other side is a number, but the sum turns NaN.
  min = std::fmin(min, value);
  max = std::fmax(max, value);
}

void IntermediateStats::merge(const IntermediateStats& other) {
  count += other.count;
  // Both sides' pending errors are taken off the incoming sum, and the rounding error of this
  // addition becomes the new delta.
  double y = other.sum - (delta + other.delta);
  double t = sum + y;
  delta = (t - sum) - y;
  sum = t;
  min = std::fmin(min, other.min);
  max = std::fmax(max, other.max);
}

Stats IntermediateStats::finalize() const {
  bool any = count > 0;
  // For no values the average divides zero by zero, but present_if then drops the result.
  return Stats{count, sum, present_if(any, min), present_if(any, max),
               present_if(any, sum / static_cast<double>(count))};
}

std::string IntermediateStats::debug_string() const {
  using pw::json::float_display;
  return fmt::format("IntermediateStats {{ count: {}, sum: {}, delta: {}, min: {}, max: {} }}",
                     count, float_display(sum), float_display(delta), float_display(min),
                     float_display(max));
}

Result<std::optional<double>> ExtendedStats::get_value(std::string_view property) const {
  if (property == "count") return static_cast<double>(count);
  if (property == "sum") return sum;
  struct Named {
    std::string_view name;
    const std::optional<double>* field;
  };
  // The table holds pointers to the fields, so a lookup copies just the one that matches.
  const Named fields[] = {{"min", &min},
                          {"max", &max},
                          {"avg", &avg},
                          {"variance", &variance},
                          {"std_deviation", &std_deviation},
                          {"sum_of_squares", &sum_of_squares},
                          {"variance_sampling", &variance_sampling},
                          {"variance_population", &variance_population},
                          {"std_deviation_sampling", &std_deviation_sampling},
                          {"std_deviation_population", &std_deviation_population}};
  for (const Named& f : fields)
    if (f.name == property) return *f.field;
  // The prefix includes the dot, so the bare name std_deviation_bounds is unknown, as is any
  // suffix not listed below.
  constexpr std::string_view kBounds = "std_deviation_bounds.";
  if (property.starts_with(kBounds)) {
    std::string_view which = property.substr(kBounds.size());
    const std::optional<StandardDeviationBounds>& b = std_deviation_bounds;
    auto pick = [&](double StandardDeviationBounds::*member) -> std::optional<double> {
      // A known bound gives no value, and no error, when the bounds were not computed.
      return b ? std::optional<double>((*b).*member) : std::nullopt;
    };
    if (which == "lower") return pick(&StandardDeviationBounds::lower);
    if (which == "upper") return pick(&StandardDeviationBounds::upper);
    if (which == "lower_sampling") return pick(&StandardDeviationBounds::lower_sampling);
    if (which == "upper_sampling") return pick(&StandardDeviationBounds::upper_sampling);
    if (which == "lower_population") return pick(&StandardDeviationBounds::lower_population);
    if (which == "upper_population") return pick(&StandardDeviationBounds::upper_population);
  }
  return std::unexpected(unknown_property(property));
}

// Updates the mean and the sum of squared deviations value by value, without storing the values.
// For 2 and then 4 the mean goes from 2 to 3 and sum_of_squares grows by (4 - 2) * (4 - 3) = 2.
void IntermediateExtendedStats::collect(double x) {
  IntermediateStats& s = intermediate_stats;
  uint64_t n = s.count + 1;
  compensated_add(s.sum, s.delta, x);
  s.min = std::fmin(s.min, x);
  s.max = std::fmax(s.max, x);
  // This is the plain sum of x * x, reported as sum_of_squares; the member named sum_of_squares
  // holds deviations from the mean and feeds the variances.
  compensated_add(sum_of_squares_elastic, delta_sum_for_squares_elastic, x * x);
  double new_mean = s.sum / static_cast<double>(n);
  // Needs both the old and the new mean, so mean may be replaced only after this line.
  sum_of_squares += (x - mean) * (x - new_mean);
  mean = new_mean;
  s.count = n;
}

void IntermediateExtendedStats::merge(const IntermediateExtendedStats& other) {
  // Returning early for an empty side, and copying when this one is empty, keeps n above zero and
  // the means meaningful. The copy takes over the other's sigma as well; otherwise this object's
  // own stays.
  if (other.intermediate_stats.count == 0) return;
  if (intermediate_stats.count == 0) {
    *this = other;
    return;
  }
  double nl = static_cast<double>(intermediate_stats.count);
  double nr = static_cast<double>(other.intermediate_stats.count);
  double n = nl + nr;
  double d = other.mean - mean;
  // Adds the spread between the two means to the spread within each side. Merging a lone 2 with a
  // lone 4 gives 2 * 2 * 1 * 1 / 2 = 2, the same as collecting both in turn.
  sum_of_squares += other.sum_of_squares + d * d * nl * nr / n;
  sum_of_squares_elastic += other.sum_of_squares_elastic;
  delta_sum_for_squares_elastic += other.delta_sum_for_squares_elastic;
  // Uses the sums from before the merge, so the nested merge must come last; after it this side's
  // sum would already include the other's.
  mean = (intermediate_stats.sum + other.intermediate_stats.sum) / n;
  intermediate_stats.merge(other.intermediate_stats);
}

ExtendedStats IntermediateExtendedStats::finalize() const {
  const IntermediateStats& s = intermediate_stats;
  ExtendedStats out;
  out.count = s.count;
  out.sum = s.sum;
  // With no values only the count and the sum are filled in.
  if (s.count == 0) return out;
  out.min = s.min;
  out.max = s.max;
  out.avg = mean;
  out.sum_of_squares = sum_of_squares_elastic;
  // A single value has no sampling variance, as n - 1 would be zero, so the variances, deviations
  // and bounds are all left out.
  if (s.count == 1) return out;
  double n = static_cast<double>(s.count);
  double var_population = sum_of_squares / n;
  double var_sampling = sum_of_squares / (n - 1);
  double std_population = std::sqrt(var_population);
  double std_sampling = std::sqrt(var_sampling);
  // The names without a suffix mean the population form. The values 2 and 4 give a population
  // variance of 1 and a sampling variance of 2.
  out.variance = out.variance_population = var_population;
  out.variance_sampling = var_sampling;
  out.std_deviation = out.std_deviation_population = std_population;
  out.std_deviation_sampling = std_sampling;
  StandardDeviationBounds b;
  // The bounds lie sigma standard deviations either side of the mean: mean 3, deviation 1 and
  // sigma 2 give 1 and 5.
  b.upper = b.upper_population = mean + sigma * std_population;
  b.lower = b.lower_population = mean - sigma * std_population;
  b.upper_sampling = mean + sigma * std_sampling;
  b.lower_sampling = mean - sigma * std_sampling;
  out.std_deviation_bounds = b;
  return out;
}

std::string IntermediateExtendedStats::debug_string() const {
  using pw::json::float_display;
  return fmt::format(
      "IntermediateExtendedStats {{ intermediate_stats: {}, sum_of_squares: {}, "
      "sum_of_squares_elastic: {}, delta_sum_for_squares_elastic: {}, mean: {}, sigma: {} }}",
      intermediate_stats.debug_string(), float_display(sum_of_squares),
      float_display(sum_of_squares_elastic), float_display(delta_sum_for_squares_elastic),
      float_display(mean), float_display(sigma));
}

}  // namespace tessivo::aggregation
