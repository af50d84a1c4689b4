/*
 * Parses a top_hits request from JSON, checks it against the schema and the columns at hand, and
 * keeps and merges the best hits until the final page is cut. A request is read by position or by
 * key into ten slots, which from_slots turns into typed members. Validation then rejects
 * unsupported options and rewrites doc_value_fields from globs to column names, so it has to run
 * before values are looked up by name. TopHitsTopNComputer holds hits ranked by their sort words,
 * charges their memory when it was given limits, and at the end skips the first from hits and
 * returns at most size.
 */
#include "tessivo/aggregation/metric/top_hits.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "tessivo/columnar/columnar_reader.h"

namespace tessivo::aggregation {

namespace json = pw::json;
using JsonValue = json::Value;

namespace {

// The position of a key here is its slot number, both for the array form of the request and in
// from_slots, which reads slots by fixed index. Moving or inserting a name means changing
// from_slots as well.
constexpr std::array<std::string_view, 10> kKeys = {
    "sort",   "size",          "from",      "docvalue_fields", "_source",
    "fields", "script_fields", "highlight", "explain",         "version"};

// A JSON null counts as left out, so an explicit null for from behaves like no from at all. The
// required sort and size are tested by pointer instead, so a null sort is a type error, not a
// missing field.
bool given(const JsonValue* v) { return v != nullptr && v->kind != JsonValue::Kind::Null; }

std::expected<KeyOrder, json::Error> key_order_from_json(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Object) return std::unexpected(json::invalid_type(v, "a map"));
  // Collecting into a map folds repeated keys: a key given twice counts as one, and the later
  // order wins.
  std::map<std::string, Order> members;
  for (const json::Member& m : v.members) {
    auto order = order_from_json(m.value);
    if (!order) return std::unexpected(std::move(order.error()));
    members[m.key] = *order;
  }
  if (members.empty())
    return std::unexpected(
        json::Error{json::Category::Data,
                    "Expected exactly one key-value pair in sort parameter of top_hits, found none",
                    v.line, v.column});
  if (members.size() > 1) {
    std::string rest;
    auto it = std::next(members.begin(), 2);
    for (; it != members.end(); ++it)
      rest += fmt::format("{}({}, {})", rest.empty() ? "" : ", ", json::debug_quote(it->first),
                          order_debug(it->second));
    return std::unexpected(json::Error{
        json::Category::Data,
        fmt::format("Expected exactly one key-value pair in sort parameter of top_hits, found [{}]",
                    rest),
        v.line, v.column});
  }
  return KeyOrder{members.begin()->first, members.begin()->second};
}

// Slot 0 is sort, 1 is size, 2 is from, 3 is docvalue_fields, and 4 to 9 are options kept as raw
// JSON. A null pointer means the key was not given. Both required slots are checked for presence
// before a value is read.
std::expected<TopHitsAggregationReq, json::Error> from_slots(
    const std::array<const JsonValue*, 10>& f, const JsonValue& record) {
  TopHitsAggregationReq out;
  if (f[0] == nullptr) return std::unexpected(json::missing_field("sort", record));
  if (f[1] == nullptr) return std::unexpected(json::missing_field("size", record));
  if (f[0]->kind != JsonValue::Kind::Array)
    return std::unexpected(json::invalid_type(*f[0], "a sequence"));
  for (const JsonValue& item : f[0]->items) {
    auto k = key_order_from_json(item);
    if (!k) return std::unexpected(std::move(k.error()));
    out.sort.push_back(std::move(*k));
  }
  auto size = json::read_u64(*f[1], "usize");
  if (!size) return std::unexpected(std::move(size.error()));
  out.size = *size;
  if (given(f[2])) {
    auto from = json::read_u64(*f[2], "usize");
    if (!from) return std::unexpected(std::move(from.error()));
    out.from = *from;
  }
  if (given(f[3])) {
    if (f[3]->kind != JsonValue::Kind::Array)
      return std::unexpected(json::invalid_type(*f[3], "a sequence"));
    for (const JsonValue& item : f[3]->items) {
      auto s = json::read_string(item);
      if (!s) return std::unexpected(std::move(s.error()));
      out.doc_value_fields.push_back(std::move(*s));
    }
  }
  // These targets must stand in the order of kKeys from slot 4 on, because the loop pairs them by
  // index: i = 0 stores _source and i = 5 stores version. Their content is not examined;
  // validation later refuses a request that has one of them.
  std::optional<JsonValue>* opts[] = {&out.source,    &out.fields,  &out.script_fields,
                                      &out.highlight, &out.explain, &out.version};
  for (size_t i = 0; i < 6; ++i)
    if (given(f[4 + i])) *opts[i] = *f[4 + i];
  return out;
}

TessivoError invalid_request(std::string text) {
  return TessivoError(AggregationError{AggregationError::Kind::InvalidRequest, std::move(text)});
}

// The literal text before the first "*" of a glob.
std::string_view glob_prefix(std::string_view glob) { return glob.substr(0, glob.find('*')); }

// Whether a doc-value entry can name a column of the schema: an exact fast
// field or a path below a fast JSON field; for a glob, a fast field name
// it matches, or a fast JSON field whose paths its literal prefix allows.
bool entry_matches_schema(std::string_view entry, const re2::RE2& glob, const Schema& schema) {
  const bool is_glob = entry.find('*') != std::string_view::npos;
  for (const FieldEntry& field : schema.entries()) {
    if (!field.is_fast()) continue;
    const std::string& name = field.name();
    // An entry without a star becomes a pattern for exactly that text, so this one test serves
    // exact names and globs alike.
    if (RE2::FullMatch(name, glob)) return true;
    if (field.field_type().json_object_options() == nullptr) continue;
    // The dot keeps a JSON field attrs from claiming an entry such as attrs2.color, which merely
    // begins with the same letters.
    const std::string below = name + ".";
    if (!is_glob) {
      if (entry.starts_with(below)) return true;
      continue;
    }
    const std::string_view prefix = glob_prefix(entry);
    // Either text may be the longer one. For a field attrs, the glob attrs.co* has the prefix
    // attrs.co, which starts with "attrs.", while at* has the prefix at, with which "attrs."
    // starts; b* fits neither way. A glob with a leading star has an empty prefix and so accepts
    // any fast JSON field.
    if (prefix.starts_with(below) || std::string_view(below).starts_with(prefix)) return true;
  }
  return false;
}

// The bytes a held hit takes: the buffer entry, its sort words and its doc
// values with the hash map that holds them.
uint64_t heap_bytes(const std::string& text) {
  // The capacity of an empty string is what fits inside the string object, so only a larger one
  // means a separate allocation. The extra byte is for the terminator.
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

// Counts only what the value owns outside its own object; the object is counted by its holder, as
// part of a map node or a vector slot.
uint64_t heap_bytes(const FastFieldValue& value) {
  return std::visit(
      [](const auto& v) -> uint64_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return heap_bytes(v);
        } else if constexpr (std::is_same_v<V, std::vector<uint8_t>>) {
          return v.capacity();
        } else if constexpr (std::is_same_v<V, std::vector<FastFieldValue>>) {
          // Spare slots count too, since the vector has allocated them. The loop then adds what
          // the elements own in turn, through nested lists as well.
          uint64_t total = v.capacity() * sizeof(FastFieldValue);
          for (const FastFieldValue& element : v) total += heap_bytes(element);
          return total;
        } else {
          return 0;
        }
      },
      value.value);
}

