// The percentiles metric's quantile sketch: values fall into logarithmic
// bins of growth factor (1 + a) / (1 - a) with a = 0.01, so every answer lies
// within 1 % of a value at the asked rank; magnitudes below 1e-9 count as
// zero; each sign keeps at most 2048 bins, folding its smallest magnitudes
// together when it would need more. Sketches merge exactly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessivo/aggregation/request.h"

namespace tessivo::aggregation {

inline constexpr double kSketchRelativeAccuracy = 0.01;
inline constexpr double kSketchMinMagnitude = 1e-9;
inline constexpr size_t kSketchMaxBins = 2048;

// Bin counts of one sign, by bin key, held densely from the lowest key.
class SketchStore {
 public:
  void add(int32_t key, uint64_t count = 1);
  void merge(const SketchStore& other);
  size_t bin_count() const { return bins_.size(); }
  bool empty() const { return bins_.empty(); }
  int32_t min_key() const { return offset_; }
  int32_t max_key() const { return offset_ + static_cast<int32_t>(bins_.size()) - 1; }
  uint64_t count_at(int32_t key) const { return bins_[static_cast<size_t>(key - offset_)]; }
  // Bytes the bins occupy, for the memory budget.
  size_t memory_usage() const { return bins_.capacity() * sizeof(uint64_t); }

 private:
  // Makes room for `key`, folding the lowest keys past the bin cap.
  int32_t admit(int32_t key);

  std::vector<uint64_t> bins_;
  int32_t offset_ = 0;
};

class QuantileSketch {
 public:
  void add(double value);
  void merge(const QuantileSketch& other);
  // The value at quantile q (0 to 1) of everything added; none when empty.
  // q 0 and 1 give the exact minimum and maximum. Requires 0 <= q <= 1.
  std::optional<double> quantile(double q) const;
  uint64_t count() const { return count_; }
  size_t bin_count() const { return positive_.bin_count() + negative_.bin_count(); }
  size_t memory_usage() const { return positive_.memory_usage() + negative_.memory_usage(); }

 private:
  SketchStore positive_;
  SketchStore negative_;  // keyed by magnitude
  uint64_t zero_count_ = 0;
  uint64_t count_ = 0;
  double min_ = std::numeric_limits<double>::infinity();
  double max_ = -std::numeric_limits<double>::infinity();
  double sum_ = 0;
};

// One percent's entry in the list form of the result.
struct PercentileValuesVecEntry {
  double key = 0;
  double value = 0;
  friend bool operator==(const PercentileValuesVecEntry&,
                         const PercentileValuesVecEntry&) = default;
};

// Final record: keyed by percent text, or a list in request order.
struct PercentilesMetricResult {
  std::variant<std::map<std::string, double>, std::vector<PercentileValuesVecEntry>> values;
};

// "50.0" for 50, "99.9" for 99.9: the shortest decimal, ".0" added when it
// has no point.
std::string format_percentile(double percent);

// The intermediate percentiles result of one bucket.
class PercentilesCollector {
 public:
  void collect(double value) { sketch_.add(value); }
  void merge_fruits(const PercentilesCollector& other) { sketch_.merge(other.sketch_); }
  const QuantileSketch& sketch() const { return sketch_; }
  // The request's percents (validated here too, as a run over no segment
  // never validated them) looked up in the sketch; NaN for an empty sketch.
  std::expected<PercentilesMetricResult, AggregationError> into_final_result(
      const PercentilesAggregationReq& req) const;
  // IntermediatePercentiles { sketch_len: N }.
  std::string debug_string() const;

 private:
  QuantileSketch sketch_;
};

}  // namespace tessivo::aggregation
