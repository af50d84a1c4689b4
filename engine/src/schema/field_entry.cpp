/*
 * Describes schema fields: the kind of a field, questions about its options, and the JSON form of
 * a FieldEntry. A FieldType pairs a kind with a variant of option structs, and the query methods
 * try the typed accessors in turn until one returns a pointer. In JSON an entry is an object with
 * name, type and options; reading settles the type first, because it decides which parser handles
 * the options. Several tables are indexed by FieldKind, so adding or reordering kinds means
 * updating all of them.
 */
#include "tessivo/schema/field_entry.h"

#include <array>

#include <fmt/format.h>

#include "base/internal_fault.h"
#include "tessivo/schema/json_writer.h"

namespace tessivo {

using pw::json::Error;
using pw::json::Value;

namespace {

// The position is the numeric value of the FieldKind. json_type_name indexes the table and
// kind_from_json casts an index back, so a changed order would rename types in written schemas.
constexpr std::array<std::string_view, 10> kTypeNames = {
    "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"};

}  // namespace

std::string Field::debug_string() const { return fmt::format("Field({})", id); }

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Str:
      return "Str";
    case Type::U64:
      return "U64";
    case Type::I64:
      return "I64";
    case Type::F64:
      return "F64";
    case Type::Bool:
      return "Bool";
    case Type::Date:
      return "Date";
    case Type::Facet:
      return "Facet";
    case Type::Bytes:
      return "Bytes";
    case Type::Json:
      return "Json";
    case Type::IpAddr:
      return "IpAddr";
  }
  // Reached only if `t` holds a value outside the enumerators above.
  return "?";
}

// The enumerators of Type have these character codes as values, so a listed code can be cast
// directly. Other bytes give nullopt instead of an invalid enumerator.
std::optional<Type> type_from_code(uint8_t code) {
  switch (code) {
    case 's':
    case 'u':
    case 'i':
    case 'f':
    case 'o':
    case 'd':
    case 'h':
    case 'b':
    case 'j':
    case 'p':
      return static_cast<Type>(code);
    default:
      return std::nullopt;
  }
}

// Maps the kind to its Type by position; kTypes must keep the same order as kTypeNames.
Type FieldType::value_type() const {
  constexpr std::array<Type, 10> kTypes = {Type::Str,  Type::U64,   Type::I64,   Type::F64,
                                           Type::Bool, Type::Date,  Type::Facet, Type::Bytes,
                                           Type::Json, Type::IpAddr};
  return kTypes[static_cast<size_t>(kind_)];
}

std::string_view FieldType::json_type_name() const {
  return kTypeNames[static_cast<size_t>(kind_)];
}

bool FieldType::is_indexed() const {
  if (auto* t = text_options()) return t->is_indexed();
  if (auto* j = json_object_options()) return j->is_indexed();
  // U64, I64, F64 and Bool fields share the numeric options, so this branch serves all four.
  if (auto* n = numeric_options()) return n->indexed;
  if (auto* d = date_options()) return d->indexed;
  if (auto* b = bytes_options()) return b->indexed;
  if (auto* i = ip_addr_options()) return i->indexed;
  // Facet options have no indexed flag: a facet field always counts as indexed, and likewise as
  // fast in is_fast.
  return true;  // facets
}

bool FieldType::is_fast() const {
  if (auto* t = text_options()) return t->fast.is_fast();
  if (auto* j = json_object_options()) return j->fast.is_fast();
  if (auto* n = numeric_options()) return n->fast;
  if (auto* d = date_options()) return d->fast;
  if (auto* b = bytes_options()) return b->fast;
  if (auto* i = ip_addr_options()) return i->fast;
  return true;  // facets
}

bool FieldType::is_stored() const {
  // Works without a branch per type because each option struct has a `stored` member; a new one
  // needs it too.
  return std::visit([](const auto& o) { return o.stored; }, options_);
}

bool FieldType::has_fieldnorms() const {
  if (auto* t = text_options()) return t->has_fieldnorms();
  // For numbers and dates the flag counts only if the field is indexed as well, so fieldnorms =
  // true with indexed = false gives false. Bytes and IP addresses go by the flag alone.
  if (auto* n = numeric_options()) return n->fieldnorms && n->indexed;
  if (auto* d = date_options()) return d->fieldnorms && d->indexed;
  if (auto* b = bytes_options()) return b->fieldnorms;
  if (auto* i = ip_addr_options()) return i->fieldnorms;
  return false;  // JSON objects and facets
}

std::optional<IndexRecordOption> FieldType::index_record_option() const {
  if (auto* t = text_options()) return t->index_record_option();
  if (auto* j = json_object_options())
    return j->indexing ? std::optional(j->indexing->record) : std::nullopt;
  // Types other than text and JSON have no record setting of their own, so being indexed means
  // Basic. Facets therefore always give Basic.
  if (is_indexed()) return IndexRecordOption::Basic;
  return std::nullopt;
}

