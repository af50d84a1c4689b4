// The compact-space codec; the layout is drawn in
// tessivo/columnar/compact_space.h.
#include "tessivo/columnar/compact_space.h"

#include <algorithm>
#include <bit>
#include <set>

#include "base/byte_io.h"
#include "tessivo/common/bitpacker.h"

namespace tessivo::columnar {
namespace {

// Stores a column of 128-bit integers as bit-packed codes of at most 32 bits, by cutting large
// unused gaps out of the value range and numbering what remains from 1 upwards. Writing goes from
// the sorted distinct values through build() and finish() to the packed codes, followed by a
// footer and its length. Opening works backwards from that length, rebuilds the same ranges and
// hands them to readers that return either the values or the raw codes. Codes rise with the
// values, so a range query on values becomes a range query on codes and needs no row decoded.
constexpr u128 kMax = ~u128{0};
// In bits: build() weighs this charge for each removed blank against the bits saved over all rows.
constexpr uint64_t kBlankCost = 36;

// Returns 0 for 0; with a nonzero high half the result is that half's own width plus 64.
unsigned bit_len(u128 x) {
  const uint64_t hi = uint64_t(x >> 64), lo = uint64_t(x);
  if (hi) return 128 - std::countl_zero(hi);
  return lo ? 64 - std::countl_zero(lo) : 0;
}

struct Blank {
  u128 start, end;  // inclusive
  // Would wrap to 0 for [0, kMax], but build() only makes blanks that leave out at least one
  // value.
  u128 size() const { return end - start + 1; }
};

// Turns disjoint blanks into the ranges between them and numbers these without holes. With values
// 10, 11, 12 and 100 and blanks [0, 9], [13, 99] and [101, kMax], the ranges are [10, 12] with
// codes 1 to 3 and [100, 100] with code 4.
CompactSpace finish(std::vector<Blank> blanks) {
  // Without blanks the space is the single range [0, 0] (the space of no
  // values).
  if (blanks.empty()) return CompactSpace({RangeMapping{0, 0, 1}});
  std::sort(blanks.begin(), blanks.end(),
            [](const Blank& a, const Blank& b) { return a.start < b.start; });
  std::vector<RangeMapping> ranges;
  u128 next = 0;     // first value not yet covered or removed
  bool open = true;  // whether next is meaningful (false after a blank ending at kMax)
  for (const Blank& b : blanks) {
    if (b.start > next) ranges.push_back({next, b.start - 1, 0});
    // Adding 1 to kMax would wrap next to 0 and bring back the whole space as a range.
    if (b.end == kMax) {
      open = false;
      break;
    }
    next = b.end + 1;
  }
  if (open) ranges.push_back({next, kMax, 0});
  if (ranges.empty()) ranges.push_back({0, 0, 0});
  uint32_t code = 1;
  for (auto& r : ranges) {
    r.compact_start = code;
    code += uint32_t(r.end - r.start + 1);
  }
  return CompactSpace(std::move(ranges));
}

IoError invalid(std::string message) {
  return IoError::custom(IoErrorKind::InvalidData, std::move(message));
}

}  // namespace

// The opened body: the compact space, the footer fields and the codes.
class CompactSpaceDecompressor {
 public:
  CompactSpace space;
  u128 min_value = 0, max_value = 0;
  uint32_t num_vals = 0;
  uint8_t num_bits = 0;
  OwnedBytes codes;

