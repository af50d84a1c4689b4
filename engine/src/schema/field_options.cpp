/*
 * Writes the option structs of the field types as JSON objects and reads them back. Each reader
 * lists its keys in a FieldSpec table, has read_record sort the members into slots in that order,
 * and copies the slots into a default-constructed struct through read_flag and read_flags. A
 * missing optional key therefore keeps the struct's default, except for fieldnorms of numeric and
 * bytes options, which follows indexed. The first error ends the reading and is returned.
 */
#include "tessivo/schema/field_options.h"

#include <array>

#include "tessivo/schema/json_writer.h"

namespace tessivo {

using pw::json::Error;
using pw::json::FieldSpec;
using pw::json::Value;

namespace {

constexpr std::array<std::string_view, 4> kPrecisions = {"seconds", "milliseconds", "microseconds",
                                                         "nanoseconds"};

// Reads the flag in `slot` into `out`; an absent slot leaves `out` alone.
std::expected<void, Error> read_flag(const Value* slot, bool& out) {
  // A null pointer stands for a missing key, which is different from a JSON null that is present
  // in the slot.
  if (slot == nullptr) return {};
  auto b = pw::json::read_bool(*slot);
  if (!b) return std::unexpected(std::move(b.error()));
  out = *b;
  return {};
}

// Reads several flags in declaration order; the first failure wins.
template <size_t N>
std::expected<void, Error> read_flags(const std::vector<const Value*>& slots,
                                      const std::array<std::pair<size_t, bool*>, N>& flags) {
  // Each pair holds a slot index and its target. The index is the key's position in the kFields of
  // the caller, so reordering that table without these pairs would fill the wrong flags.
  for (const auto& [index, out] : flags)
    if (auto r = read_flag(slots[index], *out); !r) return r;
  return {};
}

// An object of boolean members, in the order given.
Value flags_object(std::initializer_list<std::pair<std::string_view, bool>> flags) {
  // The order of the list becomes the order of the keys, so rearranging a caller's list changes
  // the written text.
  Value v = jsonw::object();
  for (const auto& [name, on] : flags) jsonw::add(v, name, jsonw::boolean(on));
  return v;
}

}  // namespace

Value to_json(const NumericOptions& o) {
  Value v = flags_object({{"indexed", o.indexed},
                          {"fieldnorms", o.fieldnorms},
                          {"fast", o.fast},
                          {"stored", o.stored}});
  // Written only when set; the reader treats the key as optional, so leaving it out is accepted on
  // the way back.
  if (o.coerce) jsonw::add(v, "coerce", jsonw::boolean(true));
  return v;
}

Value to_json(const DateOptions& o) {
  Value v = flags_object({{"indexed", o.indexed},
                          {"fieldnorms", o.fieldnorms},
                          {"fast", o.fast},
                          {"stored", o.stored}});
  // The precision is always written, even if it equals the default.
  jsonw::add(v, "precision", jsonw::string(date_time_precision_name(o.precision)));
  return v;
}

Value to_json(const IpAddrOptions& o) {
  // This order differs from the other structs, with fast and stored first, and the reader's table
  // lists the keys in the same way.
  return flags_object({{"fast", o.fast},
                       {"stored", o.stored},
                       {"indexed", o.indexed},
                       {"fieldnorms", o.fieldnorms}});
}

Value to_json(const BytesOptions& o) {
  return flags_object({{"indexed", o.indexed},
                       {"fieldnorms", o.fieldnorms},
                       {"fast", o.fast},
                       {"stored", o.stored}});
}

Value to_json(const FacetOptions& o) { return flags_object({{"stored", o.stored}}); }

// The keys indexed and stored are required. {"indexed":true,"stored":false} gives fieldnorms =
// true, copied from indexed, while fast and coerce keep their defaults.
std::expected<NumericOptions, Error> numeric_options_from_json(const Value& v) {
  static constexpr std::array<FieldSpec, 5> kFields = {
      FieldSpec{"indexed", true}, FieldSpec{"fieldnorms", false}, FieldSpec{"fast", false},
      FieldSpec{"stored", true}, FieldSpec{"coerce", false}};
  auto slots = pw::json::read_record(v, "struct NumericOptionsDeser", kFields,
                                     "struct NumericOptionsDeser with 5 elements");
  if (!slots) return std::unexpected(std::move(slots.error()));
  NumericOptions o;
  const Value* norms = (*slots)[1];
  // An explicit null is folded into the missing case, so both take the fallback below instead of
  // reaching read_bool.
  if (norms && norms->kind == Value::Kind::Null) norms = nullptr;
  // Slot 1 is left out because its fallback needs the final value of indexed. As a result, a bad
  // coerce is reported before a bad fieldnorms.
  auto r = read_flags<4>(*slots, {{{0, &o.indexed}, {2, &o.fast}, {3, &o.stored}, {4, &o.coerce}}});
  if (!r) return std::unexpected(std::move(r.error()));
  // Must come after the flags are read and before the explicit value, which may then override it:
  // indexed = true with "fieldnorms": false ends as false.
  o.fieldnorms = o.indexed;  // absent or null: copies "indexed"
  if (auto n = read_flag(norms, o.fieldnorms); !n) return std::unexpected(std::move(n.error()));
  return o;
}

// Unlike the numeric reader, this one requires fieldnorms, so there is no fallback to indexed.
std::expected<DateOptions, Error> date_options_from_json(const Value& v) {
  static constexpr std::array<FieldSpec, 5> kFields = {
      FieldSpec{"indexed", true}, FieldSpec{"fieldnorms", true}, FieldSpec{"fast", false},
      FieldSpec{"stored", true}, FieldSpec{"precision", false}};
  auto slots =
      pw::json::read_record(v, "struct DateOptions", kFields, "struct DateOptions with 5 elements");
  if (!slots) return std::unexpected(std::move(slots.error()));
  DateOptions o;
  auto r =
      read_flags<4>(*slots, {{{0, &o.indexed}, {1, &o.fieldnorms}, {2, &o.fast}, {3, &o.stored}}});
  if (!r) return std::unexpected(std::move(r.error()));
  // Without the key, the precision set by the DateOptions default stays in place.
  if (const Value* p = (*slots)[4]) {
    auto precision = date_time_precision_from_json(*p);
    if (!precision) return std::unexpected(std::move(precision.error()));
    o.precision = *precision;
  }
  return o;
}

std::expected<IpAddrOptions, Error> ip_addr_options_from_json(const Value& v) {
  static constexpr std::array<FieldSpec, 4> kFields = {
      FieldSpec{"fast", true}, FieldSpec{"stored", true}, FieldSpec{"indexed", true},
      FieldSpec{"fieldnorms", true}};
  auto slots = pw::json::read_record(v, "struct IpAddrOptions", kFields,
                                     "struct IpAddrOptions with 4 elements");
  if (!slots) return std::unexpected(std::move(slots.error()));
  IpAddrOptions o;
  // All four keys are required, so no default of IpAddrOptions survives a successful read.
  auto r =
      read_flags<4>(*slots, {{{0, &o.fast}, {1, &o.stored}, {2, &o.indexed}, {3, &o.fieldnorms}}});
  if (!r) return std::unexpected(std::move(r.error()));
  return o;
}

// Here fast is required, whereas the numeric reader lets it default.
std::expected<BytesOptions, Error> bytes_options_from_json(const Value& v) {
  static constexpr std::array<FieldSpec, 4> kFields = {
      FieldSpec{"indexed", true}, FieldSpec{"fieldnorms", false}, FieldSpec{"fast", true},
      FieldSpec{"stored", true}};
  auto slots = pw::json::read_record(v, "struct BytesOptionsDeser", kFields,
                                     "struct BytesOptionsDeser with 4 elements");
  if (!slots) return std::unexpected(std::move(slots.error()));
  BytesOptions o;
  const Value* norms = (*slots)[1];
  if (norms && norms->kind == Value::Kind::Null) norms = nullptr;
  auto r = read_flags<3>(*slots, {{{0, &o.indexed}, {2, &o.fast}, {3, &o.stored}}});
  if (!r) return std::unexpected(std::move(r.error()));
  // The same rule as for numbers: a missing or null fieldnorms takes the value of indexed, which
  // has to be read by now.
  o.fieldnorms = o.indexed;
  if (auto n = read_flag(norms, o.fieldnorms); !n) return std::unexpected(std::move(n.error()));
  return o;
}

// The only reader with a single key, so it calls read_flag directly.
std::expected<FacetOptions, Error> facet_options_from_json(const Value& v) {
  static constexpr std::array<FieldSpec, 1> kFields = {FieldSpec{"stored", true}};
  auto slots = pw::json::read_record(v, "struct FacetOptions", kFields,
                                     "struct FacetOptions with 1 element");
  if (!slots) return std::unexpected(std::move(slots.error()));
  FacetOptions o;
  if (auto r = read_flag((*slots)[0], o.stored); !r) return std::unexpected(std::move(r.error()));
  return o;
}

}  // namespace tessivo