// An estimate built from capacities and bucket counts. The computer charges it before a push and
// sums it again over the survivors, so both figures must come from this one formula.
uint64_t held_bytes(const DocSortValuesAndFields& hit) {
  using Buffer = HitBuffer<DocSortValuesAndFields, SortValuesAndFieldsLess>;
  using Node = std::pair<const std::string, FastFieldValue>;
  uint64_t total = sizeof(Buffer::Entry) + hit.sorts.capacity() * sizeof(DocValueAndOrder) +
                   hit.doc_value_fields.bucket_count() * sizeof(void*);
  for (const auto& [name, value] : hit.doc_value_fields)
    total += sizeof(Node) + 2 * sizeof(void*) + heap_bytes(name) + heap_bytes(value);
  return total;
}

}  // namespace

// Takes the request as an object or as an array in the order of kKeys. The shortest array is sort
// and size; the slots after the last item stay null, which from_slots reads as not given.
std::expected<TopHitsAggregationReq, json::Error> top_hits_from_json(const JsonValue& v) {
  std::array<const JsonValue*, 10> slots{};
  if (v.kind == JsonValue::Kind::Array) {
    if (v.items.size() > slots.size())
      return std::unexpected(json::too_many_elements(v.items.size(), slots.size(), v));
    if (v.items.size() < 2)
      return std::unexpected(
          json::invalid_length(v.items.size(), "struct TopHitsAggregationReq with 10 elements", v));
    for (size_t i = 0; i < v.items.size(); ++i) slots[i] = &v.items[i];
    return from_slots(slots, v);
  }
  if (v.kind != JsonValue::Kind::Object)
    return std::unexpected(json::invalid_type(v, "struct TopHitsAggregationReq"));
  for (const json::Member& m : v.members) {
    const auto at = std::ranges::find(kKeys, m.key);
    // Unknown keys are ignored, not refused.
    if (at == kKeys.end()) continue;
    const size_t i = static_cast<size_t>(at - kKeys.begin());
    // The slot points at the value, so a key counts as seen even if its first value was null, and
    // a second one is refused.
    if (slots[i] != nullptr) return std::unexpected(json::duplicate_field(m));
    slots[i] = &m.value;
  }
  return from_slots(slots, v);
}

