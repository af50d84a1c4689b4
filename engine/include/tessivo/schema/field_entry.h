// The vocabulary in which a schema describes its fields: the `Field` id, the
// ten field kinds with their options (`FieldType`), the one-byte value
// `Type` that opens every term, and `FieldEntry` (name, kind, options) with
// the questions other parts ask of a field: indexed, fast, stored, field
// norms, postings record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_text.h"
#include "tessivo/schema/field_options.h"
#include "tessivo/schema/json_object_options.h"
#include "tessivo/schema/text_options.h"
#include "tessivo/schema/value.h"
#include "tessivo/schema/value_parsing_error.h"

namespace tessivo {

// A field id: the position of the field's entry in the schema.
struct Field {
  uint32_t id = 0;
  uint32_t field_id() const { return id; }
  // "Field(3)".
  std::string debug_string() const;
  friend auto operator<=>(const Field&, const Field&) = default;
};

// The value type of a term or value; its byte is the type code that opens
// every term.
enum class Type : uint8_t {
  Str = 's',
  U64 = 'u',
  I64 = 'i',
  F64 = 'f',
  Bool = 'o',
  Date = 'd',
  Facet = 'h',
  Bytes = 'b',
  Json = 'j',
  IpAddr = 'p',
};
// "Str", "U64", ... as messages and diagnostics name the type.
std::string_view type_name(Type t);
// The type of a code byte, or nothing for a byte that is not a type code.
std::optional<Type> type_from_code(uint8_t code);

// The kind of a field, in declaration order (the order is the variant index
// of the JSON form).
enum class FieldKind : uint8_t { Str, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };

class FieldType {
 public:
  using Options = std::variant<TextOptions, NumericOptions, DateOptions, FacetOptions, BytesOptions,
                               JsonObjectOptions, IpAddrOptions>;

  static FieldType str(TextOptions o) { return {FieldKind::Str, std::move(o)}; }
  static FieldType u64(NumericOptions o) { return {FieldKind::U64, o}; }
  static FieldType i64(NumericOptions o) { return {FieldKind::I64, o}; }
  static FieldType f64(NumericOptions o) { return {FieldKind::F64, o}; }
  static FieldType boolean(NumericOptions o) { return {FieldKind::Bool, o}; }
  static FieldType date(DateOptions o) { return {FieldKind::Date, o}; }
  static FieldType facet(FacetOptions o) { return {FieldKind::Facet, o}; }
  static FieldType bytes(BytesOptions o) { return {FieldKind::Bytes, o}; }
  static FieldType json_object(JsonObjectOptions o) {
    return {FieldKind::JsonObject, std::move(o)};
  }
  static FieldType ip_addr(IpAddrOptions o) { return {FieldKind::IpAddr, o}; }

  FieldKind kind() const { return kind_; }
  // The value type of the kind.
  Type value_type() const;
  // "text", "u64", ..., "json_object", "ip_addr".
  std::string_view json_type_name() const;

  // The options of the kind; valid only for the matching kind.
  const TextOptions* text_options() const { return std::get_if<TextOptions>(&options_); }
  const NumericOptions* numeric_options() const { return std::get_if<NumericOptions>(&options_); }
  const DateOptions* date_options() const { return std::get_if<DateOptions>(&options_); }
  const FacetOptions* facet_options() const { return std::get_if<FacetOptions>(&options_); }
  const BytesOptions* bytes_options() const { return std::get_if<BytesOptions>(&options_); }
  const JsonObjectOptions* json_object_options() const {
    return std::get_if<JsonObjectOptions>(&options_);
  }
  const IpAddrOptions* ip_addr_options() const { return std::get_if<IpAddrOptions>(&options_); }

  bool is_indexed() const;
  bool is_fast() const;
  bool is_stored() const;
  bool has_fieldnorms() const;
  // The postings record of an indexed field; nothing when not indexed.
  std::optional<IndexRecordOption> index_record_option() const;
  // The coerce flag of text and numeric kinds; false for the others.
  bool coerce() const;

  pw::json::Value options_to_json() const;

  // Converts one JSON value given for a field of this kind into a document
  // value, following the kind's rules (a string read as a number only with
  // coerce, a date from RFC 3339 text, bytes from Base64, ...). An array is
  // refused like any value the kind does not take; callers split arrays
  // first. Never fails other than by returning the error.
  std::expected<OwnedValue, ValueParsingError> value_from_json(const pw::json::Value& json) const;

  friend bool operator==(const FieldType&, const FieldType&) = default;

 private:
  FieldType(FieldKind kind, Options options) : kind_(kind), options_(std::move(options)) {}
  FieldKind kind_;
  Options options_;
};

// True when the name is not empty and does not begin with "-".
bool is_valid_field_name(std::string_view name);

class FieldEntry {
 public:
  // Each constructor requires a valid name; an invalid one is a programming
  // error (names come from the program's own schema) and raises an internal
  // fault.
  FieldEntry(std::string name, FieldType type);
  static FieldEntry new_text(std::string name, TextOptions o) {
    return {std::move(name), FieldType::str(std::move(o))};
  }
  static FieldEntry new_u64(std::string name, NumericOptions o) {
    return {std::move(name), FieldType::u64(o)};
  }
  static FieldEntry new_i64(std::string name, NumericOptions o) {
    return {std::move(name), FieldType::i64(o)};
  }
  static FieldEntry new_f64(std::string name, NumericOptions o) {
    return {std::move(name), FieldType::f64(o)};
  }
  static FieldEntry new_bool(std::string name, NumericOptions o) {
    return {std::move(name), FieldType::boolean(o)};
  }
  static FieldEntry new_date(std::string name, DateOptions o) {
    return {std::move(name), FieldType::date(o)};
  }
  static FieldEntry new_facet(std::string name, FacetOptions o) {
    return {std::move(name), FieldType::facet(o)};
  }
  static FieldEntry new_bytes(std::string name, BytesOptions o) {
    return {std::move(name), FieldType::bytes(o)};
  }
  static FieldEntry new_json(std::string name, JsonObjectOptions o) {
    return {std::move(name), FieldType::json_object(std::move(o))};
  }
  static FieldEntry new_ip_addr(std::string name, IpAddrOptions o) {
    return {std::move(name), FieldType::ip_addr(o)};
  }

  const std::string& name() const { return name_; }
  const FieldType& field_type() const { return type_; }
  bool is_indexed() const { return type_.is_indexed(); }
  bool is_fast() const { return type_.is_fast(); }
  bool is_stored() const { return type_.is_stored(); }
  bool has_fieldnorms() const { return type_.has_fieldnorms(); }

  // {"name":..,"type":..,"options":{..}}.
  pw::json::Value to_json() const;
  // Reads an entry: keys in any order, others ignored, all three required;
  // the type by name or by variant index 0-9. The name is not checked.
  static std::expected<FieldEntry, pw::json::Error> from_json(const pw::json::Value& value);

  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;

 private:
  struct Unchecked {};
  FieldEntry(Unchecked, std::string name, FieldType type)
      : name_(std::move(name)), type_(std::move(type)) {}

  std::string name_;
  FieldType type_;
};

}  // namespace tessivo
