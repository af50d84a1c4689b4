// The bitpacked, linear and blockwise-linear codecs and the choice between
// them; the body layouts are drawn in tessivo/columnar/u64_codecs.h.
#include "tessivo/columnar/u64_codecs.h"

#include <cmath>

#include "base/byte_io.h"
#include "tessivo/common/bitpacker.h"

namespace tessivo::columnar {
namespace {

// Stores a column of u64 values in whichever offered codec is estimated to be smallest, and reads
// it back. Writing walks the values twice in the same order: the first walk feeds the statistics
// and every estimator, the second lets the winner write its body behind a codec byte. Loading
// reads that byte and the statistics, checks that the packed data is long enough, and builds a
// reader over the same bytes. The line codecs store a prediction plus a non-negative packed
// residual, and their arithmetic wraps modulo 2^64 on both sides.
constexpr size_t kBlockRows = 512;
constexpr size_t kChunk = 256;
// Added to signed deviations so that small negative ones do not wrap to huge values: -2 and 3
// become kMidPoint - 2 and kMidPoint + 3, which still compare in order and lie 5 apart.
constexpr uint64_t kMidPoint = (uint64_t{1} << 63) - 1;

uint8_t width_of(uint64_t x) { return compute_num_bits(x); }
// Rounds up to whole bytes: 10 rows of 3 bits are 30 bits, so 4 bytes.
uint64_t packed_bytes(uint64_t rows, uint8_t width) { return (rows * width + 7) / 8; }
// Applied to widths read from the bytes, so no unpacker is built with a stored width of 57 to 63
// or above 64.
bool valid_width(uint8_t w) { return w <= 56 || w == 64; }

// Calls f(value) for every value of a fresh walk.
template <typename F>
void for_each_value(const U64Iterable& values, F&& f) {
  auto it = values.boxed_iter();
  uint64_t buf[kChunk];
  for (size_t n; (n = it->next_chunk(buf)) > 0;) {
    for (size_t i = 0; i < n; ++i) f(buf[i]);
  }
}

// One codec's side of the contest. The calls run in order: collect for each value, finalize once,
// then estimate; serialize may follow only if estimate gave a size, and it writes the body without
// the codec byte.
class Estimator {
 public:
  virtual ~Estimator() = default;
  virtual void collect(uint64_t v) = 0;
  virtual void finalize() {}
  virtual std::optional<uint64_t> estimate(const ColumnStats& stats) const = 0;
  virtual IoResult<void> serialize(const ColumnStats& stats, const U64Iterable& values,
                                   Write& out) const = 0;
};

IoResult<void> write_vec(Write& out, const std::vector<uint8_t>& bytes) {
  return out.write_all(bytes);
}

// Stores (v - min) / gcd at one fixed width, so the statistics alone give the size and collect has
// nothing to do. With minimum 100 and gcd 20, the value 160 is stored as 3.
class BitpackedEstimator final : public Estimator {
 public:
  void collect(uint64_t) override {}
  std::optional<uint64_t> estimate(const ColumnStats& s) const override {
    return s.num_bytes() + packed_bytes(s.num_rows, width_of(s.amplitude()));
  }
  IoResult<void> serialize(const ColumnStats& s, const U64Iterable& values,
                           Write& out) const override {
    std::vector<uint8_t> bytes;
    s.serialize_into(bytes);
    const uint8_t w = width_of(s.amplitude());
    VecWriter sink(bytes);
    BitPacker packer;
    for_each_value(values,
                   [&](uint64_t v) { (void)packer.write((v - s.min_value) / s.gcd, w, sink); });
    (void)packer.close(sink);
    return write_vec(out, bytes);
  }
};

// Fits one line to the first 512 values and measures how far all values stray from it. Shorter
// columns never get a line, so they give no estimate and this codec cannot be chosen for them.
class LinearEstimator final : public Estimator {
 public:
  LinearEstimator() { buffer_.reserve(kBlockRows); }
  void collect(uint64_t v) override {
    if (!line_) {
      buffer_.push_back(v);
      if (buffer_.size() == kBlockRows) {
        line_ = Line::train(buffer_);
        // The training values are replayed so that the deviation range and the row counter start
        // at row 0.
        for (uint64_t b : buffer_) track(b);
        buffer_ = {};
      }
      return;
    }
    track(v);
  }
  void finalize() override {
    // Lowers or raises the line to the smallest deviation, so every residual becomes dev -
    // min_dev_, which is never negative. It must run once, after the last value and before the
    // size or the body is computed, since both use the final intercept.
    if (line_) line_->intercept = line_->intercept + min_dev_ - kMidPoint;
  }
  std::optional<uint64_t> estimate(const ColumnStats& s) const override {
    if (!line_) return std::nullopt;
    // The extra byte is the bit width stored after the line.
    return s.num_bytes() + line_->num_bytes() + 1 +
           packed_bytes(s.num_rows, width_of(max_dev_ - min_dev_));
  }
  IoResult<void> serialize(const ColumnStats& s, const U64Iterable& values,
                           Write& out) const override {
    std::vector<uint8_t> bytes;
    s.serialize_into(bytes);
    line_->serialize_into(bytes);
    const uint8_t w = width_of(max_dev_ - min_dev_);
    bytes.push_back(w);
    VecWriter sink(bytes);
    BitPacker packer;
    uint32_t r = 0;
    // The line predicts raw values, so neither the minimum nor the gcd is taken out first;
    // LinearReader adds the residual straight back.
    for_each_value(values, [&](uint64_t v) { (void)packer.write(v - line_->eval(r++), w, sink); });
    (void)packer.close(sink);
    return write_vec(out, bytes);
  }

