/*
 * Turns the JSON text of an aggregation request into a tree of typed nodes, and supplies the key
 * ordering, number parsing and text forms used with it. parse_aggregations hands the parsed JSON
 * to aggregations_from_json, which reads each named node through aggregation_from_json; that
 * splits off the nested map, recurses into it, and passes the remaining entry to
 * aggregation_variants_from_json. There the entry's key picks an AggregationKind from kKinds, and
 * the kind picks a payload reader. Errors travel back up as std::expected values, and the first
 * one ends the read. The finished tree can be asked for the fields it names, sub-aggregations
 * included.
 */
#include "tessivo/aggregation/request.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include "tessivo/aggregation/bucket/composite.h"
#include "tessivo/aggregation/bucket/filter.h"
#include "tessivo/aggregation/bucket/histogram.h"
#include "tessivo/aggregation/bucket/range.h"
#include "tessivo/aggregation/bucket/terms_request.h"
#include "tessivo/aggregation/metric/top_hits.h"
#include "tessivo/common/datetime.h"

namespace tessivo::aggregation {

namespace json = pw::json;

namespace {

// One row of kKinds: key is the spelling in request JSON, name the one printed in debug text.
struct KindInfo {
  std::string_view key;
  std::string_view name;
};

// A row's position is the numeric value of its AggregationKind: kind_of_key casts an index to the
// enum and aggregation_kind_key indexes by it. Reordering rows without the enum would read one
// kind as another. "terms" sits at index 3, so it maps to the enumerator whose value is 3.
constexpr std::array<KindInfo, kAggregationKindCount> kKinds = {{
    {"range", "Range"},
    {"histogram", "Histogram"},
    {"date_histogram", "DateHistogram"},
    {"terms", "Terms"},
    {"filter", "Filter"},
    {"composite", "Composite"},
    {"avg", "Average"},
    {"value_count", "Count"},
    {"max", "Max"},
    {"min", "Min"},
    {"stats", "Stats"},
    {"extended_stats", "ExtendedStats"},
    {"sum", "Sum"},
    {"percentiles", "Percentiles"},
    {"top_hits", "TopHits"},
    {"cardinality", "Cardinality"},
}};

// The payload type names used in the reader's expectation texts.
std::string_view payload_type_name(AggregationKind kind) {
  // Bucket kinds get an empty name, since the callers of read_payload pass metric kinds.
  switch (kind) {
    case AggregationKind::Average:
      return "AverageAggregation";
    case AggregationKind::Count:
      return "CountAggregation";
    case AggregationKind::Max:
      return "MaxAggregation";
    case AggregationKind::Min:
      return "MinAggregation";
    case AggregationKind::Stats:
      return "StatsAggregation";
    case AggregationKind::Sum:
      return "SumAggregation";
    case AggregationKind::ExtendedStats:
      return "ExtendedStatsAggregation";
    case AggregationKind::Percentiles:
      return "PercentilesAggregationReq";
    case AggregationKind::Cardinality:
      return "CardinalityAggregationReq";
    case AggregationKind::TopHits:
      return "TopHitsAggregationReq";
    default:
      return "";
  }
}

using Fields = std::vector<const JsonValue*>;

// Reads a metric payload record: an object or an array in field order.
std::expected<Fields, JsonError> read_payload(const JsonValue& v, AggregationKind kind,
                                              std::span<const json::FieldSpec> specs) {
  std::string name(payload_type_name(kind));
  // The returned vector lines up with specs by position, so readers index it by field order. An
  // optional field that was left out is a null pointer, hence the checks before use. For avg the
  // expectation text is "struct AverageAggregation with 2 elements".
  return json::read_record(v, "struct " + name, specs,
                           fmt::format("struct {} with {} elements", name, specs.size()));
}

// Treats an omitted field and an explicit JSON null alike. The pointer test comes first because it
// guards the dereference.
bool given(const JsonValue* v) { return v != nullptr && v->kind != JsonValue::Kind::Null; }

// A float that must be a JSON number (null or absent: none).
std::expected<std::optional<double>, JsonError> plain_option_f64(const JsonValue* v) {
  if (!given(v)) return std::nullopt;
  // Strings are refused here, even numeric ones such as "1.5"; option_f64 is the variant that
  // accepts them. Integers beyond 2^53 may be rounded by the conversion to double.
  switch (v->kind) {
    case JsonValue::Kind::Int:
      return static_cast<double>(v->int_value);
    case JsonValue::Kind::UInt:
      return static_cast<double>(v->uint_value);
    case JsonValue::Kind::Float:
      return v->float_value;
    default:
      return std::unexpected(json::invalid_type(*v, "f64"));
  }
}

// A number that may also be written as a string, so "2.5" and 2.5 give the same value. The omitted
// field is handled here because deserialize_option_f64 takes a reference; JSON null is handled
// there.
std::expected<std::optional<double>, JsonError> option_f64(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  return deserialize_option_f64(*v);
}

// Shared by the six metric kinds whose payload is a field and an optional missing value. They all
// produce a MetricFieldRequest, so the kind stored beside it in AggregationVariants is what tells
// an avg from a max; here the kind only affects error texts.
std::expected<AggregationPayload, JsonError> read_metric_field(const JsonValue& v,
                                                               AggregationKind kind) {
  static constexpr json::FieldSpec kSpecs[] = {{"field", true}, {"missing", false}};
  auto f = read_payload(v, kind, kSpecs);
  if (!f) return std::unexpected(std::move(f.error()));
  // Slot 0 is marked required in kSpecs, so it is dereferenced without a null test. Making it
  // optional there would need a check here.
  auto field = json::read_string(*(*f)[0]);
  if (!field) return std::unexpected(std::move(field.error()));
  auto missing = option_f64((*f)[1]);
  if (!missing) return std::unexpected(std::move(missing.error()));
  return MetricFieldRequest{std::move(*field), *missing};
}

// Both numbers go through plain_option_f64, so "missing": "3" is an error for this kind, while
// read_metric_field accepts it. An omitted sigma stays empty; no default is filled in at this
// point.
std::expected<AggregationPayload, JsonError> read_extended_stats(const JsonValue& v) {
  static constexpr json::FieldSpec kSpecs[] = {
      {"field", true}, {"missing", false}, {"sigma", false}};
  auto f = read_payload(v, AggregationKind::ExtendedStats, kSpecs);
  if (!f) return std::unexpected(std::move(f.error()));
  auto field = json::read_string(*(*f)[0]);
  if (!field) return std::unexpected(std::move(field.error()));
  auto missing = plain_option_f64((*f)[1]);
  if (!missing) return std::unexpected(std::move(missing.error()));
  auto sigma = plain_option_f64((*f)[2]);
  if (!sigma) return std::unexpected(std::move(sigma.error()));
  return ExtendedStatsAggregation{std::move(*field), *missing, *sigma};
}

std::expected<AggregationPayload, JsonError> read_percentiles(const JsonValue& v) {
  static constexpr json::FieldSpec kSpecs[] = {
      {"field", true}, {"percents", true}, {"keyed", false}, {"missing", false}};
  // In object form only "field" is required; the array form needs "percents".
  static constexpr json::FieldSpec kObjectSpecs[] = {
      {"field", true}, {"percents", false}, {"keyed", false}, {"missing", false}};
  // The JSON shape picks the spec: {"field": "x"} passes with percents omitted, whereas an array
  // has to hold something in second place, if only null.
  auto f =
      read_payload(v, AggregationKind::Percentiles,
                   v.kind == JsonValue::Kind::Array ? std::span(kSpecs) : std::span(kObjectSpecs));
  if (!f) return std::unexpected(std::move(f.error()));
  PercentilesAggregationReq req;
  auto field = json::read_string(*(*f)[0]);
  if (!field) return std::unexpected(std::move(field.error()));
  req.field = std::move(*field);
  // An omitted or null percents leaves the optional empty, which percents_or_default later
  // replaces with the default list.
  if (const JsonValue* p = (*f)[1]; given(p)) {
    if (p->kind != JsonValue::Kind::Array)
      return std::unexpected(json::invalid_type(*p, "a sequence"));
    std::vector<double> percents;
    // Null has to be refused before plain_option_f64, which maps it to an empty optional, while
    // the double dereference below relies on a value being there. Whether a number lies between 0
    // and 100 is left to validate().
    for (const JsonValue& item : p->items) {
      if (item.kind == JsonValue::Kind::Null)
        return std::unexpected(json::invalid_type(item, "f64"));
      auto x = plain_option_f64(&item);
      if (!x) return std::unexpected(std::move(x.error()));
      percents.push_back(**x);
    }
    req.percents = std::move(percents);
  }
  // Tested against nullptr and not with given(), so an explicit null reaches read_bool and does
  // not count as omitted. When the field is omitted, req.keyed keeps its initial value.
  if (const JsonValue* k = (*f)[2]; k != nullptr) {
    auto keyed = json::read_bool(*k);
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    req.keyed = *keyed;
  }
  auto missing = option_f64((*f)[3]);
  if (!missing) return std::unexpected(std::move(missing.error()));
  req.missing = *missing;
  return req;
}

// Differs from read_metric_field in the missing value: it is a Key, so text and integers keep
// their own type and do not become a double.
std::expected<AggregationPayload, JsonError> read_cardinality(const JsonValue& v) {
  static constexpr json::FieldSpec kSpecs[] = {{"field", true}, {"missing", false}};
  auto f = read_payload(v, AggregationKind::Cardinality, kSpecs);
  if (!f) return std::unexpected(std::move(f.error()));
  auto field = json::read_string(*(*f)[0]);
  if (!field) return std::unexpected(std::move(field.error()));
  CardinalityAggregationReq req{std::move(*field), std::nullopt};
  // Key::from_json has no case for null and would report an error, so null is filtered out here
  // and means the same as an omitted field.
  if (given((*f)[1])) {
    auto key = Key::from_json(*(*f)[1]);
    if (!key) return std::unexpected(std::move(key.error()));
    req.missing = std::move(*key);
  }
  return req;
}

// Chooses the reader by kind and thereby settles which alternative of AggregationPayload the node
// holds: the simple metrics as typed requests, top hits and terms behind shared pointers to const,
// the other bucket kinds as JSON.
std::expected<AggregationPayload, JsonError> read_payload_of(AggregationKind kind,
                                                             const JsonValue& v) {
  switch (kind) {
    case AggregationKind::Average:
    case AggregationKind::Count:
    case AggregationKind::Max:
    case AggregationKind::Min:
    case AggregationKind::Stats:
    case AggregationKind::Sum:
      return read_metric_field(v, kind);
    case AggregationKind::ExtendedStats:
      return read_extended_stats(v);
    case AggregationKind::Percentiles:
      return read_percentiles(v);
    case AggregationKind::Cardinality:
      return read_cardinality(v);
    case AggregationKind::TopHits: {
      auto req = top_hits_from_json(v);
      if (!req) return std::unexpected(std::move(req.error()));
      // The request is immutable behind the pointer, so copies of the node can share one object.
      return std::make_shared<const TopHitsAggregationReq>(std::move(*req));
    }
    case AggregationKind::Terms: {
      auto req = terms_aggregation_from_json(v);
      if (!req) return std::unexpected(std::move(req.error()));
      return std::make_shared<const TermsAggregation>(std::move(*req));
    }
    // Read here for their errors, kept as JSON and read again by their
    // collectors and final conversions.
    case AggregationKind::Range:
      // The parsed form is dropped after the check and the JSON is what gets stored. A malformed
      // range is thus reported while the request is read, before any collector sees it.
      if (auto req = range_aggregation_from_json(v); !req) return std::unexpected(req.error());
      return PendingPayload{v};
    case AggregationKind::Histogram:
      if (auto req = histogram_aggregation_from_json(v); !req) return std::unexpected(req.error());
      return PendingPayload{v};
    case AggregationKind::DateHistogram:
      if (auto req = date_histogram_aggregation_from_json(v); !req)
        return std::unexpected(req.error());
      return PendingPayload{v};
    case AggregationKind::Filter:
      if (auto req = filter_aggregation_from_json(v); !req) return std::unexpected(req.error());
      return PendingPayload{v};
    case AggregationKind::Composite:
      if (auto req = composite_aggregation_from_json(v); !req) return std::unexpected(req.error());
      return PendingPayload{v};
    default:
      return PendingPayload{v};
  }
}

// A linear scan with an exact, case-sensitive match: "terms" is found, "Terms" is not. Callers
// answer an empty result with unknown_kind.
std::optional<AggregationKind> kind_of_key(std::string_view key) {
  for (size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i].key == key) return static_cast<AggregationKind>(i);
  return std::nullopt;
}

// Wraps the key in a string value with its own position, because json::unknown_variant takes a
// JsonValue. The accepted keys come from kKinds, so a row added there is passed along without a
// change here.
JsonError unknown_kind(std::string_view key, size_t line, size_t column) {
  std::array<std::string_view, kAggregationKindCount> keys;
  for (size_t i = 0; i < kKinds.size(); ++i) keys[i] = kKinds[i].key;
  JsonValue name;
  name.kind = JsonValue::Kind::String;
  name.string = std::string(key);
  name.line = line;
  name.column = column;
  return json::unknown_variant(name, keys);
}

// Gives the first member with this key, or nullptr when there is none or the value is not an
// object, so callers need not test the kind first. The pointer refers into object.
const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (object.kind != JsonValue::Kind::Object) return nullptr;
  for (const json::Member& m : object.members)
    if (m.key == key) return &m.value;
  return nullptr;
}

