/*
 * Packs sections, each keyed by field and idx, into one file. CompositeWrite notes where each
 * section starts and, on close, appends a table and then the table's length in 4 bytes.
 * CompositeFile::open works backwards from that length, rebuilds the ranges and serves sections as
 * slices. Lengths are not stored: a section ends where the next begins.
 */
#include "tessivo/directory/composite_file.h"

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "tessivo/common/binary_serializable.h"

namespace tessivo {

std::string FileAddr::debug_string() const {
  return fmt::format("FileAddr {{ field: Field({}), idx: {} }}", field, idx);
}

CompositeWrite::CompositeWrite(WritePtr writer) : handle_(std::move(writer)), writer_(*handle_) {}

CountingWriter<BufWriter>& CompositeWrite::for_field_with_idx(uint32_t field, uint64_t idx) {
  FileAddr addr{field, idx};
  for (const auto& [a, _] : offsets_)
    if (a == addr)
      pw::internal_fault(
          std::string("assertion failed: !self.offsets.iter().any(|el| el.0 == file_addr)"));
  // Only the start is recorded, so finish writing one section before asking for the next.
  offsets_.emplace_back(addr, writer_.written_bytes());
  return writer_;
}

IoResult<void> CompositeWrite::close() && {
  uint64_t table_start = writer_.written_bytes();
  std::vector<uint8_t> table;
  vint_serialize_into_vec(offsets_.size(), table);
  uint64_t previous = 0;
  for (const auto& [addr, start] : offsets_) {
    // Starts are stored as differences: 0, 100 and 250 become 0, 100 and 150. Sections are
    // recorded in writing order, so none is negative.
    vint_serialize_into_vec(start - previous, table);
    uint8_t field[4];
    pw::store_le<uint32_t>(field, addr.field);
    table.insert(table.end(), field, field + 4);
    vint_serialize_into_vec(addr.idx, table);
    previous = start;
  }
  if (auto r = writer_.write_all(table); !r) return r;
  uint8_t len[4];
  // Counts the table alone, without these 4 bytes, which is how open computes its start.
  pw::store_le<uint32_t>(len, static_cast<uint32_t>(writer_.written_bytes() - table_start));
  if (auto r = writer_.write_all(std::span<const uint8_t>(len, 4)); !r) return r;
  if (auto r = handle_->flush(); !r) return r;
  return handle_->terminate();
}

IoResult<CompositeFile> CompositeFile::open(const FileSlice& file) {
  size_t total = file.len();
  if (total < 4)
    return io_fail(
        IoErrorKind::InvalidData,
        fmt::format("Composite file of {} bytes is too short for its table length", total));
  auto len_bytes = file.read_bytes_slice(total - 4, total);
  if (!len_bytes) return std::unexpected(std::move(len_bytes.error()));
  uint64_t table_len = pw::load_le<uint32_t>(len_bytes->data());
  if (table_len > total - 4)
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("Composite file table of {} bytes does not fit in {} bytes",
                               table_len, total - 4));
  // In a file of 1000 bytes with a 30-byte table, the table covers 966..996 and the sections lie
  // below 966.
  size_t table_start = total - 4 - static_cast<size_t>(table_len);
  auto table = file.read_bytes_slice(table_start, total - 4);
  if (!table) return std::unexpected(std::move(table.error()));
  ByteView in = table->as_slice();
  auto n = vint_deserialize(in);
  if (!n) return std::unexpected(std::move(n.error()));
  std::vector<std::pair<FileAddr, uint64_t>> entries;
  // Each entry takes at least 6 bytes: never reserve more than the table holds.
  entries.reserve(static_cast<size_t>(std::min<uint64_t>(*n, in.size() / 6)));
  uint64_t offset = 0;
  for (uint64_t i = 0; i < *n; ++i) {
    auto delta = vint_deserialize(in);
    if (!delta) return std::unexpected(std::move(delta.error()));
    auto field = deserialize_u32(in);
    if (!field) return std::unexpected(std::move(field.error()));
    auto idx = vint_deserialize(in);
    if (!idx) return std::unexpected(std::move(idx.error()));
    // Checked before adding, so offset never passes table_start and the subtraction cannot wrap.
    if (*delta > table_start - offset)
      return io_fail(IoErrorKind::InvalidData,
                     fmt::format("Composite file section {} starts past the table", i));
    offset += *delta;
    entries.emplace_back(FileAddr{*field, *idx}, offset);
  }
  CompositeFile out;
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t start = static_cast<size_t>(entries[i].second);
    // The last section runs up to the table. Two equal starts make the earlier section empty.
    size_t end = i + 1 < entries.size() ? static_cast<size_t>(entries[i + 1].second) : table_start;
    out.offsets_index_[entries[i].first] = {start, end};
  }
  // Cuts off the table and its length, so the stored ranges can be applied to data_ directly.
  out.data_ = file.slice_to(table_start);
  return out;
}

std::optional<FileSlice> CompositeFile::open_read_with_idx(uint32_t field, uint64_t idx) const {
  auto it = offsets_index_.find(FileAddr{field, idx});
  // An unknown key is a normal outcome and gives nullopt, whereas an empty section gives an empty
  // slice.
  if (it == offsets_index_.end()) return std::nullopt;
  return data_.slice(it->second.first, it->second.second);
}

}  // namespace tessivo