 private:
  void track(uint64_t v) {
    // rows_ is the index of the value being tracked, so values must arrive in row order.
    const uint64_t dev = v - line_->eval(rows_) + kMidPoint;
    min_dev_ = std::min(min_dev_, dev);
    max_dev_ = std::max(max_dev_, dev);
    ++rows_;
  }
  std::optional<Line> line_;
  std::vector<uint64_t> buffer_;
  uint64_t min_dev_ = ~uint64_t{0};
  uint64_t max_dev_ = 0;
  uint32_t rows_ = 0;
};

// Fits a separate line to each run of 512 values, which suits data whose trend changes. The gcd is
// not known until the first walk ends, so the sizes are gathered on raw values and corrected in
// estimate, while serialize fits lines to the reduced values.
class BlockwiseEstimator final : public Estimator {
 public:
  BlockwiseEstimator() { block_.reserve(kBlockRows); }
  void collect(uint64_t v) override {
    block_.push_back(v);
    if (block_.size() == kBlockRows) flush_block_estimate();
  }
  // Accounts for the last block when it is not full.
  void finalize() override { flush_block_estimate(); }
  std::optional<uint64_t> estimate(const ColumnStats& s) const override {
    // The 4 bytes are the table length at the end of the body.
    uint64_t e = s.num_bytes() + meta_bytes_ + values_bytes_ + 4;
    if (s.gcd >= 2) {
      const float g = float(s.gcd);
      // Dividing by the gcd saves about floor(log2(gcd)) bits a value: gcd 10 over 1000 rows saves
      // 3 * 1000 / 8 = 375 bytes. This makes the result an approximation.
      const float saved = std::floor(std::log2(g)) * float(s.num_rows) * 0.125f;
      const uint64_t cut = uint64_t(saved);
      // Stops at 0, as the subtraction would otherwise wrap and make the codec look enormous.
      e = cut > e ? 0 : e - cut;
    }
    return e;
  }
  IoResult<void> serialize(const ColumnStats& s, const U64Iterable& values,
                           Write& out) const override {
    std::vector<uint8_t> bytes;
    s.serialize_into(bytes);
    std::vector<uint8_t> table;
    VecWriter sink(bytes);
    BitPacker packer;
    std::vector<uint64_t> block;
    block.reserve(kBlockRows);
    auto flush = [&] {
      const Line line = Line::train(block);
      uint64_t max_residual = 0;
      for (size_t i = 0; i < block.size(); ++i) {
        // Train sets the intercept to the lowest offset in the block, so the residuals are small
        // non-negative numbers.
        block[i] -= line.eval(uint32_t(i));
        max_residual = std::max(max_residual, block[i]);
      }
      const uint8_t w = width_of(max_residual);
      // One packer serves all blocks. A full block takes 512 * w bits, which is 64 * w bytes, so
      // the next one starts on a byte boundary and the reader can compute where.
      for (uint64_t r : block) (void)packer.write(r, w, sink);
      // Lines and widths are gathered apart, because the table goes after all the packed data.
      line.serialize_into(table);
      table.push_back(w);
      block.clear();
    };
    for_each_value(values, [&](uint64_t v) {
      block.push_back((v - s.min_value) / s.gcd);
      if (block.size() == kBlockRows) flush();
    });
    if (!block.empty()) flush();
    (void)packer.close(sink);
    bytes.insert(bytes.end(), table.begin(), table.end());
    // Written last so that a reader can find the start of the table from the end of the body.
    pw::ByteWriter(bytes).le<uint32_t>(uint32_t(table.size()));
    return write_vec(out, bytes);
  }