// The fields named by a payload whose reader comes later: the "field" of the
// single-field bucket kinds; the sort fields, then the doc-value fields, of
// top hits; the field of every composite source, in source order.
std::vector<std::string_view> pending_fast_field_names(AggregationKind kind,
                                                       const JsonValue& json) {
  // The views point into the strings of the JSON and must not outlive it. Parts with an unexpected
  // shape are skipped without an error.
  std::vector<std::string_view> out;
  switch (kind) {
    case AggregationKind::Range:
    case AggregationKind::Histogram:
    case AggregationKind::DateHistogram:
    case AggregationKind::Terms:
      if (const JsonValue* f = member(json, "field"); f && f->kind == JsonValue::Kind::String)
        out.push_back(f->string);
      break;
    case AggregationKind::TopHits:
      if (const JsonValue* sort = member(json, "sort");
          sort && sort->kind == JsonValue::Kind::Array)
        for (const JsonValue& entry : sort->items)
          if (entry.kind == JsonValue::Kind::Object && entry.members.size() == 1)
            out.push_back(entry.members.front().key);
      if (const JsonValue* dv = member(json, "docvalue_fields");
          dv && dv->kind == JsonValue::Kind::Array)
        for (const JsonValue& name : dv->items)
          if (name.kind == JsonValue::Kind::String) out.push_back(name.string);
      break;
    case AggregationKind::Composite: {
      // {"sources": [{name: {kind: params}}, ...]} or [sources, size, after];
      // params hold "field" or are [field, ...].
      const JsonValue* sources = json.kind == JsonValue::Kind::Array
                                     ? (json.items.empty() ? nullptr : &json.items.front())
                                     : member(json, "sources");
      if (sources == nullptr || sources->kind != JsonValue::Kind::Array) break;
      for (const JsonValue& entry : sources->items) {
        if (entry.kind != JsonValue::Kind::Object || entry.members.size() != 1) continue;
        // Two one-member objects are unwrapped in turn: the outer key is the name of the source,
        // the inner key its kind. From {"by_day": {"terms": {"field": "day"}}} the name added is
        // "day".
        const JsonValue& source = entry.members.front().value;
        if (source.kind != JsonValue::Kind::Object || source.members.size() != 1) continue;
        const JsonValue& params = source.members.front().value;
        const JsonValue* f = params.kind == JsonValue::Kind::Array
                                 ? (params.items.empty() ? nullptr : &params.items.front())
                                 : member(params, "field");
        if (f && f->kind == JsonValue::Kind::String) out.push_back(f->string);
      }
      break;
    }
    default:
      break;
  }
  return out;
}

