/*
 * Prepares the writing of fast fields: it turns the schema into a per-field table and declares the
 * column types known in advance. It also holds the helpers that build JSON column names, convert
 * numbers to a field's type and word the errors. The table is indexed by field id, so looking up a
 * field's column name, tokenizer or date precision needs no search.
 */
#include "tessivo/fastfield/fast_fields_writer.h"

#include <fmt/format.h>

#include "base/json_text.h"

namespace tessivo::fastfield {

std::string encode_column_name(std::string_view field_name, std::string_view json_path,
                               bool expand_dots) {
  JsonPathWriter path;
  // Dot expansion is off while the field name is pushed, so the setting applies to the JSON
  // segments alone and a dot in the field name is not treated as a path step.
  path.set_expand_dots(false);
  path.push(field_name);
  path.set_expand_dots(expand_dots);
  for (const std::string& segment : split_json_path(json_path)) path.push(segment);
  return path.as_str();
}

namespace detail {

TessivoError value_too_long(std::string_view column, size_t len) {
  return TessivoError::invalid_argument(
      fmt::format("A value of {} bytes for the fast column {} is longer than the {} bytes allowed",
                  len, pw::json::debug_quote(column), kMaxFastValueLen));
}

// Column names share the length limit of values, kMaxFastValueLen.
TessivoError column_name_too_long(std::string_view field_name, size_t len) {
  return TessivoError::invalid_argument(fmt::format(
      "A JSON path of field {} makes a column name of {} bytes, longer than the {} bytes allowed",
      pw::json::debug_quote(field_name), len, kMaxFastValueLen));
}

TessivoError not_in_json(LeafKind kind) {
  switch (kind) {
    case LeafKind::Facet:
      return TessivoError::invalid_argument(
          "not implemented: Facet support in dynamic fields is not yet implemented");
    case LeafKind::Bytes:
      return TessivoError::invalid_argument(
          "not implemented: Bytes support in dynamic fields is not yet implemented");
    case LeafKind::IpAddr:
      return TessivoError::invalid_argument(
          "not implemented: IP address support in dynamic fields is not yet implemented");
    // Any other kind gets the pre-tokenized message, so callers must pass just the kinds that JSON
    // fields do not support.
    default:
      return TessivoError::invalid_argument(
          "not implemented: Pre-tokenized string support in dynamic fields is not yet implemented");
  }
}

// The leaf must be numeric: any kind other than U64 and I64 is read through its f64 member.
columnar::NumericalValue numerical(const ReferenceValueLeaf& leaf) {
  switch (leaf.kind) {
    case LeafKind::U64:
      return columnar::NumericalValue::from_u64(leaf.u64);
    case LeafKind::I64:
      return columnar::NumericalValue::from_i64(leaf.i64);
    default:
      return columnar::NumericalValue::from_f64(leaf.f64);
  }
}

// Converts a number to the type of the field's column, or returns nullopt if it does not fit.
// Floats are never turned into integers, so 3.0 is refused by a U64 field just as -1 is.
std::optional<columnar::NumericalValue> to_field_type(FieldKind kind, columnar::NumericalValue v) {
  using columnar::NumericalType;
  using columnar::NumericalValue;
  switch (kind) {
    case FieldKind::U64:
      if (v.type == NumericalType::U64) return v;
      if (v.type == NumericalType::I64 && v.i64 >= 0)
        return NumericalValue::from_u64(uint64_t(v.i64));
      return std::nullopt;
    case FieldKind::I64:
      if (v.type == NumericalType::I64) return v;
      // The bound is checked before the cast: 9223372036854775807 passes, and one more gives
      // nullopt instead of wrapping to a negative number.
      if (v.type == NumericalType::U64 && v.u64 <= uint64_t(INT64_MAX)) {
        return NumericalValue::from_i64(int64_t(v.u64));
      }
      return std::nullopt;
    case FieldKind::F64:
      if (v.type == NumericalType::F64) return v;
      // Integers are always accepted but can lose precision above 2^53: 9007199254740993 is stored
      // as 9007199254740992.
      return NumericalValue::from_f64(v.type == NumericalType::I64 ? double(v.i64) : double(v.u64));
    // Other kinds, such as JSON, impose no numeric type, so the value keeps its own.
    default:
      return v;
  }
}

// Two type names are enough because to_field_type refuses numbers for U64 and I64 fields alone.
TessivoError number_does_not_fit(std::string_view column, FieldKind kind) {
  return TessivoError::invalid_argument(fmt::format("A number does not fit the {} fast field {}",
                                                    kind == FieldKind::U64 ? "u64" : "i64",
                                                    pw::json::debug_quote(column)));
}

}  // namespace detail

namespace {

// No configured tokenizer is a valid case and gives an empty optional; a configured name that the
// manager does not know is an error, so it shows when the writer is built and not at the first
// document.
Result<std::optional<TextAnalyzer>> fast_tokenizer(const FastFieldTextOptions& fast,
                                                   const TokenizerManager& tokenizers) {
  if (!fast.with_tokenizer) return std::optional<TextAnalyzer>();
  auto analyzer = tokenizers.get(*fast.with_tokenizer);
  if (!analyzer) {
    return std::unexpected(TessivoError::invalid_argument(
        "Tokenizer " + pw::json::debug_quote(*fast.with_tokenizer) + " not found"));
  }
  return std::optional<TextAnalyzer>(std::move(*analyzer));
}

}  // namespace

Result<FastFieldsWriter> FastFieldsWriter::from_schema_and_tokenizer_manager(
    const Schema& schema, const TokenizerManager& tokenizers) {
  FastFieldsWriter w;
  // One slot per schema field, fast or not, so that field.id can be the index; slots of fields
  // that are not fast keep their defaults.
  w.fields_.resize(schema.field_count());
  for (const auto& [field, entry] : schema.fields()) {
    if (!entry->is_fast()) continue;
    FieldInfo& info = w.fields_[field.id];
    const FieldType& type = entry->field_type();
    info.kind = type.kind();
    const std::string& name = entry->name();
    // A name of exactly kMaxFastValueLen bytes is still accepted.
    if (name.size() > kMaxFastValueLen) {
      return std::unexpected(detail::column_name_too_long(name, name.size()));
    }
    info.column_name = name;
    using columnar::ColumnType;
    auto record = [&](ColumnType t, bool sort = false) {
      w.columnar_.record_column_type(name, t, sort);
    };
    switch (type.kind()) {
      case FieldKind::Str: {
        auto t = fast_tokenizer(type.text_options()->fast, tokenizers);
        if (!t) return std::unexpected(t.error());
        info.tokenizer = std::move(*t);
        record(ColumnType::Str);
        break;
      }
      // No column type is recorded for JSON, because its columns depend on the paths and value
      // types found in documents.
      case FieldKind::JsonObject: {
        auto t = fast_tokenizer(type.json_object_options()->fast, tokenizers);
        if (!t) return std::unexpected(t.error());
        info.tokenizer = std::move(*t);
        info.expand_dots = type.json_object_options()->expand_dots_enabled;
        break;
      }
      case FieldKind::Date:
        info.precision = type.date_options()->precision;
        record(ColumnType::DateTime);
        break;
      case FieldKind::U64:
        record(ColumnType::U64);
        break;
      case FieldKind::I64:
        record(ColumnType::I64);
        break;
      case FieldKind::F64:
        record(ColumnType::F64);
        break;
      case FieldKind::Bool:
        record(ColumnType::Bool);
        break;
      case FieldKind::Facet:
        // Facets go into a string column and are the one kind that sets the sort flag.
        record(ColumnType::Str, true);
        break;
      case FieldKind::Bytes:
        record(ColumnType::Bytes);
        break;
      case FieldKind::IpAddr:
        record(ColumnType::IpAddr);
        break;
    }
  }
  return w;
}

}  // namespace tessivo::fastfield
