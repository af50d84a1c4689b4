/*
 * Writes the space usage types as JSON and reads them back. Both directions follow the nesting of
 * the data: a searcher holds segments, a segment holds per-field parts, and these hold field
 * usages with optional column detail. Each reader declares its fields in a table, gets back one
 * slot per table entry in the same order, and picks values by index, so the table and the indexes
 * must change together. The first error ends the whole read. Totals are read as written and not
 * computed again from the parts.
 */
#include <array>

#include "tessivo/schema/json_writer.h"
#include "tessivo/space_usage/space_usage.h"

namespace tessivo {

using pw::json::FieldSpec;
using pw::json::Value;

namespace {

// An alias and not a new type, so functions outside this anonymous namespace can return it and
// still have plain std::expected in their signature.
template <typename T>
using JsonResult = std::expected<T, pw::json::Error>;

Value bytes_json(ByteCount b) { return jsonw::u64(b.bytes); }
// An empty size is written as null, which keeps it distinct from a size of 0.
Value optional_bytes_json(const std::optional<ByteCount>& b) {
  return b ? bytes_json(*b) : jsonw::null();
}

JsonResult<std::optional<ByteCount>> optional_bytes(const Value* v) {
  // A null pointer means the field was absent. Absent and null both read as an empty size, and
  // only a present value that fails to parse is an error.
  if (v == nullptr || v->kind == Value::Kind::Null) return std::nullopt;
  auto b = ByteCount::from_json(*v);
  if (!b) return std::unexpected(std::move(b.error()));
  return *b;
}

// Reads an object record; `expectation` names it in type errors.
template <size_t N>
JsonResult<std::vector<const Value*>> record(const Value& v, std::string_view expectation,
                                             const std::array<FieldSpec, N>& fields) {
  // The kind is checked first, so a value of another kind is reported under the name of the
  // expected struct.
  if (v.kind != Value::Kind::Object) return std::unexpected(pw::json::invalid_type(v, expectation));
  return pw::json::read_record(v, expectation, fields);
}

// Evaluates expr once, then either returns its error from the enclosing function or moves the
// value into target. It therefore works only in functions whose result accepts that error type.
// The do-while form makes it a single statement, which the unbraced loop in
// segment_space_usage_from_json needs.
#define TRY_ASSIGN(target, expr)                            \
  do {                                                      \
    auto r_ = (expr);                                       \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    target = std::move(*r_);                                \
  } while (false)

Value column_json(const ColumnSpaceUsage& c) {
  Value v = jsonw::object();
  jsonw::add(v, "column_num_bytes", bytes_json(c.column_num_bytes));
  jsonw::add(v, "dictionary_num_bytes", optional_bytes_json(c.dictionary_num_bytes));
  return v;
}

JsonResult<ColumnSpaceUsage> column_from_json(const Value& v) {
  // The flag marks a required field. Required slots are dereferenced without a check below, while
  // the slot of an optional field may be null and goes through a function that accepts that.
  static constexpr std::array<FieldSpec, 2> kFields = {FieldSpec{"column_num_bytes", true},
                                                       FieldSpec{"dictionary_num_bytes", false}};
  auto slots = record(v, "struct ColumnSpaceUsage", kFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  ColumnSpaceUsage c;
  TRY_ASSIGN(c.column_num_bytes, ByteCount::from_json(*(*slots)[0]));
  TRY_ASSIGN(c.dictionary_num_bytes, optional_bytes((*slots)[1]));
  return c;
}

}  // namespace

Value to_json(const FieldUsage& u) {
  Value v = jsonw::object();
  jsonw::add(v, "field_name", jsonw::string(u.field_name));
  jsonw::add(v, "num_bytes", bytes_json(u.num_bytes));
  Value subs = jsonw::array();
  // Empty slots are written as null and not left out, because the position in the array is the
  // section index: slots 100, empty, 30 become [100, null, 30].
  for (const auto& s : u.sub_num_bytes) subs.items.push_back(optional_bytes_json(s));
  jsonw::add(v, "sub_num_bytes", std::move(subs));
  jsonw::add(v, "column_space_usage",
             u.column_space_usage ? column_json(*u.column_space_usage) : jsonw::null());
  return v;
}

JsonResult<FieldUsage> field_usage_from_json(const Value& v) {
  static constexpr std::array<FieldSpec, 4> kFields = {
      FieldSpec{"field_name", true}, FieldSpec{"num_bytes", true}, FieldSpec{"sub_num_bytes", true},
      FieldSpec{"column_space_usage", false}};
  auto slots = record(v, "struct FieldUsage", kFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  FieldUsage u;
  TRY_ASSIGN(u.field_name, pw::json::read_string(*(*slots)[0]));
  TRY_ASSIGN(u.num_bytes, ByteCount::from_json(*(*slots)[1]));
  const Value& subs = *(*slots)[2];
  if (subs.kind != Value::Kind::Array)
    return std::unexpected(pw::json::invalid_type(subs, "a sequence"));
  // Null elements also append an empty slot, so each later size keeps its index.
  for (const Value& s : subs.items) {
    std::optional<ByteCount> b;
    // The macro tests the outer result, not the optional inside it, so an empty size counts as
    // success.
    TRY_ASSIGN(b, optional_bytes(&s));
    u.sub_num_bytes.push_back(b);
  }
  // Absent and null both leave the column detail unset. Anything else must be a complete column
  // record.
  if (const Value* c = (*slots)[3]; c && c->kind != Value::Kind::Null) {
    ColumnSpaceUsage column;
    TRY_ASSIGN(column, column_from_json(*c));
    u.column_space_usage = column;
  }
  return u;
}

Value to_json(const PerFieldSpaceUsage& u) {
  Value v = jsonw::object();
  Value fields = jsonw::object();
  // The field name appears twice, as the member key and inside the usage itself, since to_json for
  // a field also writes field_name.
  for (const auto& [name, usage] : u.fields) jsonw::add(fields, name, to_json(usage));
  jsonw::add(v, "fields", std::move(fields));
  jsonw::add(v, "total", bytes_json(u.total));
  return v;
}

JsonResult<PerFieldSpaceUsage> per_field_space_usage_from_json(const Value& v) {
  static constexpr std::array<FieldSpec, 2> kFields = {FieldSpec{"fields", true},
                                                       FieldSpec{"total", true}};
  auto slots = record(v, "struct PerFieldSpaceUsage", kFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  PerFieldSpaceUsage u;
  const Value& fields = *(*slots)[0];
  if (fields.kind != Value::Kind::Object)
    return std::unexpected(pw::json::invalid_type(fields, "a map"));
  for (const pw::json::Member& m : fields.members) {
    FieldUsage f;
    TRY_ASSIGN(f, field_usage_from_json(m.value));
    // Entries are stored under the member key, and if a key is repeated the later entry replaces
    // the earlier one.
    u.fields[m.key] = std::move(f);
  }
  TRY_ASSIGN(u.total, ByteCount::from_json(*(*slots)[1]));
  return u;
}

Value to_json(const StoreSpaceUsage& u) {
  Value v = jsonw::object();
  jsonw::add(v, "data_usage", bytes_json(u.data_usage));
  jsonw::add(v, "offsets_usage", bytes_json(u.offsets_usage));
  return v;
}

JsonResult<StoreSpaceUsage> store_space_usage_from_json(const Value& v) {
  static constexpr std::array<FieldSpec, 2> kFields = {FieldSpec{"data_usage", true},
                                                       FieldSpec{"offsets_usage", true}};
  auto slots = record(v, "struct StoreSpaceUsage", kFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  StoreSpaceUsage u;
  TRY_ASSIGN(u.data_usage, ByteCount::from_json(*(*slots)[0]));
  TRY_ASSIGN(u.offsets_usage, ByteCount::from_json(*(*slots)[1]));
  return u;
}

Value to_json(const SegmentSpaceUsage& u) {
  Value v = jsonw::object();
  jsonw::add(v, "num_docs", jsonw::u64(u.num_docs));
  jsonw::add(v, "termdict", to_json(u.termdict));
  jsonw::add(v, "postings", to_json(u.postings));
  jsonw::add(v, "positions", to_json(u.positions));
  jsonw::add(v, "fast_fields", to_json(u.fast_fields));
  jsonw::add(v, "fieldnorms", to_json(u.fieldnorms));
  jsonw::add(v, "store", to_json(u.store));
  jsonw::add(v, "deletes", bytes_json(u.deletes));
  jsonw::add(v, "total", bytes_json(u.total));
  return v;
}

JsonResult<SegmentSpaceUsage> segment_space_usage_from_json(const Value& v) {
  // The order fixes the slot numbers used below: 0 is num_docs, 1 to 5 are the per-field parts, 6
  // is store, 7 is deletes and 8 is total. A field inserted in the middle shifts all the later
  // numbers.
  static constexpr std::array<FieldSpec, 9> kFields = {
      FieldSpec{"num_docs", true},  FieldSpec{"termdict", true},    FieldSpec{"postings", true},
      FieldSpec{"positions", true}, FieldSpec{"fast_fields", true}, FieldSpec{"fieldnorms", true},
      FieldSpec{"store", true},     FieldSpec{"deletes", true},     FieldSpec{"total", true}};
  auto slots = record(v, "struct SegmentSpaceUsage", kFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  SegmentSpaceUsage u;
  TRY_ASSIGN(u.num_docs, pw::json::read_u32(*(*slots)[0]));
  // The pointers must be listed in the same order as slots 1 to 5, because the loop pairs them by
  // position: i = 0 reads slot 1 into termdict, and i = 4 reads slot 5 into fieldnorms. A swap
  // would still compile and parse, but would put sizes under the wrong component.
  PerFieldSpaceUsage* parts[] = {&u.termdict, &u.postings, &u.positions, &u.fast_fields,
                                 &u.fieldnorms};
  for (size_t i = 0; i < 5; ++i)
    TRY_ASSIGN(*parts[i], per_field_space_usage_from_json(*(*slots)[i + 1]));
  TRY_ASSIGN(u.store, store_space_usage_from_json(*(*slots)[6]));
  TRY_ASSIGN(u.deletes, ByteCount::from_json(*(*slots)[7]));
  TRY_ASSIGN(u.total, ByteCount::from_json(*(*slots)[8]));
  return u;
}

Value to_json(const SearcherSpaceUsage& u) {
  Value v = jsonw::object();
  Value segments = jsonw::array();
  // The order of the segments is kept, and no segments give an empty array, which the reader
  // accepts.
  for (const SegmentSpaceUsage& s : u.segments) segments.items.push_back(to_json(s));
  jsonw::add(v, "segments", std::move(segments));
  jsonw::add(v, "total", bytes_json(u.total));
  return v;
}

JsonResult<SearcherSpaceUsage> searcher_space_usage_from_json(const Value& v) {
  static constexpr std::array<FieldSpec, 2> kFields = {FieldSpec{"segments", true},
                                                       FieldSpec{"total", true}};
  auto slots = record(v, "struct SearcherSpaceUsage", kFields);
  if (!slots) return std::unexpected(std::move(slots.error()));
  SearcherSpaceUsage u;
  const Value& segments = *(*slots)[0];
  if (segments.kind != Value::Kind::Array)
    return std::unexpected(pw::json::invalid_type(segments, "a sequence"));
  for (const Value& s : segments.items) {
    // A fresh segment for each element, so nothing carries over from the one before. If one fails,
    // the segments read so far are dropped with u.
    SegmentSpaceUsage segment;
    TRY_ASSIGN(segment, segment_space_usage_from_json(s));
    u.segments.push_back(std::move(segment));
  }
  TRY_ASSIGN(u.total, ByteCount::from_json(*(*slots)[1]));
  return u;
}

}  // namespace tessivo