  // Parses from the end: the last four bytes give the footer length, and whatever precedes the
  // footer is codes. The compact_start of each range is not stored but recounted from 1, just as
  // finish() assigns it.
  static IoResult<CompactSpaceDecompressor> open(const OwnedBytes& bytes) {
    if (bytes.len() < 4) return std::unexpected(invalid("Compact space body is too short"));
    const uint32_t t = pw::load_le<uint32_t>(bytes.data() + bytes.len() - 4);
    // The length covers the eight bytes that open the footer, but not its own four. Both limits
    // keep the subtractions below from wrapping.
    if (t < 8 || t > bytes.len() - 4) {
      return std::unexpected(invalid("Compact space footer exceeds the body"));
    }
    const size_t codes_len = bytes.len() - 4 - t;
    // Skips the eight bytes the writer fills with zeros.
    ByteView in = bytes.as_slice().subspan(codes_len + 8, t - 8);
    CompactSpaceDecompressor d;
    auto min = deserialize_vint_u128(in);
    if (!min) return std::unexpected(min.error());
    auto max = deserialize_vint_u128(in);
    if (!max) return std::unexpected(max.error());
    auto n = deserialize_vint_u128(in);
    if (!n) return std::unexpected(n.error());
    if (in.empty()) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    d.min_value = *min;
    d.max_value = *max;
    d.num_vals = uint32_t(*n);
    d.num_bits = in[0];
    in = in.subspan(1);
    if (!(d.num_bits <= 56 || d.num_bits == 64)) {
      return std::unexpected(invalid("Invalid code width in a compact space column"));
    }
    auto count = vint_deserialize(in);
    if (!count) return std::unexpected(count.error());
    // A range takes at least two bytes, so a count above the bytes left cannot be valid. Zero is
    // refused because compact_to_u128() reads a range without checking that one exists.
    if (*count == 0 || *count > in.size()) {
      return std::unexpected(invalid("Invalid range count in a compact space column"));
    }
    std::vector<RangeMapping> ranges;
    u128 prev_end = 0;
    uint32_t code = 1;
    for (uint64_t i = 0; i < *count; ++i) {
      auto gap = deserialize_vint_u128(in);
      if (!gap) return std::unexpected(gap.error());
      auto len = deserialize_vint_u128(in);
      if (!len) return std::unexpected(len.error());
      // Each start is a distance from the previous end, with 0 before the first: [10, 12] and
      // [100, 100] are stored as 10, 2, 88, 0.
      const u128 start = prev_end + *gap;
      ranges.push_back({start, start + *len, code});
      code += uint32_t(*len + 1);
      prev_end = start + *len;
    }
    // Rounded up to whole bytes, so four rows of 3 bits need 2. The product is taken in 64 bits
    // because 32 could overflow.
    if ((uint64_t(d.num_vals) * d.num_bits + 7) / 8 > codes_len) {
      return std::unexpected(invalid("Compact space codes are shorter than their rows need"));
    }
    d.space = CompactSpace(std::move(ranges));
    d.codes = bytes.slice(0, codes_len);
    return d;
  }

  // Needs a row below num_vals and an unpacker built with this body's num_bits.
  uint32_t code(uint32_t row, const BitUnpacker& u) const {
    return uint32_t(u.get(row, codes.as_slice()));
  }

  // Finds rows in [start, end) whose value lies in the inclusive [lo, hi]. A bound inside a blank
  // moves inwards: lo up to the next code, hi down to the previous one. With ranges [10, 12] and
  // [100, 100], the query 11 to 50 becomes codes 2 to 3. The early returns leave out empty, as it
  // is cleared first.
  void rows_for(u128 lo, u128 hi, uint32_t start, uint32_t end, const BitUnpacker& u,
                std::vector<uint32_t>& out) const {
    out.clear();
    const auto& ranges = space.ranges();
    if (hi < lo || ranges.empty()) return;
    const auto lo_code = space.u128_to_next_compact(lo);
    if (!lo_code) return;
    std::optional<uint32_t> hi_code = space.u128_to_compact(hi);
    if (!hi_code) {
      // The last code of the last range that starts at or below hi.
      auto it = std::upper_bound(ranges.begin(), ranges.end(), hi,
                                 [](u128 v, const RangeMapping& r) { return v < r.start; });
      if (it == ranges.begin()) return;
      --it;
      hi_code = it->compact_start + uint32_t(it->end - it->start);
    }
    // Happens when both bounds fall into the same blank: 13 to 99 gives lo code 4 and hi code 3.
    if (*hi_code < *lo_code) return;
    end = std::min(end, num_vals);
    if (start >= end) return;
    u.get_ids_for_value_range(*lo_code, *hi_code, start, end, codes.as_slice(), out);
  }
};

namespace {

class U128Reader final : public ColumnValues<u128> {
 public:
  explicit U128Reader(CompactSpaceDecompressor d) : d_(std::move(d)), u_(d_.num_bits) {}
  u128 get_val(uint32_t r) const override { return d_.space.compact_to_u128(d_.code(r, u_)); }
  u128 min_value() const override { return d_.min_value; }
  u128 max_value() const override { return d_.max_value; }
  uint32_t num_vals() const override { return d_.num_vals; }
  void get_row_ids_for_value_range(u128 lo, u128 hi, uint32_t start, uint32_t end,
                                   std::vector<uint32_t>& out) const override {
    d_.rows_for(lo, hi, start, end, u_, out);
  }

