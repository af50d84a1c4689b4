// Dense row -> value sequences of the columnar fast fields: the read
// interface `ColumnValues`, its small in-memory implementations, and
// `U64Iterable`, the two-pass value source the codec writers read from.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "base/internal_fault.h"

namespace tessivo::columnar {

// Values by row (rows 0 .. num_vals() - 1). Implementations are immutable and
// shared between threads through shared_ptr.
template <typename T>
class ColumnValues {
 public:
  virtual ~ColumnValues() = default;

  // The value of row. Requires row < num_vals().
  virtual T get_val(uint32_t row) const = 0;
  // A lower and an upper bound of all values (the codecs give the exact
  // minimum and maximum).
  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual uint32_t num_vals() const = 0;

  // output[i] = get_val(rows[i]). Requires equal lengths.
  virtual void get_vals(std::span<const uint32_t> rows, std::span<T> output) const {
    fill_vals(rows, output);
  }
  void get_vals_opt(std::span<const uint32_t> rows, std::span<std::optional<T>> output) const {
    fill_vals(rows, output);
  }
  // output[i] = get_val(start + i).
  virtual void get_range(uint64_t start, std::span<T> output) const {
    for (size_t i = 0; i < output.size(); ++i) output[i] = get_val(uint32_t(start + i));
  }
  // Replaces output with the rows of [start, min(end, num_vals())), in
  // increasing order, whose value lies in [low, high].
  virtual void get_row_ids_for_value_range(T low, T high, uint32_t start, uint32_t end,
                                           std::vector<uint32_t>& output) const {
    output.clear();
    if (high < low) return;
    end = std::min(end, num_vals());
    for (uint32_t r = start; r < end; ++r) {
      const T v = get_val(r);
      if (low <= v && v <= high) output.push_back(r);
    }
  }

  // Walks the values of rows 0 .. num_vals() - 1 in order, reading them in
  // chunks through get_range. Borrows the sequence.
  class Iter {
   public:
    explicit Iter(const ColumnValues& values) : values_(values), end_(values.num_vals()) {}
    std::optional<T> next() {
      if (pos_ == len_) {
        if (row_ == end_) return std::nullopt;
        len_ = std::min<uint32_t>(kChunk, end_ - row_);
        values_.get_range(row_, std::span<T>(chunk_.data(), len_));
        row_ += len_;
        pos_ = 0;
      }
      return chunk_[pos_++];
    }

   private:
    static constexpr uint32_t kChunk = 64;
    const ColumnValues& values_;
    std::array<T, kChunk> chunk_{};
    uint32_t row_ = 0;  // next row to fetch
    uint32_t end_;
    uint32_t pos_ = 0;  // next entry of chunk_
    uint32_t len_ = 0;  // entries in chunk_
  };
  Iter iter() const { return Iter(*this); }

  // The handle as a handle of the concrete type Target when it points at
  // one; otherwise the same handle back, as the error value.
  template <typename Target>
  static std::expected<std::shared_ptr<const Target>, std::shared_ptr<const ColumnValues>>
  downcast_arc(std::shared_ptr<const ColumnValues> values) {
    if (auto target = std::dynamic_pointer_cast<const Target>(values)) return target;
    return std::unexpected(std::move(values));
  }