// Exact comparison of an integer with a double that is not NaN.
template <typename Int>
std::weak_ordering compare_int_float(Int i, double d) {
  // The minimum is zero or a negative power of two, so it converts to double exactly.
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  // The maximum itself has no exact double: for int64_t, 2^63 - 1 rounds up to 2^63, and adding
  // 1.0 leaves that unchanged. The bound is therefore the first double out of range, which is why
  // the test below uses >=.
  constexpr double hi_exclusive = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  // Both range tests must precede the cast, since converting an out-of-range double to an integer
  // is undefined behaviour. They also settle the infinities.
  if (d < lo) return std::weak_ordering::greater;
  if (d >= hi_exclusive) return std::weak_ordering::less;
  Int whole = static_cast<Int>(d);  // in range: truncation is exact
  if (i != whole) return i < whole ? std::weak_ordering::less : std::weak_ordering::greater;
  // The whole parts agree here, so the sign of the fraction decides. For 3 against 3.5 it is 0.5
  // and gives less; for -3 against -3.5 it is -0.5 and gives greater.
  double fraction = d - static_cast<double>(whole);
  if (fraction > 0) return std::weak_ordering::less;
  if (fraction < 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// Swaps less and greater and keeps equivalent, for comparisons made with the operands exchanged.
std::weak_ordering reverse(std::weak_ordering o) { return 0 <=> o; }

}  // namespace

// Orders keys of mixed types: text sorts before numbers, numbers compare by value whichever type
// holds them, and NaN comes after the other numbers and equals itself. Two integers are not
// compared as doubles, because neighbours such as 2^53 and 2^53 + 1 would then look equal.
std::weak_ordering compare_keys(const Key& a, const Key& b) {
  const auto* ta = std::get_if<std::string>(&a.value);
  const auto* tb = std::get_if<std::string>(&b.value);
  if (ta || tb) {
    if (ta && tb) return ta->compare(*tb) <=> 0;
    return ta ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  const auto* fa = std::get_if<double>(&a.value);
  const auto* fb = std::get_if<double>(&b.value);
  bool nan_a = fa && std::isnan(*fa);
  bool nan_b = fb && std::isnan(*fb);
  // NaN has to be settled before the steps below, because compare_int_float requires a double that
  // is not NaN.
  if (nan_a || nan_b) {
    if (nan_a && nan_b) return std::weak_ordering::equivalent;
    return nan_a ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  // Either zero is mapped to 0.0, so -0.0 and 0.0 count as the same key.
  if (fa && fb) return std::weak_order(*fa == 0 ? 0.0 : *fa, *fb == 0 ? 0.0 : *fb);
  // Expects k to hold an integer. Text keys and pairs of doubles have returned by now, so whatever
  // is not int64_t must be uint64_t.
  auto int_vs_float = [](const Key& k, double d) {
    if (const auto* i = std::get_if<int64_t>(&k.value)) return compare_int_float(*i, d);
    return compare_int_float(std::get<uint64_t>(k.value), d);
  };
  if (fb) return int_vs_float(a, *fb);
  // The helper takes the integer first, so with the double on the left the operands are exchanged
  // and the outcome is turned round.
  if (fa) return reverse(int_vs_float(b, *fa));
  // Both integers.
  const auto* ia = std::get_if<int64_t>(&a.value);
  const auto* ib = std::get_if<int64_t>(&b.value);
  if (ia && ib) return *ia <=> *ib;
  // A negative value must be sorted out before the cast: -1 as uint64_t would be
  // 18446744073709551615, the top of the unsigned range.
  if (ia)
    return *ia < 0 ? std::weak_ordering::less
                   : static_cast<uint64_t>(*ia) <=> std::get<uint64_t>(b.value);
  uint64_t ua = std::get<uint64_t>(a.value);
  if (ib) return *ib < 0 ? std::weak_ordering::greater : ua <=> static_cast<uint64_t>(*ib);
  return ua <=> std::get<uint64_t>(b.value);
}

// The index is not checked, so kind has to be one of the enumerators covered by kKinds.
std::string_view aggregation_kind_key(AggregationKind kind) {
  return kKinds[static_cast<size_t>(kind)].key;
}

std::string_view aggregation_kind_name(AggregationKind kind) {
  return kKinds[static_cast<size_t>(kind)].name;
}

// Relies on the enum listing the bucket kinds first, with Composite as the last of them. A bucket
// kind added after Composite would be treated as a metric, also when empty results are created.
bool is_bucket_kind(AggregationKind kind) { return kind <= AggregationKind::Composite; }

// Text comes back without quotes, so the text key "5" and the integer key 5 give the same string;
// debug_string keeps them apart.
std::string Key::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return v;
        else if constexpr (std::is_same_v<T, double>)
          return json::float_display(v);
        else
          return std::to_string(v);
      },
      value);
}

