// The columnar file framing; the layout is drawn in
// tessivo/columnar/format.h.
#include "tessivo/columnar/format.h"

#include <algorithm>

#include "base/byte_io.h"

namespace tessivo::columnar {

// Frames columns in one file: column bytes first, then a directory, then a fixed 20-byte tail that
// a reader finds from the end. A column is started, written and finalized through a handle that
// shares key_ and written_ with its owner, so one column must be finalized before the next one
// starts. The owner's finalize comes last and appends the directory and tail, which
// read_columnar_parts takes apart backwards.
std::array<uint8_t, 8> version_footer() {
  std::array<uint8_t, 8> f;
  pw::store_le<uint32_t>(f.data(), uint32_t(FormatVersion::V2));
  pw::store_le<uint32_t>(f.data() + 4, kMagic);
  return f;
}

std::optional<FormatVersion> parse_footer(std::span<const uint8_t, 8> bytes) {
  // Little-endian order puts the version, stored first, in the low 32 bits and the magic in the
  // high 32.
  const uint64_t v = pw::load_le<uint64_t>(bytes.data());
  if ((v >> 32) != kMagic) return std::nullopt;
  const uint32_t version = uint32_t(v);
  if (version != 1 && version != 2) return std::nullopt;
  return FormatVersion(version);
}

void prepare_key(std::span<const uint8_t> name, ColumnType type, std::vector<uint8_t>& key) {
  key.assign(name.begin(), name.end());
  // The 0 ends the name, so a name must not hold one; "ab" with type code 3 gives 61 62 00 03.
  key.push_back(0);
  key.push_back(uint8_t(type));
}

IoResult<size_t> ColumnSerializer::write(std::span<const uint8_t> bytes) {
  auto n = owner_.out_.write(bytes);
  // Counts only the bytes the sink accepted, since written_ supplies the column offsets.
  if (n) owner_.written_ += *n;
  return n;
}

IoResult<void> ColumnSerializer::flush() { return owner_.out_.flush(); }

IoResult<void> ColumnSerializer::finalize() {
  return owner_.directory_writer_.insert(owner_.key_, sstable::ByteRange{start_, owner_.written_});
}

ColumnarSerializer::ColumnarSerializer(Write& out)
    : out_(out), directory_sink_(directory_), directory_writer_(directory_sink_) {
  directory_.reserve(100'000);
}

IoResult<ColumnSerializer> ColumnarSerializer::start_serialize_column(std::span<const uint8_t> name,
                                                                      ColumnType type) {
  if (name.size() > kMaxColumnNameLen) {
    return io_fail(IoErrorKind::InvalidInput, "Column names are limited to 65535 bytes");
  }
  if (std::ranges::find(name, uint8_t{0}) != name.end()) {
    return io_fail(IoErrorKind::InvalidInput, "Column names cannot hold the byte 0");
  }
  prepare_key(name, type, key_);
  return ColumnSerializer(*this, written_);
}

IoResult<void> ColumnarSerializer::finalize(uint32_t num_rows) {
  // Must precede the copy below, so that directory_ is complete when its bytes and size are taken.
  if (auto r = directory_writer_.finish(); !r) return r;
  std::vector<uint8_t> tail = directory_;
  pw::ByteWriter w(tail);
  w.le<uint64_t>(directory_.size());
  w.le<uint32_t>(num_rows);
  const auto footer = version_footer();
  w.bytes(footer);
  if (auto r = out_.write_all(tail); !r) return r;
  written_ += tail.size();
  return out_.flush();
}

IoResult<ColumnarParts> read_columnar_parts(const FileSlice& file) {
  auto invalid = [] { return io_fail(IoErrorKind::InvalidData, "Invalid data"); };
  if (file.len() < 20) return invalid();
  // 8 bytes of directory length, 4 of row count, 8 of version and magic.
  auto [body, footer_slice] = file.split_from_end(20);
  auto footer = footer_slice.read_bytes();
  if (!footer) return std::unexpected(footer.error());
  const uint64_t dir_len = pw::load_le<uint64_t>(footer->data());
  ColumnarParts parts;
  parts.num_rows = pw::load_le<uint32_t>(footer->data() + 8);
  const auto version = parse_footer(std::span<const uint8_t, 8>(footer->data() + 12, 8));
  if (!version) return invalid();
  parts.version = *version;
  if (dir_len > body.len()) return invalid();
  auto [data, directory] = body.split_from_end(size_t(dir_len));
  parts.data = data;
  parts.directory = directory;
  return parts;
}

}  // namespace tessivo::columnar
