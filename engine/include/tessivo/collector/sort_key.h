// Keys that order the documents of a top-N search by a fast field instead of
// the score. Per segment a key is a cheap 64-bit code that orders like the
// value (for bytes and text, the term ordinal of the segment's column
// dictionary, whose order is byte order), taken from the document's first
// value; a kept document's code is turned back into its value once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessivo/columnar/bytes_column.h"
#include "tessivo/columnar/column.h"
#include "tessivo/common/datetime.h"
#include "tessivo/common/error.h"
#include "tessivo/reader/segment_reader.h"

namespace tessivo {

// The value of an order-preserving code of the column types, each the
// inverse of its column encoding.
template <typename T>
T value_of_sort_code(uint64_t code);
template <>
inline uint64_t value_of_sort_code<uint64_t>(uint64_t code) {
  return code;
}
template <>
inline int64_t value_of_sort_code<int64_t>(uint64_t code) {
  return static_cast<int64_t>(code ^ (uint64_t{1} << 63));
}
template <>
inline DateTime value_of_sort_code<DateTime>(uint64_t code) {
  return DateTime::from_timestamp_nanos(value_of_sort_code<int64_t>(code));
}
// Top bit set: clear it; otherwise the bitwise complement.
template <>
double value_of_sort_code<double>(uint64_t code);
template <>
inline bool value_of_sort_code<bool>(uint64_t code) {
  return code != 0;
}

// The SchemaError of sorting by a column the segment lacks:
// "Fast field not available: '\"name\"'".
TessivoError sort_field_not_available(std::string_view field_name);

// What every field sort key keeps: the field's name, as given to for_field.
class FieldSortKey {
 public:
  const std::string& field_name() const { return field_name_; }

 protected:
  explicit FieldSortKey(std::string_view field_name) : field_name_(field_name) {}
  std::string field_name_;
};

// Sorts by a column of u64, i64, f64, bool or dates, read as its u64 codes.
template <typename T>
class SortByStaticFastValue : public FieldSortKey {
 public:
  static SortByStaticFastValue for_field(std::string_view field_name) {
    return SortByStaticFastValue(field_name);
  }

  class SegmentComputer {
   public:
    explicit SegmentComputer(columnar::Column<uint64_t> column) : column_(std::move(column)) {}
    // The code of the document's first value; absent without a value.
    std::optional<uint64_t> segment_sort_key(uint32_t doc) const { return column_.first(doc); }
    std::optional<T> convert_segment_sort_key(std::optional<uint64_t> key) const {
      if (!key) return std::nullopt;
      return value_of_sort_code<T>(*key);
    }

   private:
    columnar::Column<uint64_t> column_;
  };

  // The field's column of any type, read as u64 codes; a segment without it
  // fails with sort_field_not_available.
  Result<SegmentComputer> segment_sort_key_computer(const SegmentReader& reader) const {
    auto column = reader.fast_fields().u64_lenient_for_type(std::nullopt, field_name_);
    if (!column) return std::unexpected(std::move(column.error()));
    if (!*column) return std::unexpected(sort_field_not_available(field_name_));
    return SegmentComputer(std::move((*column)->first));
  }

 private:
  explicit SortByStaticFastValue(std::string_view field_name) : FieldSortKey(field_name) {}
};

// Sorts by a bytes column; a segment without one gives no key to any
// document.
class SortByBytes : public FieldSortKey {
 public:
  static SortByBytes for_field(std::string_view field_name) { return SortByBytes(field_name); }

  class SegmentComputer {
   public:
    explicit SegmentComputer(std::optional<columnar::BytesColumn> column)
        : column_(std::move(column)) {}
    // The term ordinal of the document's first value.
    std::optional<uint64_t> segment_sort_key(uint32_t doc) const;
    // The term of the ordinal; absent without a key, a column or when the
    // dictionary cannot be read; empty for an ordinal the dictionary lacks.
    std::optional<std::vector<uint8_t>> convert_segment_sort_key(std::optional<uint64_t> key) const;

   private:
    std::optional<columnar::BytesColumn> column_;
  };

  Result<SegmentComputer> segment_sort_key_computer(const SegmentReader& reader) const;

 private:
  explicit SortByBytes(std::string_view field_name) : FieldSortKey(field_name) {}
};

// Sorts by a text column: as bytes, the term then read as UTF-8 (absent when
// it is not).
class SortByString : public FieldSortKey {
 public:
  static SortByString for_field(std::string_view field_name) { return SortByString(field_name); }

  class SegmentComputer {
   public:
    explicit SegmentComputer(SortByBytes::SegmentComputer bytes) : bytes_(std::move(bytes)) {}
    std::optional<uint64_t> segment_sort_key(uint32_t doc) const {
      return bytes_.segment_sort_key(doc);
    }
    std::optional<std::string> convert_segment_sort_key(std::optional<uint64_t> key) const;

   private:
    SortByBytes::SegmentComputer bytes_;
  };

  Result<SegmentComputer> segment_sort_key_computer(const SegmentReader& reader) const;

 private:
  explicit SortByString(std::string_view field_name) : FieldSortKey(field_name) {}
};

}  // namespace tessivo