std::string Key::debug_string() const {
  // Indexed by value.index(), so the names have to follow the order of the variant's alternatives.
  // A signed 5 prints as I64(5).
  static constexpr const char* kNames[] = {"Str", "I64", "U64", "F64"};
  std::string inner =
      value.index() == 0 ? json::debug_quote(std::get<std::string>(value)) : to_string();
  return fmt::format("{}({})", kNames[value.index()], inner);
}

std::expected<Key, JsonError> Key::from_json(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::String:
      return Key{v.string};
    case JsonValue::Kind::Int:
      return Key{v.int_value};
    case JsonValue::Kind::UInt:
      // Unsigned values that fit are stored as int64_t, so 7 ends up in the same alternative
      // however the parser typed it. The uint64_t alternative is left for values from 2^63 up.
      if (v.uint_value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Key{static_cast<int64_t>(v.uint_value)};
      return Key{v.uint_value};
    case JsonValue::Kind::Float:
      return Key{v.float_value};
    default:
      return std::unexpected(JsonError{json::Category::Data,
                                       "data did not match any variant of untagged enum Key",
                                       v.line, v.column});
  }
}

// The defaults stand in for an absent list; a list that is present but empty is returned empty.
std::vector<double> PercentilesAggregationReq::percents_or_default() const {
  if (percents) return *percents;
  return {1.0, 5.0, 25.0, 50.0, 75.0, 95.0, 99.0};
}

