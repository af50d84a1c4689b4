/*
 * Turns column types, cardinalities and format versions into text, and converts between a type and
 * the one-byte code that column keys store. The conversions rest on the numeric values of
 * ColumnType: they index the name tables, and the first three equal those of NumericalType. A code
 * read from a file goes through column_type_from_code, which bounds it before it can index
 * anything.
 */
#include "tessivo/columnar/column_type.h"

#include <array>
#include <string>

namespace tessivo::columnar {
namespace {

// Both tables are indexed by the ColumnType value, so a new type needs an entry at the same
// position in each.
constexpr std::array<std::string_view, 8> kDisplay = {"i64", "u64",  "f64", "bytes",
                                                      "str", "bool", "ip",  "datetime"};
constexpr std::array<std::string_view, 8> kDebug = {"I64", "U64",  "F64",    "Bytes",
                                                    "Str", "Bool", "IpAddr", "DateTime"};

}  // namespace

std::string_view column_type_display(ColumnType t) { return kDisplay[uint8_t(t)]; }
std::string_view column_type_debug(ColumnType t) { return kDebug[uint8_t(t)]; }

ColumnTypeCategory column_type_category(ColumnType t) {
  switch (t) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      return ColumnTypeCategory::Numerical;
    case ColumnType::Bytes:
      return ColumnTypeCategory::Bytes;
    case ColumnType::Str:
      return ColumnTypeCategory::Str;
    case ColumnType::Bool:
      return ColumnTypeCategory::Bool;
    case ColumnType::IpAddr:
      return ColumnTypeCategory::IpAddr;
    case ColumnType::DateTime:
      return ColumnTypeCategory::DateTime;
  }
  return ColumnTypeCategory::Numerical;
}

// Codes 0 to 2 are I64, U64 and F64 in both enums, so code 1 casts straight to NumericalType::U64.
std::optional<NumericalType> numerical_type(ColumnType t) {
  if (uint8_t(t) <= 2) return NumericalType(uint8_t(t));
  return std::nullopt;
}

ColumnType column_type_of(NumericalType t) { return ColumnType(uint8_t(t)); }

std::string_view cardinality_display(Cardinality c) {
  switch (c) {
    case Cardinality::Full:
      return "full";
    case Cardinality::Optional:
      return "opt";
    case Cardinality::Multivalued:
      return "mult";
  }
  return "";
}

std::string_view format_version_display(FormatVersion v) {
  return v == FormatVersion::V1 ? "v1" : "v2";
}

IoResult<ColumnType> column_type_from_code(uint8_t code) {
  if (code >= 8) {
    return io_fail(IoErrorKind::InvalidData, "Unknown column code `" + std::to_string(code) + "`");
  }
  return ColumnType(code);
}

}  // namespace tessivo::columnar
