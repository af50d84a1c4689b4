/*
 * Estimates percentiles from a sketch that counts values in bins of geometrically growing width.
 * QuantileSketch sends each value by sign to one of two SketchStore objects, or to a zero count,
 * and quantile walks these in ascending order of value until it reaches the wanted rank. A store
 * holds a run of consecutive bins starting at offset_, limited to kSketchMaxBins. When that limit
 * is passed, the smallest magnitudes lose accuracy first.
 */
#include "tessivo/aggregation/metric/percentiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/internal_fault.h"
#include "base/json_text.h"

namespace tessivo::aggregation {

namespace {

// The ratio between neighbouring bin edges. An accuracy of 0.01 would give 1.01 / 0.99, about
// 1.0202.
const double kGamma = (1 + kSketchRelativeAccuracy) / (1 - kSketchRelativeAccuracy);
const double kLnGamma = std::log(kGamma);

// Bin k holds the magnitudes in (gamma^(k-1), gamma^k].
int32_t key_of(double magnitude) {
  return static_cast<int32_t>(std::ceil(std::log(magnitude) / kLnGamma));
}

// The point of bin k whose relative distance to both ends is the accuracy.
double value_of(int32_t key) { return 2 * std::pow(kGamma, key) / (1 + kGamma); }

}  // namespace

// Makes room for a key and returns the key to count under, which is higher than the one asked for
// if that lies below the kept range. Callers must index with the returned key, since offset_ may
// have moved.
int32_t SketchStore::admit(int32_t key) {
  if (bins_.empty()) {
    bins_.assign(1, 0);
    offset_ = key;
    return key;
  }
  // Worked out in 64 bits, because the distance between two 32-bit keys may not fit in 32.
  int64_t lo = std::min(key, offset_);
  int64_t hi = std::max(key, max_key());
  if (hi - lo + 1 > static_cast<int64_t>(kSketchMaxBins))
    lo = hi - static_cast<int64_t>(kSketchMaxBins) + 1;
  // Growing downward inserts empty bins in front, so offset_ must drop by the same amount to keep
  // old counts on their keys.
  if (lo < offset_) {
    bins_.insert(bins_.begin(), static_cast<size_t>(offset_ - lo), 0);
    offset_ = static_cast<int32_t>(lo);
  }
  if (hi > max_key()) bins_.resize(static_cast<size_t>(hi - offset_ + 1), 0);
  // With a cap of 4, bins 1 to 4 and a new key 6, the range becomes 3 to 6 and the counts of bins
  // 1 and 2 move into bin 3. The total count is kept.
  if (lo > offset_) {
    // Past the cap: the smallest magnitudes fold into the lowest kept bin.
    auto fold = static_cast<std::ptrdiff_t>(lo - offset_);
    uint64_t folded = 0;
    for (std::ptrdiff_t i = 0; i < fold; ++i) folded += bins_[static_cast<size_t>(i)];
    bins_.erase(bins_.begin(), bins_.begin() + fold);
    offset_ = static_cast<int32_t>(lo);
    bins_[0] += folded;
  }
  return std::max(key, offset_);
}

void SketchStore::add(int32_t key, uint64_t count) {
  int32_t k = admit(key);
  bins_[static_cast<size_t>(k - offset_)] += count;
}

void SketchStore::merge(const SketchStore& other) {
  if (other.empty()) return;
  // Admitting both ends first sizes the store once, so the loop below does not grow it key by key.
  admit(other.min_key());
  admit(other.max_key());
  for (int32_t k = other.min_key(); k <= other.max_key(); ++k)
    if (uint64_t c = other.count_at(k); c != 0) add(k, c);
}

void QuantileSketch::add(double value) {
  ++count_;
  sum_ += value;
  // fmin and fmax pass over a NaN, while the sum takes it on.
  min_ = std::fmin(min_, value);
  max_ = std::fmax(max_, value);
  // NaN and tiny magnitudes are counted as zeros, since neither has a usable logarithm bin. This
  // keeps count_ equal to the total over both stores and the zeros.
  if (std::isnan(value) || std::fabs(value) < kSketchMinMagnitude) {
    ++zero_count_;
  } else if (value > 0) {
    // An infinity is lowered to the largest finite double, because its logarithm would not fit an
    // integer key.
    positive_.add(key_of(std::min(value, std::numeric_limits<double>::max())));
  } else {
    negative_.add(key_of(std::min(-value, std::numeric_limits<double>::max())));
  }
}

void QuantileSketch::merge(const QuantileSketch& other) {
  if (other.count_ == 0) return;
  positive_.merge(other.positive_);
  negative_.merge(other.negative_);
  zero_count_ += other.zero_count_;
  count_ += other.count_;
  sum_ += other.sum_;
  min_ = std::fmin(min_, other.min_);
  max_ = std::fmax(max_, other.max_);
}

std::optional<double> QuantileSketch::quantile(double q) const {
  // Written as a negated range test so that NaN, which fails both comparisons, is caught too.
  if (!(q >= 0 && q <= 1)) pw::internal_fault("quantile {} outside 0 to 1", q);
  if (count_ == 0) return std::nullopt;
  if (q == 0) return min_;
  if (q == 1) return max_;
  // The item at index floor(q * (count - 1)) of the sorted values.
  double rank = q * static_cast<double>(count_ - 1);
  // Four values at q 0.5 give rank 1.5, and the first bin to bring seen above it holds the second
  // value.
  double seen = 0;
  double estimate = max_;
  bool found = false;
  if (!negative_.empty()) {
    // Negative values are binned by magnitude, so the highest key holds the lowest values and the
    // walk goes downward.
    for (int32_t k = negative_.max_key(); k >= negative_.min_key() && !found; --k) {
      seen += static_cast<double>(negative_.count_at(k));
      if (seen > rank) {
        estimate = -value_of(k);
        found = true;
      }
    }
  }
  if (!found) {
    seen += static_cast<double>(zero_count_);
    if (seen > rank) {
      estimate = 0;
      found = true;
    }
  }
  if (!found && !positive_.empty()) {
    for (int32_t k = positive_.min_key(); k <= positive_.max_key() && !found; ++k) {
      seen += static_cast<double>(positive_.count_at(k));
      if (seen > rank) {
        estimate = value_of(k);
        found = true;
      }
    }
  }
  // The middle of a bin can lie outside the data; the clamp makes a single repeated value come
  // back exactly.
  return std::clamp(estimate, min_, max_);
}

std::string format_percentile(double percent) {
  std::string text = pw::json::float_display(percent);
  // Whole percentages get a decimal part, so 50 becomes "50.0" while 99.9 stays as it is.
  if (text.find('.') == std::string::npos && std::isfinite(percent)) text += ".0";
  return text;
}

std::expected<PercentilesMetricResult, AggregationError> PercentilesCollector::into_final_result(
    const PercentilesAggregationReq& req) const {
  // Checked first, so that a rejected request returns its error before any quantile is computed.
  if (auto ok = req.validate(); !ok) return std::unexpected(std::move(ok.error()));
  auto value_at = [&](double percent) {
    // An empty sketch has no quantiles, and each requested percentile is then NaN.
    return sketch_.quantile(percent / 100).value_or(std::numeric_limits<double>::quiet_NaN());
  };
  std::vector<double> percents = req.percents_or_default();
  PercentilesMetricResult out;
  if (req.keyed) {
    std::map<std::string, double> keyed;
    // Keys sort as text, which puts "25.0" before "5.0", and a repeated percentage leaves one
    // entry. The list form below keeps the request's order and its repeats.
    for (double p : percents) keyed.insert_or_assign(format_percentile(p), value_at(p));
    out.values = std::move(keyed);
  } else {
    std::vector<PercentileValuesVecEntry> list;
    for (double p : percents) list.push_back({p, value_at(p)});
    out.values = std::move(list);
  }
  return out;
}

std::string PercentilesCollector::debug_string() const {
  return fmt::format("IntermediatePercentiles {{ sketch_len: {} }}", sketch_.bin_count());
}

}  // namespace tessivo::aggregation