 private:
  CompactSpaceDecompressor d_;
  // Must stay declared after d_, since the constructor builds it from d_.num_bits.
  BitUnpacker u_;
};

// The leading row count is read only to step over it; the readers take num_vals from the footer.
IoResult<CompactSpaceDecompressor> open_body(const OwnedBytes& bytes) {
  ByteView in = bytes.as_slice();
  auto n = vint_deserialize(in);
  if (!n) return std::unexpected(n.error());
  if (in.empty()) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  if (in[0] != 1) return std::unexpected(invalid("Unknown code `" + std::to_string(in[0]) + ".`"));
  // Bytes used by the row count, plus one for the codec byte.
  const size_t header = bytes.len() - in.size() + 1;
  return CompactSpaceDecompressor::open(bytes.slice(header, bytes.len()));
}

}  // namespace

// Expects values sorted and free of duplicates; a repeated value would make the gap subtraction
// wrap to a huge blank. num_rows counts rows with their duplicates, because each row pays for the
// code width. Returns nullopt when the codes cannot be brought down to 32 bits.
std::optional<CompactSpace> CompactSpace::build(std::span<const u128> values, uint32_t num_rows) {
  if (values.empty()) return finish({});
  const u128 min = values.front(), max = values.back();
  std::vector<Blank> removed;
  if (min > 0) removed.push_back({0, min - 1});
  if (max < kMax) removed.push_back({max + 1, kMax});
  std::vector<Blank> candidates;
  for (size_t i = 1; i < values.size(); ++i) {
    if (values[i] - values[i - 1] - 1 >= 3)
      candidates.push_back({values[i - 1] + 1, values[i] - 1});
  }
  // Largest first; equal sizes by position.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Blank& a, const Blank& b) { return a.size() > b.size(); });
  // Number of values from min to max inclusive; the full 2^128 does not fit, so it is held at
  // kMax.
  u128 amplitude = max - min == kMax ? kMax : max - min + 1;
  unsigned bits = bit_len(amplitude);
  std::vector<Blank> staged;
  u128 staged_sum = 0;
  // Blanks are staged until together they shorten the code, as one alone may save nothing. Those
  // still staged at the end are not removed, so their values keep codes.
  for (const Blank& b : candidates) {
    staged_sum += b.size();
    staged.push_back(b);
    const u128 new_amplitude = amplitude - staged_sum;
    const unsigned new_bits = bit_len(new_amplitude);
    if (new_bits == bits) continue;
    // Values 10, 11, 12 and 100 span 91 values, or 7 bits; dropping [13, 99] leaves 4 values and 3
    // bits. At 100 rows that saves 400 bits for a cost of 36, so the blank goes; at 9 rows it
    // saves just 36 and stays staged. Above 32 bits cost is ignored, because the codes have to
    // fit.
    if (bits <= 32 && staged.size() * kBlankCost >= uint64_t(num_rows) * (bits - new_bits))
      continue;
    removed.insert(removed.end(), staged.begin(), staged.end());
    staged.clear();
    staged_sum = 0;
    amplitude = new_amplitude;
    bits = new_bits;
  }
  if (bits > 32) return std::nullopt;
  return finish(std::move(removed));
}

// Ranges are sorted and disjoint, so only the last one starting at or below v can hold it. A value
// in a blank gives nullopt.
std::optional<uint32_t> CompactSpace::u128_to_compact(u128 v) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v,
                             [](u128 x, const RangeMapping& r) { return x < r.start; });
  if (it == ranges_.begin()) return std::nullopt;
  --it;
  if (v > it->end) return std::nullopt;
  return it->compact_start + uint32_t(v - it->start);
}

// Rounds a value in a blank up to the first code of the following range; nullopt means v lies
// above the last range.
std::optional<uint32_t> CompactSpace::u128_to_next_compact(u128 v) const {
  if (auto c = u128_to_compact(v)) return c;
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), v,
                             [](u128 x, const RangeMapping& r) { return x < r.start; });
  if (it == ranges_.end()) return std::nullopt;
  return it->compact_start;
}

// Expects a code this space has assigned, from 1 to last_code().
u128 CompactSpace::compact_to_u128(uint32_t code) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), code,
                             [](uint32_t c, const RangeMapping& r) { return c < r.compact_start; });
  if (it != ranges_.begin()) --it;
  return it->start + (code - it->compact_start);
}

uint32_t CompactSpace::last_code() const {
  const RangeMapping& r = ranges_.back();
  return r.compact_start + uint32_t(r.end - r.start);
}

