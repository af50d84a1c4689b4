/*
 * Opens a columnar file and gives access to its columns. ColumnarReader::open loads the directory,
 * a sorted table from column key to byte range, where a key is the column name, a zero byte and
 * the type code. Lookups by name, by subpath or over all columns turn its entries into
 * DynamicColumnHandle objects, which have decoded nothing yet. Opening a handle reads its bytes
 * and yields a DynamicColumn, a variant over the typed columns. Damaged input is reported through
 * IoResult or, while iterating, through the iterator's error().
 */
#include "tessivo/columnar/columnar_reader.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace tessivo::columnar {

IoError io_invalid_data(std::string message) {
  return IoError::custom(IoErrorKind::InvalidData, std::move(message));
}

// The closing zero byte makes the match exact: the prefix for "price" finds that column in each of
// its types but not "price_eur".
std::string column_dictionary_prefix_for_column_name(std::string_view name) {
  std::string p(name);
  p.push_back('\0');
  return p;
}

// A 0x01 byte separates the steps of a path. The prefix for "user" finds user, 0x01, name but not
// the column "user" itself, whose key goes on with a zero byte.
std::string column_dictionary_prefix_for_subpath(std::string_view root) {
  std::string p(root);
  p.push_back('\x01');
  return p;
}

// ---- DynamicColumn ----

ColumnType DynamicColumn::column_type() const {
  // Listed in the order of the variant's alternatives, not by ColumnType code: Bool is index 0
  // here but code 5. A change to the variant has to be repeated here.
  static constexpr ColumnType kTypes[] = {
      ColumnType::Bool,   ColumnType::I64,      ColumnType::U64,   ColumnType::F64,
      ColumnType::IpAddr, ColumnType::DateTime, ColumnType::Bytes, ColumnType::Str};
  return kTypes[v_.index()];
}

namespace {

const ColumnIndex& index_of(const DynamicColumn::Variant& v) {
  return std::visit(
      [](const auto& c) -> const ColumnIndex& {
        if constexpr (requires { c.ords(); }) {
          return c.ords().index();
        } else {
          return c.index();
        }
      },
      v);
}

}  // namespace

Cardinality DynamicColumn::get_cardinality() const { return index_of(v_).get_cardinality(); }

// Counts values, not rows, so a multivalued column can have more of them than the file has rows.
uint32_t DynamicColumn::num_values() const {
  return std::visit(
      [](const auto& c) -> uint32_t {
        if constexpr (requires { c.ords(); }) {
          return c.ords().values()->num_vals();
        } else {
          return c.values()->num_vals();
        }
      },
      v_);
}

// Returns nullopt when the target type cannot hold the column's range, or when the column is not
// numerical and i, u and f are all null. Integers become F64 without a range test, so those beyond
// 2^53 may be rounded.
std::optional<DynamicColumn> DynamicColumn::coerce_numerical(NumericalType t) const {
  const auto* i = std::get_if<Column<int64_t>>(&v_);
  const auto* u = std::get_if<Column<uint64_t>>(&v_);
  const auto* f = std::get_if<Column<double>>(&v_);
  switch (t) {
    case NumericalType::I64:
      if (i) return *this;
      if (u && u->values()->max_value() < (uint64_t{1} << 63)) {
        return DynamicColumn(Column<int64_t>(u->index(), map_column<MapU64ToI64>(u->values())));
      }
      return std::nullopt;
    case NumericalType::U64:
      if (u) return *this;
      if (i && i->values()->min_value() >= 0) {
        return DynamicColumn(Column<uint64_t>(i->index(), map_column<MapI64ToU64>(i->values())));
      }
      return std::nullopt;
    case NumericalType::F64:
      if (f) return *this;
      if (i) return DynamicColumn(Column<double>(i->index(), map_column<MapI64ToF64>(i->values())));
      if (u) return DynamicColumn(Column<double>(u->index(), map_column<MapU64ToF64>(u->values())));
      return std::nullopt;
  }
  return std::nullopt;
}

std::string DynamicColumn::debug_string() const {
  const ColumnType t = column_type();
  // These types get a space after the bar, so the text starts with "[full i64 | " but with "[full
  // str |" for a string column.
  const bool blank = t == ColumnType::Bool || t == ColumnType::I64 || t == ColumnType::U64;
  const std::string body = std::visit([](const auto& c) { return c.debug_string(); }, v_);
  return fmt::format("[{} {} |{}{}]", cardinality_display(get_cardinality()),
                     column_type_display(t), blank ? " " : "", body);
}

// ---- DynamicColumnHandle ----

