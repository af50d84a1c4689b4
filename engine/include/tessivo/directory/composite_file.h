// One file holding an independent byte section per (field, index): the
// term dictionary, postings, positions and field norms of a segment are each
// one such file. `CompositeWrite` writes the sections in sequence and a
// table at the end; `CompositeFile` opens it and hands out sections as
// slices without copying.
//
//   part          content
//   sections      the bytes of every section, back to back
//   table         VInt n; n entries of: VInt (start - previous start),
//                 field id u32 little-endian, VInt idx
//   table length  u32 little-endian: bytes of the table
//
// Section i ends where section i+1 starts; the last one where the table
// starts. An empty composite file is 80 01 00 00 00.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessivo/common/file_slice.h"
#include "tessivo/common/writer.h"

namespace tessivo {

struct FileAddr {
  uint32_t field = 0;
  uint64_t idx = 0;
  friend auto operator<=>(const FileAddr&, const FileAddr&) = default;
  // "FileAddr { field: Field(1), idx: 0 }".
  std::string debug_string() const;
};

class CompositeWrite {
 public:
  // Writes into the handle, which it owns and terminates on close.
  explicit CompositeWrite(WritePtr writer);
  CompositeWrite(const CompositeWrite&) = delete;
  CompositeWrite& operator=(const CompositeWrite&) = delete;

  // Starts the section of (field, idx); everything written to the returned
  // writer until the next call belongs to it. Opening an address twice is a
  // caller error.
  CountingWriter<BufWriter>& for_field_with_idx(uint32_t field, uint64_t idx);
  CountingWriter<BufWriter>& for_field(uint32_t field) { return for_field_with_idx(field, 0); }
  // Writes the table, then flushes and terminates the handle.
  IoResult<void> close() &&;

 private:
  WritePtr handle_;
  CountingWriter<BufWriter> writer_;
  std::vector<std::pair<FileAddr, uint64_t>> offsets_;
};

class CompositeFile {
 public:
  // A composite file with no section.
  static CompositeFile empty() { return CompositeFile(); }
  // Parses the table. Damaged tables fail with an I/O error (InvalidData or
  // UnexpectedEof); nothing is read out of range.
  static IoResult<CompositeFile> open(const FileSlice& file);

  std::optional<FileSlice> open_read_with_idx(uint32_t field, uint64_t idx) const;
  std::optional<FileSlice> open_read(uint32_t field) const { return open_read_with_idx(field, 0); }
  const std::map<FileAddr, std::pair<size_t, size_t>>& offsets_index() const {
    return offsets_index_;
  }

 private:
  FileSlice data_;
  std::map<FileAddr, std::pair<size_t, size_t>> offsets_index_;
};

}  // namespace tessivo
