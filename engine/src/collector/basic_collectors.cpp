/*
 * Collectors that count matches, gather their addresses or build a histogram, plus a helper for
 * encoded facets. Each runs a segment through the shared collect_through_segment_collector, which
 * yields one partial result per segment. merge_fruits then combines the partial results into the
 * final one.
 */
#include "tessivo/collector/basic_collectors.h"

#include <algorithm>

#include "base/internal_fault.h"

namespace tessivo {

// These check the collector interface at compile time, so a signature that no longer fits fails
// here.
static_assert(Collector<Count>);
static_assert(Collector<DocSetCollector>);
static_assert(Collector<HistogramCollector>);

namespace {

// The name as a quoted string literal, with escapes.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Only quotes and backslashes are escaped; other characters, control characters included, pass
    // through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Result<uint64_t> Count::collect_segment(const Weight& weight, uint32_t segment_ord,
                                        const SegmentReader& reader) const {
  return collect_through_segment_collector(*this, weight, segment_ord, reader);
}

Result<uint64_t> Count::merge_fruits(std::vector<uint64_t> counts) const {
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return total;
}

Result<DocSetCollector::SegmentFruit> DocSetCollector::collect_segment(
    const Weight& weight, uint32_t segment_ord, const SegmentReader& reader) const {
  return collect_through_segment_collector(*this, weight, segment_ord, reader);
}

// Document ids repeat between segments, so each is paired with its segment ordinal: document 5 of
// segments 0 and 1 gives two addresses. Reserving the total first avoids regrowing the set during
// the inserts.
Result<DocSetCollector::Fruit> DocSetCollector::merge_fruits(
    std::vector<SegmentFruit> fruits) const {
  size_t total = 0;
  for (const auto& [ord, docs] : fruits) total += docs.size();
  Fruit out;
  out.reserve(total);
  for (const auto& [ord, docs] : fruits)
    for (uint32_t d : docs) out.insert(DocAddress{ord, d});
  return out;
}

HistogramCollector::HistogramCollector(std::string field, uint64_t min_value, uint64_t bucket_width,
                                       size_t num_buckets)
    : field_(std::move(field)),
      min_value_(min_value),
      bucket_width_(bucket_width),
      num_buckets_(num_buckets) {
  PW_ASSERT_MSG(bucket_width > 0, "the bucket width must be above 0");
}

// A failed lookup is passed on as it is, while a column that is simply absent becomes a schema
// error. A segment without the field thus fails the collection instead of adding zeros.
Result<HistogramCollector::SegmentCollector> HistogramCollector::for_segment(
    uint32_t, const SegmentReader& reader) const {
  auto column = reader.fast_fields().u64_lenient(field_);
  if (!column) return std::unexpected(std::move(column.error()));
  if (!*column)
    return std::unexpected(
        TessivoError::schema_error("Fast field not available: '" + quoted(field_) + "'"));
  return SegmentCollector(std::move((*column)->first), min_value_, bucket_width_, num_buckets_);
}

Result<HistogramCollector::SegmentFruit> HistogramCollector::collect_segment(
    const Weight& weight, uint32_t segment_ord, const SegmentReader& reader) const {
  return collect_through_segment_collector(*this, weight, segment_ord, reader);
}

Result<HistogramCollector::Fruit> HistogramCollector::merge_fruits(
    std::vector<SegmentFruit> fruits) const {
  // With no segments the result is still num_buckets_ zeros, so callers can index it as usual.
  if (fruits.empty()) return Fruit(num_buckets_, 0);
  // The last histogram serves as the accumulator, which saves an allocation; addition makes the
  // order irrelevant. [1, 0, 2] and [0, 3, 1] give [1, 3, 3].
  Fruit total = std::move(fruits.back());
  fruits.pop_back();
  for (const SegmentFruit& f : fruits) {
    // The loop below indexes total by the length of f, so unequal lengths must stop here.
    PW_ASSERT_MSG(f.size() == total.size(), "assertion failed: left == right");
    for (size_t i = 0; i < f.size(); ++i) total[i] += f[i];
  }
  return total;
}

// Counts the zero bytes that separate path steps: a, 0, b gives 1, and an empty span gives 0.
size_t facet_depth(std::span<const uint8_t> encoded) {
  return static_cast<size_t>(std::count(encoded.begin(), encoded.end(), uint8_t{0}));
}

}  // namespace tessivo