bool FieldType::coerce() const {
  if (auto* t = text_options()) return t->coerce;
  if (auto* n = numeric_options()) return n->coerce;
  return false;
}

Value FieldType::options_to_json() const {
  // Overload resolution picks the to_json that fits the option struct held by the variant.
  return std::visit([](const auto& o) { return to_json(o); }, options_);
}

// Only an empty name or a leading '-' is refused; "a-b" is valid.
bool is_valid_field_name(std::string_view name) { return !name.empty() && name[0] != '-'; }

FieldEntry::FieldEntry(std::string name, FieldType type)
    : name_(std::move(name)), type_(std::move(type)) {
  // An invalid name is treated as a programming error here, so callers with outside input should
  // test it with is_valid_field_name first.
  PW_ASSERT(is_valid_field_name(name_));
}

Value FieldEntry::to_json() const {
  Value v = jsonw::object();
  jsonw::add(v, "name", jsonw::string(name_));
  jsonw::add(v, "type", jsonw::string(type_.json_type_name()));
  jsonw::add(v, "options", type_.options_to_json());
  return v;
}

namespace {

// Accepts the type as a name or as an index into kTypeNames: "u64" and 1 both give the second
// kind. The error text spells out the bound 10, which has to follow the table size.
std::expected<FieldKind, Error> kind_from_json(const Value& v) {
  if (v.kind == Value::Kind::String) {
    for (size_t i = 0; i < kTypeNames.size(); ++i)
      if (kTypeNames[i] == v.string) return static_cast<FieldKind>(i);
    return std::unexpected(pw::json::unknown_variant(v, kTypeNames));
  }
  if (v.kind == Value::Kind::UInt) {
    if (v.uint_value < kTypeNames.size()) return static_cast<FieldKind>(v.uint_value);
    return std::unexpected(pw::json::invalid_value(v, "variant index 0 <= i < 10"));
  }
  return std::unexpected(pw::json::invalid_type(v, "variant identifier"));
}

// Joins an options parser to the FieldType factory that takes its result. An error is passed on
// and the factory is not called.
template <typename T>
std::expected<FieldType, Error> wrap(std::expected<T, Error> options, FieldType (*make)(T)) {
  if (!options) return std::unexpected(std::move(options.error()));
  return make(std::move(*options));
}

// The kind selects both the parser and the factory. The four numeric kinds share a parser, so only
// the factory keeps them apart.
std::expected<FieldType, Error> type_from_json(FieldKind kind, const Value& o) {
  switch (kind) {
    case FieldKind::Str:
      return wrap(text_options_from_json(o), &FieldType::str);
    case FieldKind::U64:
      return wrap(numeric_options_from_json(o), &FieldType::u64);
    case FieldKind::I64:
      return wrap(numeric_options_from_json(o), &FieldType::i64);
    case FieldKind::F64:
      return wrap(numeric_options_from_json(o), &FieldType::f64);
    case FieldKind::Bool:
      return wrap(numeric_options_from_json(o), &FieldType::boolean);
    case FieldKind::Date:
      return wrap(date_options_from_json(o), &FieldType::date);
    case FieldKind::Facet:
      return wrap(facet_options_from_json(o), &FieldType::facet);
    case FieldKind::Bytes:
      return wrap(bytes_options_from_json(o), &FieldType::bytes);
    case FieldKind::JsonObject:
      return wrap(json_object_options_from_json(o), &FieldType::json_object);
    case FieldKind::IpAddr:
      return wrap(ip_addr_options_from_json(o), &FieldType::ip_addr);
  }
  return std::unexpected(pw::json::invalid_type(o, "adjacently tagged enum FieldType"));
}

}  // namespace

std::expected<FieldEntry, Error> FieldEntry::from_json(const Value& value) {
  // Slots come back in this order, which the indexes 0, 1 and 2 below depend on. All three are
  // marked as required, and their slots are dereferenced directly.
  static constexpr std::array<pw::json::FieldSpec, 3> kFields = {
      pw::json::FieldSpec{"name", true}, pw::json::FieldSpec{"type", true},
      pw::json::FieldSpec{"options", true}};
  if (value.kind != Value::Kind::Object)
    return std::unexpected(pw::json::invalid_type(value, "struct FieldEntry"));
  auto slots = pw::json::read_record(value, "struct FieldEntry", kFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  auto name = pw::json::read_string(*(*slots)[0]);
  if (!name) return std::unexpected(std::move(name.error()));
  auto kind = kind_from_json(*(*slots)[1]);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto type = type_from_json(*kind, *(*slots)[2]);
  if (!type) return std::unexpected(std::move(type.error()));
  // The Unchecked tag selects a constructor other than the one above that asserts on the name.
  return FieldEntry(Unchecked{}, std::move(*name), std::move(*type));
}

}  // namespace tessivo
