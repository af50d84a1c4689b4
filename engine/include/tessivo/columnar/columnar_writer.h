// Builds the columnar file of one new segment in memory while documents are
// indexed, then writes it in one pass. Each column keeps its values as a
// byte stream of operations in a shared page arena; they are decoded,
// indexed and encoded only by serialize. Str and bytes columns get their
// values numbered by a DictionaryBuilder each.
//
// Operation = one metadata byte, then its payload:
//
//   bit 7      0 (a set bit is invalid)
//   bit 6      0 NewRow, 1 RowValue
//   bits 0-5   payload length
//
//   NewRow(row)           row LE without its high zero bytes (0-4 bytes)
//   RowValue(id)          dictionary id, shortened the same way
//   RowValue(bool)        1 byte, 1 or 0
//   RowValue(IPv6)        16 octets
//   RowValue(numerical)   type byte (0 I64, 1 U64, 2 F64), then: I64 zigzag
//                         and U64 shortened as above, F64 its 8 LE bytes
//
// Belongs to one indexing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessivo/arena/arena_hash_map.h"
#include "tessivo/arena/memory_arena.h"
#include "tessivo/columnar/column_type.h"
#include "tessivo/columnar/monotonic_mapping.h"
#include "tessivo/common/datetime.h"
#include "tessivo/common/io_error.h"
#include "tessivo/common/writer.h"

namespace tessivo::columnar {

struct NumericalValue {
  NumericalType type = NumericalType::I64;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  double f64 = 0;

  static NumericalValue from_i64(int64_t v) { return {NumericalType::I64, v, 0, 0}; }
  static NumericalValue from_u64(uint64_t v) { return {NumericalType::U64, 0, v, 0}; }
  static NumericalValue from_f64(double v) { return {NumericalType::F64, 0, 0, v}; }
  // Integers that fit i64, then u64; other numbers by their value (whole
  // numbers become integers, saturating); nothing for text that is not a
  // number.
  static std::optional<NumericalValue> from_str(std::string_view text);
  // "I64(5)", "U64(7)", "F64(1.5)".
  std::string debug_string() const;
  friend bool operator==(const NumericalValue&, const NumericalValue&) = default;
};

// The provisional numbers of a column's distinct str or bytes values, in
// first-seen order; its entries live in the writer's shared arena.
class DictionaryBuilder {
 public:
  // Requires value.size() <= 65,535.
  uint32_t get_or_allocate_id(std::span<const uint8_t> value, arena::MemoryArena& arena);
  // Writes the sorted values as a keys-only sorted string table and returns
  // the term ordinal of each provisional id.
  IoResult<std::vector<uint32_t>> serialize(const arena::MemoryArena& arena, Write& out) const;
  size_t num_slots() const { return map_.capacity(); }
  size_t len() const { return map_.len(); }

 private:
  arena::SharedArenaHashMap map_;
};

class ColumnarWriter {
 public:
  ColumnarWriter() = default;
  ColumnarWriter(ColumnarWriter&&) noexcept = default;
  ColumnarWriter& operator=(ColumnarWriter&&) noexcept = default;

  // Every record call takes the row id (non-decreasing per column) and the
  // column name (at most 65,535 bytes). A value for a row below the
  // column's last row joins the last row.
  void record_numerical(uint32_t row, std::string_view name, NumericalValue value);
  void record_bool(uint32_t row, std::string_view name, bool value);
  void record_datetime(uint32_t row, std::string_view name, DateTime value);
  void record_ip_addr(uint32_t row, std::string_view name, const Ipv6Octets& value);
  // Requires value.size() <= 65,535.
  void record_str(uint32_t row, std::string_view name, std::string_view value);
  void record_bytes(uint32_t row, std::string_view name, std::span<const uint8_t> value);
  // Makes sure the column exists (written even without values) and fixes
  // its type; sort_values_within_row only for Str and Bytes. Forcing a
  // numerical type the recorded values exclude is an internal fault.
  void record_column_type(std::string_view name, ColumnType type, bool sort_values_within_row);

  // Pages of the shared and the six tables' arenas, plus 8 bytes per slot of
  // the tables and the dictionaries.
  size_t mem_usage() const;
  // Writes the columnar file of rows 0 .. num_docs - 1. Columns whose name
  // holds the byte 0x00 are left out.
  IoResult<void> serialize(uint32_t num_docs, Write& out);

 private:
  void record_bytes_in(arena::ArenaHashMap& table, uint32_t row, std::string_view name,
                       std::span<const uint8_t> value);

  arena::ArenaHashMap numerical_;
  arena::ArenaHashMap datetime_;
  arena::ArenaHashMap bool_;
  arena::ArenaHashMap ip_addr_;
  arena::ArenaHashMap bytes_;
  arena::ArenaHashMap str_;
  arena::MemoryArena arena_;  // operation lists and dictionary keys
  std::vector<DictionaryBuilder> dictionaries_;
};

// The bytes of one operation, for tests and diagnostics.
std::vector<uint8_t> encode_new_row_op(uint32_t row);
std::vector<uint8_t> encode_numerical_op(NumericalValue v);
std::vector<uint8_t> encode_bool_op(bool v);
std::vector<uint8_t> encode_ip_op(const Ipv6Octets& v);
std::vector<uint8_t> encode_id_op(uint32_t id);

}  // namespace tessivo::columnar