 private:
  // Four rows per round, then the rest.
  template <typename O>
  void fill_vals(std::span<const uint32_t> rows, std::span<O> output) const {
    PW_ASSERT_MSG(rows.size() == output.size(), "assertion failed: indexes.len() == output.len()");
    size_t i = 0;
    for (; i + 4 <= rows.size(); i += 4) {
      output[i] = get_val(rows[i]);
      output[i + 1] = get_val(rows[i + 1]);
      output[i + 2] = get_val(rows[i + 2]);
      output[i + 3] = get_val(rows[i + 3]);
    }
    for (; i < rows.size(); ++i) output[i] = get_val(rows[i]);
  }
};

// The values of an empty column: no rows.
class EmptyColumnValues final : public ColumnValues<uint64_t> {
 public:
  uint64_t get_val(uint32_t) const override {
    pw::internal_fault(std::string("Internal Error: Called get_val of empty column."));
  }
  uint64_t min_value() const override { return 0; }
  uint64_t max_value() const override { return 0; }
  uint32_t num_vals() const override { return 0; }
};

// An owned vector of values with its minimum and maximum.
class VecColumn final : public ColumnValues<uint64_t> {
 public:
  explicit VecColumn(std::vector<uint64_t> values) : values_(std::move(values)) {
    if (!values_.empty()) {
      auto [lo, hi] = std::minmax_element(values_.begin(), values_.end());
      min_ = *lo;
      max_ = *hi;
    }
  }
  uint64_t get_val(uint32_t row) const override {
    PW_ASSERT(row < values_.size());
    return values_[row];
  }
  uint64_t min_value() const override { return min_; }
  uint64_t max_value() const override { return max_; }
  uint32_t num_vals() const override { return uint32_t(values_.size()); }
  // Requires [start, start + output.size()) inside the vector.
  void get_range(uint64_t start, std::span<uint64_t> output) const override {
    PW_ASSERT(start <= values_.size() && output.size() <= values_.size() - start);
    std::copy_n(values_.begin() + ptrdiff_t(start), output.size(), output.begin());
  }
  std::span<const uint64_t> values() const { return values_; }

 private:
  std::vector<uint64_t> values_;
  uint64_t min_ = 0;
  uint64_t max_ = 0;
};

// A source of u64 values that can be walked any number of times, each walk
// from the first value, in chunks (so a walk costs one indirect call per
// chunk, not per value).
class U64Iterable {
 public:
  class Iter {
   public:
    virtual ~Iter() = default;
    // Fills the front of buf; 0 at the end.
    virtual size_t next_chunk(std::span<uint64_t> buf) = 0;
  };
  virtual ~U64Iterable() = default;
  virtual std::unique_ptr<Iter> boxed_iter() const = 0;
};

// Walks a span the caller keeps alive; u32 values are widened.
template <typename T>
class SpanIterable final : public U64Iterable {
 public:
  explicit SpanIterable(std::span<const T> values) : values_(values) {}
  std::unique_ptr<Iter> boxed_iter() const override { return std::make_unique<SpanIter>(values_); }

 private:
  class SpanIter final : public Iter {
   public:
    explicit SpanIter(std::span<const T> v) : v_(v) {}
    size_t next_chunk(std::span<uint64_t> buf) override {
      const size_t n = std::min(buf.size(), v_.size() - pos_);
      for (size_t i = 0; i < n; ++i) buf[i] = uint64_t(v_[pos_ + i]);
      pos_ += n;
      return n;
    }

   private:
    std::span<const T> v_;
    size_t pos_ = 0;
  };
  std::span<const T> values_;
};

// Walks a shared u64 or u32 column any number of times, u32 values widened,
// so a column can be written again as a u64 sequence.
template <typename T>
class ColumnIterable final : public U64Iterable {
  static_assert(std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t>);

 public:
  explicit ColumnIterable(std::shared_ptr<const ColumnValues<T>> values)
      : values_(std::move(values)) {}
  std::unique_ptr<Iter> boxed_iter() const override {
    return std::make_unique<ColumnIter>(values_);
  }

 private:
  class ColumnIter final : public Iter {
   public:
    explicit ColumnIter(std::shared_ptr<const ColumnValues<T>> v)
        : v_(std::move(v)), end_(v_->num_vals()) {}
    size_t next_chunk(std::span<uint64_t> buf) override {
      const size_t n = std::min<size_t>({buf.size(), kChunk, size_t(end_ - row_)});
      if constexpr (std::is_same_v<T, uint64_t>) {
        v_->get_range(row_, buf.first(n));
      } else {
        v_->get_range(row_, std::span<uint32_t>(narrow_.data(), n));
        for (size_t i = 0; i < n; ++i) buf[i] = narrow_[i];
      }
      row_ += uint32_t(n);
      return n;
    }

   private:
    static constexpr size_t kChunk = 256;
    std::shared_ptr<const ColumnValues<T>> v_;
    uint32_t end_;
    uint32_t row_ = 0;
    std::array<uint32_t, kChunk> narrow_{};
  };
  std::shared_ptr<const ColumnValues<T>> values_;
};

}  // namespace tessivo::columnar