// The body is assembled in memory and written at the end, so a column that cannot be compacted
// leaves out untouched.
IoResult<void> serialize_column_values_u128(std::span<const u128> values, Write& out) {
  const std::set<u128> distinct(values.begin(), values.end());
  const std::vector<u128> sorted(distinct.begin(), distinct.end());
  const uint32_t num_rows = uint32_t(values.size());
  auto space = CompactSpace::build(sorted, num_rows);
  if (!space) {
    return io_fail(IoErrorKind::InvalidInput,
                   "The values of this column cannot be compacted into 32-bit codes");
  }
  const u128 min = sorted.empty() ? 0 : sorted.front();
  const u128 max = sorted.empty() ? 0 : sorted.back();
  // Codes start at 1, so the width is at least one bit, even for an empty column, whose space is
  // [0, 0].
  const uint8_t num_bits = uint8_t(32 - std::countl_zero(space->last_code()));
  std::vector<uint8_t> bytes;
  vint_serialize_into_vec(num_rows, bytes);
  bytes.push_back(1);
  VecWriter sink(bytes);
  BitPacker packer;
  for (u128 v : values) {
    const auto code = space->u128_to_compact(v);
    if (!code) {
      return io_fail(IoErrorKind::InvalidData,
                     "Could not convert value to compact_space. This is a bug.");
    }
    (void)packer.write(*code, num_bits, sink);
  }
  (void)packer.flush(sink);
  // Taken after the flush, so that a partly filled last byte still counts as codes.
  const size_t footer_start = bytes.size();
  bytes.insert(bytes.end(), 8, 0);
  serialize_vint_u128(min, bytes);
  serialize_vint_u128(max, bytes);
  serialize_vint_u128(num_rows, bytes);
  bytes.push_back(num_bits);
  vint_serialize_into_vec(space->ranges().size(), bytes);
  u128 prev_end = 0;
  for (size_t i = 0; i < space->ranges().size(); ++i) {
    const RangeMapping& r = space->ranges()[i];
    serialize_vint_u128(i == 0 ? r.start : r.start - prev_end, bytes);
    serialize_vint_u128(r.end - r.start, bytes);
    prev_end = r.end;
  }
  // The size is taken before these four bytes are appended, which is why open() subtracts them
  // separately.
  pw::ByteWriter(bytes).le<uint32_t>(uint32_t(bytes.size() - footer_start));
  return out.write_all(bytes);
}

IoResult<std::shared_ptr<const ColumnValues<u128>>> open_u128(const OwnedBytes& bytes) {
  auto d = open_body(bytes);
  if (!d) return std::unexpected(d.error());
  return std::make_shared<const U128Reader>(std::move(*d));
}

IoResult<std::shared_ptr<const ColumnValues<Ipv6Octets>>> open_u128_mapped(
    const OwnedBytes& bytes) {
  auto d = open_body(bytes);
  if (!d) return std::unexpected(d.error());
  return std::make_shared<const MonotonicMappingColumn<U128Reader, CodeToValue<Ipv6Octets>>>(
      std::make_shared<const U128Reader>(std::move(*d)));
}

CompactSpaceU64Accessor::CompactSpaceU64Accessor(std::unique_ptr<const CompactSpaceDecompressor> d)
    : d_(std::move(d)), u_(d_->num_bits) {}

// Defined here because unique_ptr needs the complete CompactSpaceDecompressor to delete it.
CompactSpaceU64Accessor::~CompactSpaceU64Accessor() = default;

IoResult<std::shared_ptr<const CompactSpaceU64Accessor>> CompactSpaceU64Accessor::open(
    const OwnedBytes& bytes) {
  auto d = open_body(bytes);
  if (!d) return std::unexpected(d.error());
  return std::shared_ptr<const CompactSpaceU64Accessor>(
      new CompactSpaceU64Accessor(std::make_unique<const CompactSpaceDecompressor>(std::move(*d))));
}

uint64_t CompactSpaceU64Accessor::get_val(uint32_t r) const { return d_->code(r, u_); }

// 0 is no value's code, so it marks a minimum outside the ranges. An empty column stores 0 as its
// minimum and reports code 1.
uint64_t CompactSpaceU64Accessor::min_value() const {
  return d_->space.u128_to_compact(d_->min_value).value_or(0);
}

uint64_t CompactSpaceU64Accessor::max_value() const {
  return d_->space.u128_to_compact(d_->max_value).value_or(0);
}

uint32_t CompactSpaceU64Accessor::num_vals() const { return d_->num_vals; }

// lo and hi are codes here. They become values only because rows_for() takes values, and it maps
// them back to the same codes.
void CompactSpaceU64Accessor::get_row_ids_for_value_range(uint64_t lo, uint64_t hi, uint32_t start,
                                                          uint32_t end,
                                                          std::vector<uint32_t>& out) const {
  d_->rows_for(compact_to_u128(uint32_t(lo)), compact_to_u128(uint32_t(hi)), start, end, u_, out);
}

u128 CompactSpaceU64Accessor::compact_to_u128(uint32_t code) const {
  return d_->space.compact_to_u128(code);
}

std::optional<uint32_t> CompactSpaceU64Accessor::u128_to_compact(u128 v) const {
  return d_->space.u128_to_compact(v);
}

std::optional<uint32_t> CompactSpaceU64Accessor::u128_to_next_compact(u128 v) const {
  return d_->space.u128_to_next_compact(v);
}

// Rows read as codes, which compare in the same order as the values but need the accessor's
// compact_to_u128() to become values again.
IoResult<std::shared_ptr<const ColumnValues<uint64_t>>> open_u128_as_compact_u64(
    const OwnedBytes& bytes) {
  auto a = CompactSpaceU64Accessor::open(bytes);
  if (!a) return std::unexpected(a.error());
  return std::shared_ptr<const ColumnValues<uint64_t>>(std::move(*a));
}

}  // namespace tessivo::columnar