 private:
  void flush_block_estimate() {
    if (block_.empty()) return;
    const Line line = Line::train(block_);
    uint64_t m = 0;
    for (size_t i = 0; i < block_.size(); ++i) m = std::max(m, block_[i] - line.eval(uint32_t(i)));
    // Rounded up per block, to match blocks that start on byte boundaries.
    values_bytes_ += packed_bytes(block_.size(), width_of(m));
    meta_bytes_ += line.num_bytes() + 1;
    block_.clear();
  }
  std::vector<uint64_t> block_;
  uint64_t values_bytes_ = 0;
  uint64_t meta_bytes_ = 0;
};

std::unique_ptr<Estimator> make_estimator(CodecType c) {
  switch (c) {
    case CodecType::Bitpacked:
      return std::make_unique<BitpackedEstimator>();
    case CodecType::Linear:
      return std::make_unique<LinearEstimator>();
    case CodecType::BlockwiseLinear:
      return std::make_unique<BlockwiseEstimator>();
  }
  pw::internal_fault("unknown codec type {}", int(c));
}

// Readers keep the body's bytes alive through the OwnedBytes they hold.
class BitpackedReader final : public ColumnValues<uint64_t> {
 public:
  BitpackedReader(ColumnStats s, OwnedBytes data)
      : s_(s), data_(std::move(data)), unpacker_(width_of(s.amplitude())) {}
  uint64_t get_val(uint32_t r) const override {
    return s_.min_value + s_.gcd * unpacker_.get(r, data_.as_slice());
  }
  uint64_t min_value() const override { return s_.min_value; }
  uint64_t max_value() const override { return s_.max_value; }
  uint32_t num_vals() const override { return s_.num_rows; }
  // Turns the value range into a range of stored codes and searches those without decoding. With
  // minimum 100 and gcd 20, the range 110 to 150 becomes codes 1 to 2, the values 120 and 140.
  void get_row_ids_for_value_range(uint64_t low, uint64_t high, uint32_t start, uint32_t end,
                                   std::vector<uint32_t>& out) const override {
    out.clear();
    // A high bound under the minimum matches nothing, and it would wrap in the subtraction for hi.
    if (high < low || high < s_.min_value) return;
    // The low bound rounds up and the high one down, so a range that falls between two multiples,
    // such as 121 to 139, gives lo 2 and hi 1 and matches nothing.
    const uint64_t lo = low <= s_.min_value ? 0 : (low - s_.min_value + s_.gcd - 1) / s_.gcd;
    const uint64_t hi = (high - s_.min_value) / s_.gcd;
    end = std::min(end, s_.num_rows);
    if (start >= end || lo > hi) return;
    unpacker_.get_ids_for_value_range(lo, hi, start, end, data_.as_slice(), out);
  }