// The number of hits to keep so that the page can be served: with size 10 and from 5, 15 hits are
// needed, of which the first 5 are skipped at the end.
Result<uint64_t> TopHitsAggregationReq::num_hits() const {
  const uint64_t skip = from.value_or(0);
  // Tested by subtraction, because size + skip would wrap around in unsigned arithmetic and yield
  // a small count.
  if (size > UINT64_MAX - skip)
    return std::unexpected(invalid_request(
        fmt::format("top_hits size {} plus from {} exceeds the largest hit count", size, skip)));
  return size + skip;
}

// Repeats are kept. The views point into this request's strings, so they must not outlive it, nor
// a call of validate_and_resolve_field_names, which replaces doc_value_fields.
std::vector<std::string_view> TopHitsAggregationReq::field_names() const {
  std::vector<std::string_view> out;
  for (const KeyOrder& k : sort) out.push_back(k.field);
  for (const std::string& f : doc_value_fields) out.push_back(f);
  return out;
}

std::vector<std::string_view> TopHitsAggregationReq::value_field_names() const {
  return {doc_value_fields.begin(), doc_value_fields.end()};
}

// Assigns doc_value_fields as its last step, so a failure leaves the request as it was.
Result<void> TopHitsAggregationReq::validate_and_resolve_field_names(
    const columnar::ColumnarReader& columnar, const Schema& schema) {
  const std::pair<std::string_view, const std::optional<JsonValue>*> with_fields[] = {
      {"_source", &source}, {"fields", &fields}, {"script_fields", &script_fields}};
  for (const auto& [key, value] : with_fields)
    if (value->has_value())
      return std::unexpected(invalid_request(
          fmt::format("The `{}` parameter is not supported, only `docvalue_fields` is supported in "
                      "`top_hits` aggregation",
                      key)));
  const std::pair<std::string_view, const std::optional<JsonValue>*> plain[] = {
      {"explain", &explain}, {"highlight", &highlight}, {"version", &version}};
  for (const auto& [key, value] : plain)
    if (value->has_value())
      return std::unexpected(invalid_request(
          fmt::format("The `{}` parameter is not supported in the `top_hits` aggregation", key)));
  // Called just for its overflow check. build_top_hits_collector relies on this when it
  // dereferences num_hits without a test.
  if (auto n = num_hits(); !n) return std::unexpected(std::move(n.error()));

  auto columns = columnar.list_columns();
  if (!columns) return std::unexpected(TessivoError(std::move(columns.error())));
  std::vector<std::string> shown;
  shown.reserve(columns->size());
  // Column names can hold the byte \x01 where a request writes a dot, so patterns are matched
  // against a dotted copy.
  for (const auto& [name, handle] : *columns) {
    std::string dotted = name;
    std::ranges::replace(dotted, '\x01', '.');
    shown.push_back(std::move(dotted));
  }
  std::vector<std::string> resolved;
  for (const std::string& entry : doc_value_fields) {
    auto glob = globbed_string_to_regex(entry);
    if (!glob) return std::unexpected(std::move(glob.error()));
    // The schema decides whether an entry is an error, the columns only what it resolves to. An
    // entry the schema allows but no column matches adds nothing and still succeeds.
    if (!entry_matches_schema(entry, **glob, schema))
      return std::unexpected(TessivoError::invalid_argument(
          fmt::format("No fields matched the glob '{}' in docvalue_fields", entry)));
    // A plain entry that equals a raw column name is added once, without going through the dotted
    // names.
    if (entry.find('*') == std::string::npos &&
        std::ranges::any_of(*columns, [&](const auto& c) { return c.first == entry; })) {
      resolved.push_back(entry);
      continue;
    }
    // Overlapping entries can add a name twice: with columns ab and ac, the entries a* and ab give
    // ab, ac, ab.
    for (const std::string& name : shown)
      if (RE2::FullMatch(name, **glob)) resolved.push_back(name);
  }
  doc_value_fields = std::move(resolved);
  return {};
}