std::expected<void, AggregationError> PercentilesAggregationReq::validate() const {
  if (!percents) return {};
  // Written as a negated range test so that NaN fails as well; testing p < 0.0 || p > 100.0 would
  // let it pass. Both ends, 0.0 and 100.0, are accepted.
  for (double p : *percents)
    if (!(p >= 0.0 && p <= 100.0))
      return std::unexpected(AggregationError{AggregationError::Kind::InvalidRequest,
                                              "All percentiles have to be between 0.0 and 100.0"});
  return {};
}

// The views borrow from the payload and must not outlive it. A payload held as JSON is handled
// before the visit, because finding its fields takes the kind, which the visitor does not receive.
std::vector<std::string_view> AggregationVariants::get_fast_field_names() const {
  if (const auto* pending = std::get_if<PendingPayload>(&payload))
    return pending_fast_field_names(kind, pending->json);
  return std::visit(
      [](const auto& p) -> std::vector<std::string_view> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, PendingPayload>)
          return {};
        else if constexpr (std::is_same_v<T, std::shared_ptr<const TopHitsAggregationReq>>)
          return p->field_names();
        else if constexpr (std::is_same_v<T, std::shared_ptr<const TermsAggregation>>)
          return {p->field};
        else
          return {p.field};
      },
      payload);
}