IoResult<DynamicColumn> DynamicColumnHandle::open() const {
  auto bytes = file_slice_.read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  // Every case ends here. A decoded column is accepted only if its index, its number of values and
  // the file's row count pass check_column_coverage, so a mismatch shows when opening and not at a
  // later row lookup.
  auto wrap = [&](auto col) -> IoResult<DynamicColumn> {
    if (!col) return std::unexpected(col.error());
    DynamicColumn d(std::move(*col));
    const ColumnIndex& index = index_of(d.variant());
    if (auto r = check_column_coverage(index, d.num_values(), num_rows_); !r) {
      return std::unexpected(r.error());
    }
    return d;
  };
  const auto v = format_version_;
  switch (column_type_) {
    case ColumnType::I64:
      return wrap(open_column_u64<int64_t>(*bytes, v));
    case ColumnType::U64:
      return wrap(open_column_u64<uint64_t>(*bytes, v));
    case ColumnType::F64:
      return wrap(open_column_u64<double>(*bytes, v));
    case ColumnType::Bool:
      return wrap(open_column_u64<bool>(*bytes, v));
    case ColumnType::DateTime:
      return wrap(open_column_u64<DateTime>(*bytes, v));
    case ColumnType::IpAddr:
      return wrap(open_column_u128(*bytes, v));
    case ColumnType::Bytes:
      return wrap(open_column_bytes(*bytes, v));
    case ColumnType::Str:
      return wrap(open_column_str(*bytes, v));
  }
  return std::unexpected(io_invalid_data("Unknown column type"));
}

// Opens a column of any type as u64 codes: strings and bytes give their term ordinals, IP
// addresses their compact codes, and the other types the codes they are stored as. On success the
// optional is always filled.
IoResult<std::optional<Column<uint64_t>>> DynamicColumnHandle::open_u64_lenient() const {
  auto bytes = file_slice_.read_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  IoResult<Column<uint64_t>> col = std::unexpected(io_invalid_data("Unknown column type"));
  switch (column_type_) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
    case ColumnType::Bool:
    case ColumnType::DateTime:
      col = open_column_u64<uint64_t>(*bytes, format_version_);
      break;
    case ColumnType::Bytes:
    case ColumnType::Str: {
      auto b = open_column_bytes(*bytes, format_version_);
      if (!b) return std::unexpected(b.error());
      col = b->ords();
      break;
    }
    case ColumnType::IpAddr:
      col = open_column_u128_as_compact_u64(*bytes, format_version_);
      break;
  }
  if (!col) return std::unexpected(col.error());
  if (auto r = check_column_coverage(col->index(), col->values()->num_vals(), num_rows_); !r) {
    return std::unexpected(r.error());
  }
  return std::optional<Column<uint64_t>>(std::move(*col));
}

// Splits the column's bytes into dictionary and rest: 100 bytes with a dictionary of 30 give {70,
// 30}. The column is opened to find this out, so the call is not a cheap lookup.
IoResult<ColumnSpaceUsage> DynamicColumnHandle::space_usage() const {
  const uint64_t total = num_bytes();
  auto col = open();
  if (!col) return std::unexpected(col.error());
  uint64_t dict = 0;
  if (auto b = col->as<BytesColumn>()) {
    dict = b->dictionary().num_bytes();
  } else if (auto s = col->as<StrColumn>()) {
    dict = s->dictionary().num_bytes();
  } else {
    return ColumnSpaceUsage{total, std::nullopt};
  }
  PW_ASSERT_MSG(dict <= total, "assertion failed: dictionary_num_bytes <= total_num_bytes");
  return ColumnSpaceUsage{total - dict, dict};
}

// ---- ColumnarReader ----

IoResult<ColumnarReader> ColumnarReader::open(const FileSlice& file) {
  auto parts = read_columnar_parts(file);
  if (!parts) return std::unexpected(parts.error());
  auto dictionary = sstable::RangeDictionary::open(parts->directory);
  if (!dictionary) return std::unexpected(dictionary.error());
  return ColumnarReader(std::move(*dictionary), parts->data, parts->num_rows, parts->version);
}

IoResult<DynamicColumnHandle> ColumnarReader::handle_for(ColumnType type,
                                                         const sstable::ByteRange& range) const {
  // The range comes from the file's directory, so it is tested before slicing. An empty range,
  // with start equal to end, passes.
  if (range.start > range.end || range.end > column_data_.len()) {
    return std::unexpected(io_invalid_data("Column range outside the column data"));
  }
  return DynamicColumnHandle(column_data_.slice(size_t(range.start), size_t(range.end)), type,
                             version_, num_rows_);
}

