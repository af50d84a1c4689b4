// One catalogued file or folder: the fixed 40-byte `Record` (the same bytes in
// memory and in a stored block), the strings it points to in its block's
// pool, and `Entry`, a record resolved for a result list.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/file_kind.h"

namespace pw::core {

static_assert(std::endian::native == std::endian::little,
              "records are stored verbatim in little-endian order");

// A modification time: whole seconds since 1970-01-01 00:00:00 UTC (the floor
// of the time, negative before 1970) and the nanoseconds to add to them.
struct FileTime {
  int64_t secs = 0;
  uint32_t nanos = 0;  // 0 to 999,999,999

  // The time `nanos` nanoseconds after 1970 (before it when negative).
  static FileTime from_nanos(int64_t nanos);
  // The time `secs` seconds and `nanos` nanoseconds (nanos below 10^9) after
  // 1970; nothing when the seconds do not fit.
  static std::optional<FileTime> after_epoch(uint64_t secs, uint32_t nanos);
  // The time `secs` seconds and `nanos` nanoseconds (nanos below 10^9) before
  // 1970; nothing when it does not fit.
  static std::optional<FileTime> before_epoch(uint64_t secs, uint32_t nanos);

  bool valid() const { return nanos <= 999'999'999; }
  friend bool operator==(const FileTime&, const FileTime&) = default;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// The size value that marks a folder.
inline constexpr uint64_t kFolderSize = ~uint64_t{0};

// Offsets are byte offsets into the block's pool; the four string ranges are
// path_start..path_end (relative path), path_end..normalized_end (normalised
// path, empty when equal to the relative path), normalized_end..pinyin_end
// (reading of the name) and pinyin_end..initials_end (initials of the name).
struct Record {
  uint64_t size = 0;  // bytes of a file, or kFolderSize
  int64_t modified_secs = 0;
  uint32_t modified_nanos = 0;
  uint32_t path_start = 0;
  uint32_t path_end = 0;
  uint32_t normalized_end = 0;
  uint32_t pinyin_end = 0;
  uint32_t initials_end = 0;

  bool is_folder() const { return size == kFolderSize; }
  friend bool operator==(const Record&, const Record&) = default;
};
static_assert(sizeof(Record) == 40 && offsetof(Record, modified_nanos) == 16 &&
              offsetof(Record, path_start) == 20 && offsetof(Record, initials_end) == 36);

// The strings of a record. Require: the record belongs to the block whose pool
// is given (its offsets lie inside it).
std::string_view relative(const Record& record, std::string_view pool);
// The normalised path: the stored copy, or the relative path when none is stored.
std::string_view normalized(const Record& record, std::string_view pool);
std::string_view pinyin(const Record& record, std::string_view pool);
std::string_view initials(const Record& record, std::string_view pool);
// The last "/"-separated component of the normalised path.
std::string_view name(const Record& record, std::string_view pool);
// Empty for a folder; otherwise the text after the last "." of the name.
std::string_view extension(const Record& record, std::string_view pool);
// Folder by the size marker, otherwise the kind of the extension.
FileKind kind(const Record& record, std::string_view pool);
// The modification time, or nothing when the stored nanoseconds are out of range.
std::optional<FileTime> modified(const Record& record);
// The size of a file; 0 for a folder.
inline uint64_t bytes(const Record& record) { return record.is_folder() ? 0 : record.size; }
// Replaces the size and the modification time. Requires: `time.valid()`.
void set_metadata(Record& record, uint64_t size, FileTime time);

// One record resolved for a result list.
struct Entry {
  std::string source_id;
  std::string relative;
  uint64_t bytes = 0;
  std::optional<FileTime> modified;
  FileKind kind = FileKind::Document;
  std::optional<std::string> excerpt;
  float score = 0.0f;

  friend bool operator==(const Entry&, const Entry&) = default;
};

}  // namespace pw::core