// Gives the kind name with the main settings, for example Average(field: "price", missing: None).
// Payloads held as JSON show two dots in place of their contents.
std::string AggregationVariants::debug_string() const {
  std::string inner = std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        auto opt = [](const std::optional<double>& d) {
          return d ? fmt::format("Some({})", json::float_display(*d)) : std::string("None");
        };
        if constexpr (std::is_same_v<T, PendingPayload>)
          return "..";
        else if constexpr (std::is_same_v<T, std::shared_ptr<const TopHitsAggregationReq>>)
          return fmt::format("size: {}, from: {}", p->size, p->from.value_or(0));
        else if constexpr (std::is_same_v<T, std::shared_ptr<const TermsAggregation>>)
          return fmt::format("field: {}", json::debug_quote(p->field));
        else if constexpr (std::is_same_v<T, MetricFieldRequest>)
          return fmt::format("field: {}, missing: {}", json::debug_quote(p.field), opt(p.missing));
        else if constexpr (std::is_same_v<T, ExtendedStatsAggregation>)
          return fmt::format("field: {}, missing: {}, sigma: {}", json::debug_quote(p.field),
                             opt(p.missing), opt(p.sigma));
        else if constexpr (std::is_same_v<T, PercentilesAggregationReq>) {
          // Stays "None" when no list was given, so an omitted list can be told from an empty one,
          // which prints as Some([]).
          std::string percents = "None";
          if (p.percents) {
            std::vector<std::string> parts;
            for (double d : *p.percents) parts.push_back(json::float_display(d));
            percents = fmt::format("Some([{}])", fmt::join(parts, ", "));
          }
          return fmt::format("field: {}, percents: {}, keyed: {}, missing: {}",
                             json::debug_quote(p.field), percents, p.keyed, opt(p.missing));
        } else
          return fmt::format("field: {}, missing: {}", json::debug_quote(p.field),
                             p.missing ? "Some(" + p.missing->debug_string() + ")" : "None");
      },
      payload);
  return fmt::format("{}({})", aggregation_kind_name(kind), inner);
}