ColumnarReader::ColumnsIter::ColumnsIter(
    const ColumnarReader& reader,
    IoResult<sstable::Streamer<sstable::RangeValueReader, fst::AlwaysMatch>> stream)
    : reader_(&reader) {
  // A constructor cannot return an IoResult, so a failed stream is kept in error_ and the first
  // next() ends at once.
  if (stream) {
    stream_.emplace(std::move(*stream));
  } else {
    error_ = stream.error();
  }
}

std::optional<std::pair<std::string, DynamicColumnHandle>> ColumnarReader::ColumnsIter::next() {
  // After the end or an error, further calls keep returning nullopt. The caller has to ask error()
  // to tell the two apart.
  if (error_ || !stream_) return std::nullopt;
  if (!stream_->advance()) {
    // The error is copied out before reset() destroys the stream that holds it.
    if (stream_->error()) error_ = *stream_->error();
    stream_.reset();
    return std::nullopt;
  }
  const auto key = stream_->key();
  auto fail = [&](IoError e) -> std::optional<std::pair<std::string, DynamicColumnHandle>> {
    error_ = std::move(e);
    stream_.reset();
    return std::nullopt;
  };
  // The shortest key is an empty name followed by its zero byte and type code.
  if (key.size() < 2) return fail(io_invalid_data("Column key too short"));
  auto type = column_type_from_code(key.back());
  if (!type) return fail(type.error());
  auto handle = reader_->handle_for(*type, stream_->value());
  if (!handle) return fail(handle.error());
  // Cuts off the zero byte and the code: the seven-byte key of a U64 column "price" leaves the
  // first five bytes.
  return std::pair{pw::utf8_lossy(key.first(key.size() - 2)), std::move(*handle)};
}

// The iterator keeps a pointer to this reader, which must outlive it.
ColumnarReader::ColumnsIter ColumnarReader::iter_columns() const {
  return ColumnsIter(*this,
                     column_dictionary_.stream(fst::Bound::unbounded(), fst::Bound::unbounded()));
}

IoResult<std::vector<std::pair<std::string, DynamicColumnHandle>>> ColumnarReader::list_columns()
    const {
  std::vector<std::pair<std::string, DynamicColumnHandle>> out;
  auto it = iter_columns();
  while (auto c = it.next()) out.push_back(std::move(*c));
  if (it.error()) return std::unexpected(*it.error());
  return out;
}

// The first bad entry ends the call with its error and drops the handles gathered so far, so a
// caller never gets a partial list.
IoResult<std::vector<DynamicColumnHandle>> ColumnarReader::read_all_columns_in_stream(
    IoResult<sstable::Streamer<sstable::RangeValueReader, fst::AlwaysMatch>> stream) const {
  if (!stream) return std::unexpected(stream.error());
  std::vector<DynamicColumnHandle> out;
  while (stream->advance()) {
    const auto key = stream->key();
    if (key.empty()) return std::unexpected(io_invalid_data("Empty column name."));
    auto type = column_type_from_code(key.back());
    if (!type) return std::unexpected(type.error());
    auto handle = handle_for(*type, stream->value());
    if (!handle) return std::unexpected(handle.error());
    out.push_back(std::move(*handle));
  }
  if (stream->error()) return std::unexpected(*stream->error());
  return out;
}

// One name can exist in several types, such as Str and I64, hence the list; an unknown name gives
// an empty one.
IoResult<std::vector<DynamicColumnHandle>> ColumnarReader::read_columns(
    std::string_view name) const {
  const std::string prefix = column_dictionary_prefix_for_column_name(name);
  return read_all_columns_in_stream(column_dictionary_.prefix_range(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size())));
}

IoResult<std::vector<DynamicColumnHandle>> ColumnarReader::read_subpath_columns(
    std::string_view root) const {
  const std::string prefix = column_dictionary_prefix_for_subpath(root);
  return read_all_columns_in_stream(column_dictionary_.prefix_range(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size())));
}

std::string ColumnarReader::debug_string() const {
  auto columns = list_columns();
  std::string s = fmt::format("Columnar {{ num_rows: {}, num_cols: {}", num_rows_,
                              columns ? columns->size() : 0);
  if (!columns) return s + ", error: " + columns.error().to_string() + " }";
  // At most five columns are opened, and those with more than ten values are shown as "..". An
  // open error is printed in angle brackets, so one damaged column does not hide the others.
  for (size_t i = 0; i < columns->size() && i < 5; ++i) {
    const auto& [name, handle] = (*columns)[i];
    s += ", " + name + ": ";
    auto col = handle.open();
    if (!col) {
      s += "<" + col.error().to_string() + ">";
    } else {
      s += col->num_values() <= 10 ? col->debug_string() : "..";
    }
  }
  return s + (columns->size() > 5 ? ", .. }" : " }");
}

}  // namespace tessivo::columnar
