// The columnar file: column bodies in ascending key order, then a column
// directory (a sorted string table of column key -> byte range of the body),
// then the footer. Keys are the column name, 0x00, and the type code.
//
//   offset         width  field
//   0              ...    column bodies, back to back
//   n - 20 - L     L      column directory
//   n - 20         8      u64 L
//   n - 12         4      u32 number of rows
//   n - 8          4      u32 format version (2 written; 1 and 2 read)
//   n - 4          4      u32 magic 0x42777102 (bytes 02 71 77 42)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessivo/columnar/column_type.h"
#include "tessivo/common/file_slice.h"
#include "tessivo/common/io_error.h"
#include "tessivo/common/writer.h"
#include "tessivo/sstable/writer.h"

namespace tessivo::columnar {

inline constexpr uint32_t kMagic = 0x42777102;
inline constexpr size_t kMaxColumnNameLen = 65535;

// The 8-byte version footer of format version 2.
std::array<uint8_t, 8> version_footer();
// The format version of an 8-byte version footer, or nothing when the magic
// or the version is wrong.
std::optional<FormatVersion> parse_footer(std::span<const uint8_t, 8> bytes);
// key = name, 0x00, code.
void prepare_key(std::span<const uint8_t> name, ColumnType type, std::vector<uint8_t>& key);

class ColumnarSerializer;

// The byte output of one column's body; finalize records its range.
class ColumnSerializer final : public Write {
 public:
  IoResult<size_t> write(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override;
  IoResult<void> finalize();

 private:
  friend class ColumnarSerializer;
  ColumnSerializer(ColumnarSerializer& owner, uint64_t start) : owner_(owner), start_(start) {}
  ColumnarSerializer& owner_;
  uint64_t start_;
};

// Frames columns into a columnar file. Columns come in strictly ascending
// key order; the output must outlive the serializer.
class ColumnarSerializer {
 public:
  explicit ColumnarSerializer(Write& out);
  ColumnarSerializer(const ColumnarSerializer&) = delete;
  ColumnarSerializer& operator=(const ColumnarSerializer&) = delete;

  // Begins the next column. Names longer than 65,535 bytes or holding the
  // byte 0x00 are refused with InvalidInput, never cut.
  IoResult<ColumnSerializer> start_serialize_column(std::span<const uint8_t> name, ColumnType type);
  // Writes the directory and the footer and flushes the output.
  IoResult<void> finalize(uint32_t num_rows);

 private:
  friend class ColumnSerializer;
  Write& out_;
  uint64_t written_ = 0;
  std::vector<uint8_t> key_;
  std::vector<uint8_t> directory_;
  VecWriter directory_sink_;
  sstable::RangeWriter directory_writer_;
};

// The parts of an opened columnar file.
struct ColumnarParts {
  FileSlice data;       // the column bodies; directory ranges address it
  FileSlice directory;  // the column directory table
  uint32_t num_rows = 0;
  FormatVersion version = FormatVersion::V2;
};

// Splits a columnar file by its footer ("Invalid data" for a bad footer).
IoResult<ColumnarParts> read_columnar_parts(const FileSlice& file);

}  // namespace tessivo::columnar