// Expects an object with one member, whose key is the kind. Sub-aggregations must have been taken
// out beforehand, as aggregation_from_json does, or the member count would be two.
std::expected<AggregationVariants, JsonError> aggregation_variants_from_json(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::String) {
    // A string fails either way; this branch picks the error that lists the known kinds when the
    // name is not one of them.
    if (!kind_of_key(v.string)) return std::unexpected(unknown_kind(v.string, v.line, v.column));
    // Every kind carries a payload; a bare name is a unit variant.
    return std::unexpected(JsonError{json::Category::Data,
                                     "invalid type: unit variant, expected newtype variant", v.line,
                                     v.column});
  }
  if (v.kind != JsonValue::Kind::Object)
    return std::unexpected(json::invalid_type(v, "string or map"));
  // Stops an empty object as well as two kinds side by side, which makes front() below valid.
  if (v.members.size() != 1)
    return std::unexpected(json::invalid_value(v, "map with a single key"));
  const json::Member& m = v.members.front();
  std::optional<AggregationKind> kind = kind_of_key(m.key);
  // Uses the position of the key and not that of its value, so the error points at the unknown
  // word.
  if (!kind) return std::unexpected(unknown_kind(m.key, m.key_line, m.key_column));
  auto payload = read_payload_of(*kind, m.value);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return AggregationVariants{*kind, std::move(*payload)};
}

std::expected<Aggregation, JsonError> aggregation_from_json(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Object) return std::unexpected(json::invalid_type(v, "a map"));
  // Holds the node without its sub-aggregation member, so that aggregation_variants_from_json can
  // insist on a single key. It takes over the line and column of v, which keeps errors about the
  // member count pointing at the original object.
  JsonValue rest;
  rest.kind = JsonValue::Kind::Object;
  rest.line = v.line;
  rest.column = v.column;
  const JsonValue* sub = nullptr;
  for (const json::Member& m : v.members) {
    if (m.key == kSubAggregationKey) {
      // The pointer doubles as a "seen" flag: a second sub-aggregation map is an error and does
      // not override the first.
      if (sub != nullptr) return std::unexpected(json::duplicate_field(m));
      sub = &m.value;
    } else {
      rest.members.push_back(m);
    }
  }
  Aggregation out;
  if (sub != nullptr) {
    // Nested aggregations are read before the node's own kind, so when both are malformed the
    // nested error is the one reported. The recursion goes one step deeper for each nesting level
    // of the request.
    auto subs = aggregations_from_json(*sub);
    if (!subs) return std::unexpected(std::move(subs.error()));
    out.sub_aggregation = std::move(*subs);
  }
  auto agg = aggregation_variants_from_json(rest);
  if (!agg) return std::unexpected(std::move(agg.error()));
  out.agg = std::move(*agg);
  return out;
}