 private:
  ColumnStats s_;
  OwnedBytes data_;
  BitUnpacker unpacker_;
};

class LinearReader final : public ColumnValues<uint64_t> {
 public:
  LinearReader(ColumnStats s, Line line, uint8_t w, OwnedBytes data)
      : s_(s), line_(line), data_(std::move(data)), unpacker_(w) {}
  uint64_t get_val(uint32_t r) const override {
    return line_.eval(r) + unpacker_.get(r, data_.as_slice());
  }
  uint64_t min_value() const override { return s_.min_value; }
  uint64_t max_value() const override { return s_.max_value; }
  uint32_t num_vals() const override { return s_.num_rows; }

 private:
  ColumnStats s_;
  Line line_;
  OwnedBytes data_;
  BitUnpacker unpacker_;
};

struct Block {
  Line line;
  BitUnpacker unpacker;
  // Byte offset of the block's packed residuals within the reader's data.
  uint64_t data_start = 0;
};

class BlockwiseLinearReader final : public ColumnValues<uint64_t> {
 public:
  BlockwiseLinearReader(ColumnStats s, std::vector<Block> blocks, OwnedBytes data)
      : s_(s), blocks_(std::move(blocks)), data_(std::move(data)) {}
  uint64_t get_val(uint32_t r) const override {
    // The shift and mask are division and remainder by kBlockRows and must change with it: row
    // 1000 is entry 488 of block 1.
    const Block& b = blocks_[r >> 9];
    const uint32_t i = r & 511;
    const uint64_t residual = b.unpacker.get(i, data_.as_slice().subspan(size_t(b.data_start)));
    // The line predicts reduced values, so the gcd and minimum are applied only after the residual
    // is added.
    return s_.min_value + s_.gcd * (b.line.eval(i) + residual);
  }
  uint64_t min_value() const override { return s_.min_value; }
  uint64_t max_value() const override { return s_.max_value; }
  uint32_t num_vals() const override { return s_.num_rows; }

 private:
  ColumnStats s_;
  std::vector<Block> blocks_;
  OwnedBytes data_;
};

IoError invalid(const char* what) { return IoError::custom(IoErrorKind::InvalidData, what); }

template <typename T>
using Handle = std::shared_ptr<const ColumnValues<T>>;

// A concrete reader seen as values of T. The mapping column is instantiated
// over the final reader type, so a read is one direct call plus the mapping.
template <typename T, typename R>
Handle<T> typed(std::shared_ptr<const R> reader) {
  if constexpr (std::is_same_v<T, uint64_t>) {
    return reader;
  } else {
    return std::make_shared<const MonotonicMappingColumn<R, CodeToValue<T>>>(std::move(reader));
  }
}

template <typename T>
IoResult<Handle<T>> load_typed(const OwnedBytes& bytes);

}  // namespace

// Takes the slope from the first and last value and then the intercept that puts the line at or
// below every point. The slope is fixed point with 32 fraction bits: 10 to 40 over 4 values is (30
// << 32) / 3, or 10 a row.
Line Line::train(std::span<const uint64_t> ys) {
  PW_ASSERT(!ys.empty());
  const size_t n = ys.size();
  const uint64_t first = ys.front(), last = ys.back();
  // A single value has no slope, and n - 1 would be a zero divisor.
  if (n == 1) return Line{};
  Line line;
  const uint64_t d = last - first;
  // The wrapped difference tells the direction: up to 2^63 counts as rising, anything larger as
  // falling.
  if (d <= (uint64_t{1} << 63)) {
    // A difference of 2^32 or more would overflow the shift, so such data gets a flat line.
    line.slope = d >= (uint64_t{1} << 32) ? 0 : (d << 32) / (n - 1);
  } else {
    const uint64_t e = first - last;
    // The complement of q is -q - 1 modulo 2^64, which gives a falling line as an unsigned slope.
    line.slope = e >= (uint64_t{1} << 32) ? 0 : ~((e << 32) / (n - 1));
  }
  // Intercepts can wrap below zero, where a plain comparison would rank them highest. Measured
  // from a point 2^32 - 1 under the first value they order correctly: with first value 5, the
  // candidate -1 gets key 2^32 - 7 and the candidate 5 gets 2^32 - 1.
  const uint64_t offset = first - ((uint64_t{1} << 32) - 1);
  uint64_t best = 0, best_key = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t c = ys[i] - line.eval(uint32_t(i));
    const uint64_t key = c - offset;
    if (i == 0 || key < best_key) {
      best = c;
      best_key = key;
    }
  }
  line.intercept = best;
  return line;
}