// Builds an anchored regex in which the star is the only special character: a.b* becomes ^a\.b.*$,
// where the quoted dot matches just a dot.
Result<std::unique_ptr<re2::RE2>> globbed_string_to_regex(std::string_view pattern) {
  std::string expr = "^";
  size_t start = 0;
  while (true) {
    const size_t star = pattern.find('*', start);
    // In the last round star is npos, and substr clips the oversized count to the end of the
    // pattern. A pattern that ends in a star gives an empty last piece.
    expr += RE2::QuoteMeta(pattern.substr(start, star - start));
    if (star == std::string_view::npos) break;
    expr += ".*";
    start = star + 1;
  }
  expr += "$";
  RE2::Options options;
  options.set_log_errors(false);
  // Without this the star would stop at a newline inside a name.
  options.set_dot_nl(true);
  auto re = std::make_unique<re2::RE2>(expr, options);
  if (!re->ok())
    return std::unexpected(TessivoError::schema_error(
        fmt::format("Invalid regex '{}' in docvalue_fields: {}", pattern, re->error())));
  return re;
}

OwnedValue FastFieldValue::to_owned_value() const {
  return std::visit(
      [](const auto& v) -> OwnedValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return OwnedValue::str(v);
        else if constexpr (std::is_same_v<T, uint64_t>)
          return OwnedValue::u64(v);
        else if constexpr (std::is_same_v<T, int64_t>)
          return OwnedValue::i64(v);
        else if constexpr (std::is_same_v<T, double>)
          return OwnedValue::f64(v);
        else if constexpr (std::is_same_v<T, bool>)
          return OwnedValue::boolean(v);
        else if constexpr (std::is_same_v<T, DateTime>)
          return OwnedValue::date(v);
        else if constexpr (std::is_same_v<T, std::vector<uint8_t>>)
          return OwnedValue::bytes(v);
        else if constexpr (std::is_same_v<T, Ipv6Addr>)
          return OwnedValue::ip_addr(v);
        else {
          // What remains is the list, converted element by element through this same method.
          std::vector<OwnedValue> items;
          items.reserve(v.size());
          for (const FastFieldValue& e : v) items.push_back(e.to_owned_value());
          return OwnedValue::array(std::move(items));
        }
      },
      value);
}

std::string DocValueAndOrder::debug_string() const {
  return fmt::format("DocValueAndOrder {{ value: {}, order: {} }}",
                     value ? fmt::format("Some({})", *value) : std::string("None"),
                     order_debug(order));
}

// A missing value ranks before a present one under either order, since that case returns before
// the order is read. Two missing values are equal. The order comes from a alone, so both sides
// must belong to the same sort key.
std::weak_ordering compare_sort_value(const DocValueAndOrder& a, const DocValueAndOrder& b) {
  if (!a.value || !b.value) return a.value.has_value() <=> b.value.has_value();
  const std::weak_ordering natural = *a.value <=> *b.value;
  // Comparing 0 with the result reverses it: for 7 against 3 natural is greater, which Desc turns
  // into less, so 7 ranks first.
  return a.order == Order::Desc ? 0 <=> natural : natural;
}

// A later key matters only when the earlier ones tie. If all shared keys are equal, the shorter
// list comes first.
std::weak_ordering compare_sort_values(std::span<const DocValueAndOrder> a,
                                       std::span<const DocValueAndOrder> b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (auto c = compare_sort_value(a[i], b[i]); c != 0) return c;
  return a.size() <=> b.size();
}

