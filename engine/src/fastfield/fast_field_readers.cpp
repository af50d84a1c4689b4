/*
 * Finds and opens the columns of fast fields by name. A name is first resolved against the schema
 * to a column key, the key yields handles for the columns stored under it, one per type, and a
 * handle is then opened as a typed column or as a lenient u64 view. Throughout, an empty optional
 * or list means that there is no such column, while an error means a field that is not fast or a
 * failed read; required is the exception and turns absence into an error.
 */
#include "tessivo/fastfield/fast_field_readers.h"

#include <algorithm>

#include "base/json_text.h"
#include "tessivo/fastfield/fast_fields_writer.h"

namespace tessivo::fastfield {

using columnar::ColumnType;
using columnar::DynamicColumnHandle;

namespace {

// Maps the C++ value type to the stored column type that column_opt looks for. A type instantiated
// for column_opt below needs its own branch here.
template <typename T>
constexpr ColumnType column_type_for() {
  if constexpr (std::is_same_v<T, uint64_t>) return ColumnType::U64;
  if constexpr (std::is_same_v<T, int64_t>) return ColumnType::I64;
  if constexpr (std::is_same_v<T, double>) return ColumnType::F64;
  if constexpr (std::is_same_v<T, bool>) return ColumnType::Bool;
  if constexpr (std::is_same_v<T, DateTime>) return ColumnType::DateTime;
  if constexpr (std::is_same_v<T, columnar::Ipv6Octets>) return ColumnType::IpAddr;
}

}  // namespace

IoResult<FastFieldReaders> FastFieldReaders::open(const FileSlice& fast_file, Schema schema) {
  auto reader = columnar::ColumnarReader::open(fast_file);
  if (!reader) return std::unexpected(reader.error());
  return FastFieldReaders(std::make_shared<const columnar::ColumnarReader>(std::move(*reader)),
                          std::move(schema));
}

// Has three outcomes: an empty optional for an unknown name, an error for a known field that is
// not fast, and otherwise the column key.
Result<std::optional<std::string>> FastFieldReaders::resolve_field(std::string_view name) const {
  const auto found = schema_.find_field(name);
  if (!found) return std::optional<std::string>();
  const auto [field, path] = *found;
  const FieldEntry& entry = schema_.field_entry(field);
  const bool json = entry.field_type().kind() == FieldKind::JsonObject;
  // Comes before the fast check, so a leftover path on a non-JSON field counts as an unknown
  // column, not as an error, even when the field is not fast.
  if (!json && !path.empty()) return std::optional<std::string>();
  if (!entry.is_fast()) {
    return std::unexpected(TessivoError::invalid_argument("Field " + pw::json::debug_quote(name) +
                                                          " is not configured as fast field"));
  }
  // The key must be built with the same expand_dots setting that the writer takes from the schema,
  // or the lookup would miss the stored column. A JSON field named without a path falls through to
  // its plain name.
  if (json && !path.empty()) {
    return std::optional<std::string>(encode_column_name(
        entry.name(), path, entry.field_type().json_object_options()->expand_dots_enabled));
  }
  return std::optional<std::string>(entry.name());
}

Result<std::vector<DynamicColumnHandle>> FastFieldReaders::handles_under(std::string_view name,
                                                                         bool subpaths) const {
  auto key = resolve_field(name);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::vector<DynamicColumnHandle>();
  // The subpath variant reads the columns below the key, the other those stored under exactly that
  // key.
  auto handles = subpaths ? columnar_->read_subpath_columns(**key) : columnar_->read_columns(**key);
  if (!handles) return std::unexpected(TessivoError(handles.error()));
  return std::move(*handles);
}

// A name can have several handles, since a JSON path may hold numbers in one document and strings
// in another; this picks the one with the requested type and does not convert between types.
Result<std::optional<DynamicColumnHandle>> FastFieldReaders::dynamic_column_handle(
    std::string_view name, ColumnType type) const {
  auto handles = dynamic_column_handles(name);
  if (!handles) return std::unexpected(handles.error());
  for (auto& h : *handles) {
    if (h.column_type() == type) return std::optional<DynamicColumnHandle>(std::move(h));
  }
  return std::optional<DynamicColumnHandle>();
}

// Sums over the columns of all types under the name, so a path with an I64 column of 100 bytes and
// a Str column of 50 gives 150.
Result<uint64_t> FastFieldReaders::column_num_bytes(std::string_view name) const {
  auto handles = dynamic_column_handles(name);
  if (!handles) return std::unexpected(handles.error());
  uint64_t total = 0;
  for (const auto& h : *handles) total += h.num_bytes();
  return total;
}

Result<std::vector<FastFieldReaders::LenientColumn>> FastFieldReaders::lenient_columns(
    std::optional<std::span<const ColumnType>> allowed, std::string_view name,
    bool first_only) const {
  auto handles = dynamic_column_handles(name);
  if (!handles) return std::unexpected(handles.error());
  std::vector<LenientColumn> out;
  for (const auto& h : *handles) {
    // No allowed list accepts every type, whereas an empty list accepts none.
    if (allowed && std::ranges::find(*allowed, h.column_type()) == allowed->end()) continue;
    auto col = h.open_u64_lenient();
    if (!col) return std::unexpected(TessivoError(col.error()));
    // A column without a u64 view is skipped before first_only is looked at, so the search goes on
    // to the next handle instead of ending with nothing.
    if (!*col) continue;
    out.emplace_back(std::move(**col), h.column_type());
    if (first_only) break;
  }
  return out;
}

// When several types qualify, the first in handle order wins; the order of the allowed list has no
// influence.
Result<std::optional<FastFieldReaders::LenientColumn>> FastFieldReaders::u64_lenient_for_type(
    std::optional<std::span<const ColumnType>> allowed, std::string_view name) const {
  auto all = lenient_columns(allowed, name, true);
  if (!all) return std::unexpected(all.error());
  if (all->empty()) return std::optional<LenientColumn>();
  return std::optional<LenientColumn>(std::move(all->front()));
}

// C and type must describe the same kind of column, because the handle is chosen by type and the
// opened column is then requested as C.
template <typename C>
Result<std::optional<C>> FastFieldReaders::opened_as(std::string_view name, ColumnType type) const {
  auto handle = dynamic_column_handle(name, type);
  if (!handle) return std::unexpected(handle.error());
  if (!*handle) return std::optional<C>();
  auto col = (*handle)->open();
  if (!col) return std::unexpected(TessivoError(col.error()));
  return col->as<C>();
}

template <typename T>
Result<std::optional<columnar::Column<T>>> FastFieldReaders::column_opt(
    std::string_view name) const {
  return opened_as<columnar::Column<T>>(name, column_type_for<T>());
}
// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A new type needs a line here and one for required below.
template Result<std::optional<columnar::Column<uint64_t>>> FastFieldReaders::column_opt(
    std::string_view) const;
template Result<std::optional<columnar::Column<int64_t>>> FastFieldReaders::column_opt(
    std::string_view) const;
template Result<std::optional<columnar::Column<double>>> FastFieldReaders::column_opt(
    std::string_view) const;
template Result<std::optional<columnar::Column<bool>>> FastFieldReaders::column_opt(
    std::string_view) const;
template Result<std::optional<columnar::Column<DateTime>>> FastFieldReaders::column_opt(
    std::string_view) const;
template Result<std::optional<columnar::Column<columnar::Ipv6Octets>>> FastFieldReaders::column_opt(
    std::string_view) const;

// Absence includes a type mismatch: a field with just an I64 column, asked for as uint64_t, gives
// this schema error.
template <typename T>
Result<columnar::Column<T>> FastFieldReaders::required(std::string_view name) const {
  auto col = column_opt<T>(name);
  if (!col) return std::unexpected(col.error());
  if (!*col) {
    return std::unexpected(TessivoError::schema_error(
        "Field `" + std::string(name) + "` is missing or is not configured as a fast field."));
  }
  return std::move(**col);
}
template Result<columnar::Column<uint64_t>> FastFieldReaders::required(std::string_view) const;
template Result<columnar::Column<int64_t>> FastFieldReaders::required(std::string_view) const;
template Result<columnar::Column<double>> FastFieldReaders::required(std::string_view) const;
template Result<columnar::Column<bool>> FastFieldReaders::required(std::string_view) const;
template Result<columnar::Column<DateTime>> FastFieldReaders::required(std::string_view) const;
template Result<columnar::Column<columnar::Ipv6Octets>> FastFieldReaders::required(
    std::string_view) const;

Result<std::optional<columnar::StrColumn>> FastFieldReaders::str(std::string_view name) const {
  return opened_as<columnar::StrColumn>(name, ColumnType::Str);
}

Result<std::optional<columnar::BytesColumn>> FastFieldReaders::bytes(std::string_view name) const {
  return opened_as<columnar::BytesColumn>(name, ColumnType::Bytes);
}

}  // namespace tessivo::fastfield