std::expected<Aggregations, JsonError> aggregations_from_json(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Object) return std::unexpected(json::invalid_type(v, "a map"));
  Aggregations out;
  for (const json::Member& m : v.members) {
    auto agg = aggregation_from_json(m.value);
    if (!agg) return std::unexpected(std::move(agg.error()));
    // A repeated name replaces the earlier entry, so the last definition wins. The earlier one
    // still has to parse, because each member is read before it is stored.
    out.insert_or_assign(m.key, std::move(*agg));
  }
  return out;
}

std::expected<Aggregations, JsonError> parse_aggregations(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return aggregations_from_json(*v);
}

std::set<std::string> get_fast_field_names(const Aggregations& aggs) {
  std::set<std::string> out;
  for (const auto& [name, agg] : aggs) {
    // The names are copied into owned strings, so the set can outlive the request. A field used by
    // several aggregations appears once.
    for (std::string_view f : agg.agg.get_fast_field_names()) out.emplace(f);
    // Nested names join the same flat set, with no record of their depth. The recursion ends at
    // nodes whose sub_aggregation is empty.
    out.merge(get_fast_field_names(agg.sub_aggregation));
  }
  return out;
}

// Accepts text that is a number from end to end with a finite value, so "12abc" and " 1" both
// fail. The error is plain text; deserialize_option_f64 adds the position.
std::expected<double, std::string> parse_str_into_f64(std::string_view text) {
  std::string_view body = text;
  // A decimal literal may carry one leading sign; the parser below takes only "-".
  if (!body.empty() && body.front() == '+' && body.size() > 1 && body[1] != '-' && body[1] != '+')
    body.remove_prefix(1);
  double value = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars can take a form such as nan(1) as a number. Looking for the parenthesis sends it to
  // the parse error and not to the one for NaN or infinity.
  bool nan_payload = body.find('(') != std::string_view::npos;
  if (body.empty() || end != body.data() + body.size() || nan_payload ||
      (ec != std::errc() && ec != std::errc::result_out_of_range))
    return std::unexpected("Failed to parse f64 from string: " + json::debug_quote(text));
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: strtod rounds to infinity or to zero.
    std::string copy(body);
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    // "1e400" becomes infinity and is refused below; "1e-400" becomes 0 and is accepted.
    value = std::strtod(copy.c_str(), nullptr);
  }
  // Also catches the words "inf" and "nan", which from_chars parses without an error.
  if (!std::isfinite(value))
    return std::unexpected("Value is not a valid f64 (NaN or Infinity): " +
                           json::debug_quote(text));
  return value;
}

std::expected<std::optional<double>, JsonError> deserialize_option_f64(const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null:
      return std::nullopt;
    case JsonValue::Kind::Int:
      return static_cast<double>(v.int_value);
    case JsonValue::Kind::UInt:
      return static_cast<double>(v.uint_value);
    case JsonValue::Kind::Float:
      return v.float_value;
    // Because text goes through parse_str_into_f64, "+2.5" is valid and gives 2.5. A failure is
    // reported at the position of this value.
    case JsonValue::Kind::String: {
      auto d = parse_str_into_f64(v.string);
      if (!d) return std::unexpected(JsonError{json::Category::Data, d.error(), v.line, v.column});
      return *d;
    }
    default:
      return std::unexpected(json::invalid_type(v, "a string or a float"));
  }
}

std::expected<double, JsonError> deserialize_f64(const JsonValue& v) {
  // Null is refused up front because deserialize_option_f64 would turn it into an empty optional,
  // and the double dereference below needs a value.
  if (v.kind == JsonValue::Kind::Null)
    return std::unexpected(json::invalid_type(v, "a string or a float"));
  auto d = deserialize_option_f64(v);
  if (!d) return std::unexpected(std::move(d.error()));
  return **d;
}

std::expected<std::string, AggregationError> format_date(int64_t timestamp_nanos) {
  // The calendar form serves to test the year; the returned text is built separately by
  // debug_string.
  CalendarDateTime c = DateTime::from_timestamp_nanos(timestamp_nanos).into_utc();
  if (c.year < 0 || c.year > 9999)
    return std::unexpected(
        AggregationError{AggregationError::Kind::InternalError, "Could not serialize date"});
  return DateTime::from_timestamp_nanos(timestamp_nanos).debug_string();
}

}  // namespace tessivo::aggregation
