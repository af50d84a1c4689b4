// The type-erased sort key: ranks by the score or by any fast-field column
// whatever its type, and gives each kept key back as a document value.
// Per segment a key is a 64-bit code that orders like the value (the
// score's widened to 64 bits and mapped like a float column's).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tessivo/collector/sort_key.h"
#include "tessivo/schema/value.h"

namespace tessivo {

// The per-segment half, over a fixed code type.
class ErasedSegmentSortKeyComputer {
 public:
  virtual ~ErasedSegmentSortKeyComputer() = default;
  virtual std::optional<uint64_t> segment_sort_key(uint32_t doc, float score) const = 0;
  // Null for an absent key.
  virtual OwnedValue convert_segment_sort_key(std::optional<uint64_t> key) const = 0;
};

class ErasedColumnSegmentSortKeyComputer {
 public:
  explicit ErasedColumnSegmentSortKeyComputer(std::unique_ptr<ErasedSegmentSortKeyComputer> inner)
      : inner_(std::move(inner)) {}
  std::optional<uint64_t> segment_sort_key(uint32_t doc, float score) const {
    return inner_->segment_sort_key(doc, score);
  }
  OwnedValue convert_segment_sort_key(std::optional<uint64_t> key) const {
    return inner_->convert_segment_sort_key(key);
  }

 private:
  std::unique_ptr<ErasedSegmentSortKeyComputer> inner_;
};

class SortByErasedType {
 public:
  struct Score {};
  static SortByErasedType for_field(std::string_view name) {
    return SortByErasedType(std::string(name));
  }
  static SortByErasedType by_score() { return SortByErasedType(Score{}); }

  // The field's column of any type; SchemaError "Fast field not available:
  // '\"name\"'" when the segment lacks it, and "Field `name` is of type
  // IpAddr, which is not supported for sorting by owned value yet." for an
  // address column.
  Result<ErasedColumnSegmentSortKeyComputer> segment_sort_key_computer(
      const SegmentReader& reader) const;

 private:
  explicit SortByErasedType(std::variant<std::string, Score> key) : key_(std::move(key)) {}
  std::variant<std::string, Score> key_;
};

}  // namespace tessivo