// Doc values have no influence on the rank. Hits with equal sort values give false in both
// directions, as a less-than comparison must.
bool SortValuesAndFieldsLess::operator()(const DocSortValuesAndFields& a,
                                         const DocSortValuesAndFields& b) const {
  const size_t n = std::min(a.sorts.size(), b.sorts.size());
  for (size_t i = 0; i < n; ++i)
    if (auto c = compare_sort_value(a.sorts[i], b.sorts[i]); c != 0) return c < 0;
  return false;
}

// Copies the request, so the computer does not depend on the caller's object. If size plus from
// overflows, the buffer is set up for the largest count.
TopHitsTopNComputer::TopHitsTopNComputer(const TopHitsAggregationReq& req)
    : req_(std::make_shared<const TopHitsAggregationReq>(req)),
      top_n_(req.num_hits().value_or(UINT64_MAX)) {}

TopHitsTopNComputer::TopHitsTopNComputer(const TopHitsAggregationReq& req,
                                         AggregationLimitsGuard limits)
    : TopHitsTopNComputer(req) {
  limits_ = std::make_shared<AggregationLimitsGuard>(std::move(limits));
}

// A hit the buffer would not admit is dropped before it costs anything. The others are charged
// before the push, so a refused charge leaves the buffer and charged_ unchanged.
Result<void> TopHitsTopNComputer::collect(DocSortValuesAndFields hit, DocAddress address) {
  if (!limits_) {
    top_n_.push(std::move(hit), address);
    return {};
  }
  if (!top_n_.admits(hit)) return {};
  const uint64_t bytes = held_bytes(hit);
  if (auto charged = limits_->add_memory(bytes); !charged)
    return std::unexpected(TessivoError(std::move(charged.error())));
  charged_ += bytes;
  const size_t before = top_n_.entries().size();
  top_n_.push(std::move(hit), address);
  // More entries than before means that nothing was dropped, so the charge just made stands.
  if (top_n_.entries().size() > before) return {};
  // The buffer was cut back: give back what the dropped hits held.
  uint64_t held = 0;
  for (const auto& entry : top_n_.entries()) held += held_bytes(entry.key);
  // Guards the unsigned subtraction. With 900 bytes charged and 500 held by the survivors, 400 are
  // given back and charged_ becomes 500.
  if (held < charged_) limits_->release_memory(charged_ - held);
  charged_ = held;
  return {};
}

Result<void> TopHitsTopNComputer::merge_fruits(TopHitsTopNComputer other) {
  // A computer built from the request alone has no limits; it takes over those of the other side
  // before collecting, so that the incoming hits are charged.
  if (!limits_ && other.limits_) limits_ = other.limits_;
  auto taken = std::move(other.top_n_).into_unsorted();
  // The hits move over here: their charge on the other side ends now, and
  // they are charged again as this side keeps them.
  if (other.limits_) other.limits_->release_memory(other.charged_);
  other.charged_ = 0;
  // Going through collect again drops hits that no longer rank on this side. Each keeps the
  // address it was first collected with.
  for (auto& entry : taken)
    if (auto kept = collect(std::move(entry.key), entry.address); !kept) return kept;
  return {};
}

// With from 2 and size 3 the buffer was set up for 5 hits: positions 0 and 1 are skipped, 2 to 4
// returned. If there are no more hits than from, the result is empty.
TopHitsMetricResult TopHitsTopNComputer::into_final_result() && {
  auto sorted = std::move(top_n_).into_sorted();
  const uint64_t skip = req_->from.value_or(0);
  TopHitsMetricResult out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i < skip) continue;
    // Tested before a hit is added, so a size of 0 returns none.
    if (out.hits.size() >= req_->size) break;
    TopHitsVecEntry hit;
    for (const DocValueAndOrder& s : sorted[i].key.sorts) hit.sort.push_back(s.value);
    for (const auto& [name, value] : sorted[i].key.doc_value_fields)
      hit.doc_value_fields.emplace(name, value.to_owned_value());
    out.hits.push_back(std::move(hit));
  }
  return out;
}

}  // namespace tessivo::aggregation