// Must agree with serialize_into, because the estimators take their line sizes from it.
size_t Line::num_bytes() const { return vint_len(slope) + vint_len(intercept); }

void Line::serialize_into(std::vector<uint8_t>& out) const {
  vint_serialize_into_vec(slope, out);
  vint_serialize_into_vec(intercept, out);
}

IoResult<Line> Line::deserialize(ByteView& in) {
  auto slope = vint_deserialize(in);
  if (!slope) return std::unexpected(slope.error());
  auto intercept = vint_deserialize(in);
  if (!intercept) return std::unexpected(intercept.error());
  return Line{*slope, *intercept};
}

// Gives the body size without the codec byte, or nothing if the codec cannot take these values.
std::optional<uint64_t> estimate_codec(CodecType codec, const U64Iterable& values) {
  StatsCollector stats;
  auto est = make_estimator(codec);
  for_each_value(values, [&](uint64_t v) {
    stats.collect(v);
    est->collect(v);
  });
  est->finalize();
  return est->estimate(stats.stats());
}

IoResult<void> serialize_u64_based_column_values(const U64Iterable& values,
                                                 std::span<const CodecType> codecs, Write& out) {
  std::vector<std::pair<CodecType, std::unique_ptr<Estimator>>> ests;
  for (CodecType c : codecs) ests.emplace_back(c, make_estimator(c));
  StatsCollector collector;
  for_each_value(values, [&](uint64_t v) {
    collector.collect(v);
    for (auto& [c, e] : ests) e->collect(v);
  });
  for (auto& [c, e] : ests) e->finalize();
  const ColumnStats stats = collector.stats();
  const Estimator* best = nullptr;
  CodecType best_type = CodecType::Bitpacked;
  uint64_t best_size = 0;
  for (auto& [c, e] : ests) {
    const auto size = e->estimate(stats);
    // The strict comparison lets the codec listed first win a tie.
    if (size && (!best || *size < best_size)) {
      best = e.get();
      best_type = c;
      best_size = *size;
    }
  }
  // Reached when no codec was offered or none applies, for example Linear alone with fewer than
  // 512 values.
  if (!best) return io_fail(IoErrorKind::InvalidData, "No available applicable codec.");
  const uint8_t type = uint8_t(best_type);
  if (auto r = out.write_all(std::span<const uint8_t>(&type, 1)); !r) return r;
  return best->serialize(stats, values, out);
}

namespace {

template <typename T>
IoResult<Handle<T>> load_typed(const OwnedBytes& bytes) {
  if (bytes.is_empty() || bytes[0] >= 3) {
    return io_fail(IoErrorKind::InvalidData, "Failed to read codec type");
  }
  const auto type = CodecType(bytes[0]);
  ByteView in = bytes.as_slice().subspan(1);
  auto stats = ColumnStats::deserialize(in);
  if (!stats) return std::unexpected(stats.error());
  // Turns what is left of a view into an owned slice of the same bytes; the view must point into
  // bytes, as the offset comes from the two addresses.
  auto rest = [&](ByteView view) {
    return bytes.slice(size_t(view.data() - bytes.data()),
                       size_t(view.data() - bytes.data()) + view.size());
  };
  switch (type) {
    case CodecType::Bitpacked: {
      // The bitpacked width is not stored but derived from the statistics, just as the writer
      // derives it.
      const uint8_t w = width_of(stats->amplitude());
      // Checked once here, since get_val does not check the length on each read.
      if (in.size() < packed_bytes(stats->num_rows, w)) {
        return std::unexpected(invalid("Bitpacked column data is shorter than its rows need"));
      }
      return typed<T>(std::make_shared<const BitpackedReader>(*stats, rest(in)));
    }
    case CodecType::Linear: {
      auto line = Line::deserialize(in);
      if (!line) return std::unexpected(line.error());
      if (in.empty()) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
      const uint8_t w = in[0];
      in = in.subspan(1);
      if (!valid_width(w)) return std::unexpected(invalid("Invalid bit width in a linear column"));
      if (in.size() < packed_bytes(stats->num_rows, w)) {
        return std::unexpected(invalid("Linear column data is shorter than its rows need"));
      }
      return typed<T>(std::make_shared<const LinearReader>(*stats, *line, w, rest(in)));
    }
    case CodecType::BlockwiseLinear: {
      if (in.size() < 4) {
        return std::unexpected(invalid("Blockwise linear column is too short for its footer"));
      }
      const uint32_t table_len = pw::load_le<uint32_t>(in.data() + in.size() - 4);
      if (table_len > in.size() - 4) {
        return std::unexpected(invalid("Blockwise linear block table exceeds the column"));
      }
      const size_t data_len = in.size() - 4 - table_len;
      ByteView table = in.subspan(data_len, table_len);
      const size_t nblocks = (size_t(stats->num_rows) + kBlockRows - 1) / kBlockRows;
      std::vector<Block> blocks;
      // A table entry takes at least 3 bytes, one for each of two varints and one for the width.
      // The table length therefore caps the reservation when a damaged row count asks for far more
      // blocks.
      blocks.reserve(std::min<size_t>(nblocks, table_len / 3 + 1));
      uint64_t offset = 0;
      for (size_t k = 0; k < nblocks; ++k) {
        auto line = Line::deserialize(table);
        if (!line) return std::unexpected(line.error());
        if (table.empty())
          return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
        const uint8_t w = table[0];
        table = table.subspan(1);
        if (!valid_width(w)) {
          return std::unexpected(invalid("Invalid bit width in a blockwise linear column"));
        }
        blocks.push_back(Block{*line, BitUnpacker(w), offset});
        // The last block may be short: 1000 rows give 512 and then 488.
        const size_t rows = std::min(kBlockRows, size_t(stats->num_rows) - k * kBlockRows);
        if (offset + packed_bytes(rows, w) > data_len) {
          return std::unexpected(
              invalid("Blockwise linear column data is shorter than its rows need"));
        }
        // Advances by a full block of 512 values; only the last block can be shorter, and nothing
        // follows it.
        offset += uint64_t(64) * w;
      }
      return typed<T>(std::make_shared<const BlockwiseLinearReader>(*stats, std::move(blocks),
                                                                    rest(in.subspan(0, data_len))));
    }
  }
  return io_fail(IoErrorKind::InvalidData, "Failed to read codec type");
}

}  // namespace

IoResult<std::shared_ptr<const ColumnValues<uint64_t>>> load_u64_based_column_values(
    const OwnedBytes& bytes) {
  return load_typed<uint64_t>(bytes);
}

template <typename T>
IoResult<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values(
    const OwnedBytes& bytes) {
  return load_typed<T>(bytes);
}

// The template body is defined in this source file, so each value type that other sources load
// needs an instantiation here to link.
template IoResult<Handle<uint64_t>> load_u64_based_column_values<uint64_t>(const OwnedBytes&);
template IoResult<Handle<uint32_t>> load_u64_based_column_values<uint32_t>(const OwnedBytes&);
template IoResult<Handle<int64_t>> load_u64_based_column_values<int64_t>(const OwnedBytes&);
template IoResult<Handle<double>> load_u64_based_column_values<double>(const OwnedBytes&);
template IoResult<Handle<bool>> load_u64_based_column_values<bool>(const OwnedBytes&);
template IoResult<Handle<DateTime>> load_u64_based_column_values<DateTime>(const OwnedBytes&);

}  // namespace tessivo::columnar
