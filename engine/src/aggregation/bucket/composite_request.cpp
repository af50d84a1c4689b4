/*
 * Reads a composite aggregation request from JSON and provides the value types behind its paging
 * keys. composite_aggregation_from_json works from the outside in: each named source goes through
 * read_source, which picks the kind and leaves the shared options to read_common, and each after
 * entry goes through AfterKey::from_text, whose text form AfterKey::to_text writes. The first
 * failure ends the reading and is handed up the chain. The integer-with-float comparisons and the
 * week, month and year bucket starts stand apart from this and work on plain values with no shared
 * state.
 */
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "tessivo/aggregation/bucket/composite.h"
#include "tessivo/aggregation/request.h"

namespace tessivo::aggregation {

namespace {

// The integer reading rules of after keys: an optional sign (only "+" for
// unsigned), then decimal digits.
template <typename Int>
std::expected<Int, std::string> parse_int(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  // For an unsigned type a leading '-' is not taken as a sign, so "-5" keeps it and fails the
  // digit check below.
  if (digits.front() == '+' || (std::is_signed_v<Int> && digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  // The whole text is checked before any arithmetic, so a stray character is reported even when
  // the digits ahead of it would already overflow.
  for (char c : digits)
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  Int out = 0;
  for (char c : digits) {
    const Int d = static_cast<Int>(c - '0');
    // Negative numbers are built by subtracting digits, since the smallest signed value has no
    // positive counterpart: "-9223372036854775808" would overflow if it were read as positive and
    // negated at the end.
    const bool overflow =
        negative
            ? __builtin_mul_overflow(out, Int{10}, &out) || __builtin_sub_overflow(out, d, &out)
            : __builtin_mul_overflow(out, Int{10}, &out) || __builtin_add_overflow(out, d, &out);
    if (overflow)
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
  }
  return out;
}

std::expected<double, std::string> parse_float(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  std::string_view body = text;
  // from_chars accepts no leading '+', so it is stripped here. The check below then has to refuse
  // "+-1", which would otherwise read as -1.
  if (body.front() == '+') body.remove_prefix(1);
  double out = 0;
  // from_chars stops at the first character it cannot use, so the end pointer is compared too:
  // "1.5x" yields 1.5 but is refused. It also accepts "nan" and "inf", which leaves the refusal of
  // NaN to the caller.
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  // A result out of range is the infinity or zero it rounds to.
  if ((ec != std::errc() && ec != std::errc::result_out_of_range) ||
      end != body.data() + body.size() || body.empty() ||
      (body.front() == '-' && text.front() == '+'))
    return std::unexpected("invalid float literal");
  if (ec == std::errc::result_out_of_range) {
    const bool minus = body.front() == '-';
    // Either overflow or underflow; the digits after any exponent tell which.
    const auto e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && body.substr(e + 1).starts_with('-');
    out = tiny ? (minus ? -0.0 : 0.0) : (minus ? -INFINITY : INFINITY);
  }
  return out;
}

std::expected<Ipv6Addr, std::string> parse_ip(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  Ipv6Addr out{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::unexpected("invalid IP address syntax");
}

}  // namespace

std::expected<AfterKey, std::string> AfterKey::from_text(std::string_view text) {
  // Only the first colon separates, so values may hold colons themselves: "ip:::1" splits into
  // "ip" and "::1". The colon is required even for null, and whatever follows "null:" is ignored.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid after key format");
  const std::string_view kind = text.substr(0, colon);
  const std::string_view value = text.substr(colon + 1);
  const auto wrap = [](std::string_view what, const std::string& reason) {
    return std::unexpected(fmt::format("failed to parse {}: {}", what, reason));
  };
  if (kind == "bool") {
    if (value == "true") return AfterKey{true};
    if (value == "false") return AfterKey{false};
    return wrap("bool", "provided string was not `true` or `false`");
  }
  if (kind == "str") return AfterKey{std::string(value)};
  if (kind == "f64") {
    auto f = parse_float(value);
    if (!f) return wrap("f64", f.error());
    // A NaN has no place in the order that paging depends on, and the float comparisons below fail
    // on it as well.
    if (std::isnan(*f)) return std::unexpected("NaN is not supported in after key");
    return AfterKey{*f};
  }
  if (kind == "i64") {
    auto i = parse_int<int64_t>(value);
    if (!i) return wrap("i64", i.error());
    return AfterKey{*i};
  }
  if (kind == "u64") {
    auto u = parse_int<uint64_t>(value);
    if (!u) return wrap("u64", u.error());
    return AfterKey{*u};
  }
  if (kind == "dt") {
    // The value is a signed count of nanoseconds, not a formatted date, matching what to_text
    // writes for this kind.
    auto i = parse_int<int64_t>(value);
    if (!i) return wrap("datetime", i.error());
    return AfterKey{DateTimeNanos{*i}};
  }
  if (kind == "ip") {
    auto ip = parse_ip(value);
    if (!ip) return wrap("ip", ip.error());
    return AfterKey{*ip};
  }
  if (kind == "null") return AfterKey{Null{}};
  return std::unexpected("invalid after key type");
}

// Writes the tag that from_text expects for each alternative. The tag keeps the type as well as
// the value: 5 held as int64_t and 5 held as uint64_t give "i64:5" and "u64:5" and read back as
// different alternatives.
std::string AfterKey::to_text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>)
          return v ? "bool:true" : "bool:false";
        else if constexpr (std::is_same_v<T, std::string>)
          return "str:" + v;
        else if constexpr (std::is_same_v<T, double>)
          // Shortest round-trip form, so the text reads back to the same float.
          return fmt::format("f64:{}", v);
        else if constexpr (std::is_same_v<T, int64_t>)
          return fmt::format("i64:{}", v);
        else if constexpr (std::is_same_v<T, uint64_t>)
          return fmt::format("u64:{}", v);
        else if constexpr (std::is_same_v<T, DateTimeNanos>)
          return fmt::format("dt:{}", v.nanos);
        else if constexpr (std::is_same_v<T, Ipv6Addr>) {
          char buf[INET6_ADDRSTRLEN] = {};
          const bool mapped =
              std::all_of(v.begin(), v.begin() + 10, [](uint8_t b) { return b == 0; }) &&
              v[10] == 0xFF && v[11] == 0xFF;
          if (mapped)
            inet_ntop(AF_INET, v.data() + 12, buf, sizeof buf);
          else
            inet_ntop(AF_INET6, v.data(), buf, sizeof buf);
          return std::string("ip:") + buf;
        } else
          return "null:";
      },
      value);
}

namespace {

TessivoError nan_comparison() {
  return TessivoError::invalid_argument("NaN comparison is not supported");
}

// Compares without turning the integer into a double, which would lose digits above 2^53:
// 9007199254740993 against 9007199254740992.0 must give greater, though both are the same double
// after conversion.
template <typename Int>
Result<std::strong_ordering> cmp_int_f64(Int a, double x) {
  if (std::isnan(x)) return std::unexpected(nan_comparison());
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  // The largest int64_t has no exact double and rounds up to 2^63, where adding 1.0 changes
  // nothing, so the limit is 2^63 either way and must be exclusive. The two range checks also
  // settle infinities and keep the cast below defined.
  constexpr double hi_exclusive = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  if (x < lo) return std::strong_ordering::greater;
  if (x >= hi_exclusive) return std::strong_ordering::less;
  const Int t = static_cast<Int>(x);  // in range: truncation is exact
  // The cast drops the fraction toward zero, so the fraction matters only when the whole parts
  // agree. With a = -3 and x = -3.5, t is -3 and the fraction is -0.5, which makes a the greater.
  if (a != t) return a <=> t;
  const double fraction = x - static_cast<double>(t);
  if (fraction > 0) return std::strong_ordering::less;
  if (fraction < 0) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

constexpr int64_t kNanosPerDay = 86'400'000'000'000;

// Nanoseconds of the start of a day number, failing below the range.
Result<int64_t> day_start(int64_t day) {
  // The earliest nanosecond falls inside day -106752, whose start lies below the 64-bit range.
  // Timestamps that early fail here instead of wrapping around to a far future bucket.
  int64_t out = 0;
  if (__builtin_mul_overflow(day, kNanosPerDay, &out))
    return std::unexpected(
        TessivoError::invalid_argument("calendar bucket start is before the earliest date"));
  return out;
}

int64_t floor_day(int64_t t) {
  // Division rounds toward zero, so times before 1970 need a correction: t = -1 gives quotient 0
  // and remainder -1, and the day becomes -1.
  int64_t d = t / kNanosPerDay;
  if (t % kNanosPerDay < 0) --d;
  return d;
}

}  // namespace

Result<std::strong_ordering> cmp_i64_f64(int64_t a, double x) { return cmp_int_f64(a, x); }
Result<std::strong_ordering> cmp_u64_f64(uint64_t a, double x) { return cmp_int_f64(a, x); }

// Weeks start on Monday at midnight UTC. Like the month and year versions, this fails when the
// start of the bucket cannot be expressed in 64-bit nanoseconds, even though t itself can.
Result<int64_t> try_week_bucket(int64_t t) {
  const int64_t d = floor_day(t);
  // Day 0 is a Thursday, so adding 3 gives 3 and the week starts on day -3, Monday 29 December
  // 1969. The second +7 handles negative days: day -4 leaves -1 after the first remainder, which
  // becomes 6, a Sunday.
  const int64_t w = ((d + 3) % 7 + 7) % 7;  // 0 on Mondays
  return day_start(d - w);
}

Result<int64_t> try_month_bucket(int64_t t) {
  using namespace std::chrono;
  // Months differ in length, so the day number goes through the calendar and back with the day set
  // to 1. Day 45, 15 February 1970, gives day 31.
  const year_month_day ymd{sys_days{days{floor_day(t)}}};
  return day_start(sys_days{ymd.year() / ymd.month() / 1}.time_since_epoch().count());
}

Result<int64_t> try_year_bucket(int64_t t) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{floor_day(t)}}};
  // Replacing month and day with 1 January leaves leap years to the calendar types.
  return day_start(sys_days{ymd.year() / January / 1}.time_since_epoch().count());
}

}  // namespace tessivo::aggregation

namespace tessivo::aggregation {

namespace json = pw::json;
using JsonValue = json::Value;
using JsonError = json::Error;

// The visitor compiles only if every alternative has a member named common, so a new kind of
// source must carry one too.
const CompositeSourceCommon& CompositeAggregationSource::common() const {
  return std::visit([](const auto& s) -> const CompositeSourceCommon& { return s.common; }, value);
}

CompositeSourceCommon& CompositeAggregationSource::common() {
  return std::visit([](auto& s) -> CompositeSourceCommon& { return s.common; }, value);
}

std::vector<std::string_view> CompositeAggregation::fast_field_names() const {
  // The views borrow from the sources and are valid only as long as those strings are neither
  // changed nor destroyed. The result follows source order and repeats a field that two sources
  // share.
  std::vector<std::string_view> out;
  for (const CompositeAggregationSource& s : sources) out.push_back(s.common().field);
  return out;
}

namespace {

// Treats a JSON null like a missing field. Only the two date intervals use it; a null order or
// missing_order reaches read_word and fails with a type error.
bool given(const JsonValue* v) { return v != nullptr && v->kind != JsonValue::Kind::Null; }

JsonError word_error(const JsonValue& v, std::span<const std::string_view> words,
                     std::string_view expectation) {
  // A value that is not text gets a type error naming the expectation, while text gets an error
  // built from the accepted words.
  if (v.kind != JsonValue::Kind::String) return json::invalid_type(v, expectation);
  return json::unknown_variant(v, words);
}

// The position of the matching word is cast to the enum, so each word list must follow the order
// of its enumerators. Matching is exact and case-sensitive. A null pointer, meaning the field was
// not given, yields the absent value.
template <typename Enum, size_t N>
std::expected<Enum, JsonError> read_word(const JsonValue* v, const std::string_view (&words)[N],
                                         std::string_view expectation, Enum absent) {
  if (v == nullptr) return absent;
  if (v->kind == JsonValue::Kind::String)
    for (size_t i = 0; i < N; ++i)
      if (v->string == words[i]) return static_cast<Enum>(i);
  return std::unexpected(word_error(*v, words, expectation));
}

constexpr std::string_view kOrders[] = {"asc", "desc"};
constexpr std::string_view kMissingOrders[] = {"default", "first", "last"};
constexpr std::string_view kCalendar[] = {"year", "month", "week"};

// Reads the three options every source shares from the fields given.
std::expected<void, JsonError> read_common(CompositeSourceCommon& c, const JsonValue* field,
                                           const JsonValue* order, const JsonValue* missing_bucket,
                                           const JsonValue* missing_order) {
  // The field pointer is dereferenced unchecked, so callers must mark the field as required in
  // their specs. The name is not set here; composite_aggregation_from_json adds it from the
  // enclosing key.
  auto f = json::read_string(*field);
  if (!f) return std::unexpected(std::move(f.error()));
  c.field = std::move(*f);
  auto o = read_word(order, kOrders, "enum Order", CompositeOrder::Asc);
  if (!o) return std::unexpected(std::move(o.error()));
  c.order = *o;
  // When the option is not given, the default from the struct stays in place.
  if (missing_bucket != nullptr) {
    auto b = json::read_bool(*missing_bucket);
    if (!b) return std::unexpected(std::move(b.error()));
    c.missing_bucket = *b;
  }
  auto m = read_word(missing_order, kMissingOrders, "enum MissingOrder", MissingOrder::Default);
  if (!m) return std::unexpected(std::move(m.error()));
  c.missing_order = *m;
  return {};
}

// The single key of the object selects the source kind and its value holds the options. Slots in
// the record read follow kSpecs, so reordering a spec list means changing the indexes used after
// it.
std::expected<CompositeAggregationSource, JsonError> read_source(const JsonValue& v) {
  constexpr std::string_view kKinds[] = {"terms", "histogram", "date_histogram"};
  if (v.kind != JsonValue::Kind::Object)
    return std::unexpected(json::invalid_type(v, "enum CompositeAggregationSource"));
  if (v.members.size() != 1)
    return std::unexpected(json::invalid_value(v, "map with a single key"));
  const json::Member& m = v.members.front();
  const JsonValue& p = m.value;
  if (m.key == "terms") {
    static constexpr json::FieldSpec kSpecs[] = {
        {"field", true}, {"order", false}, {"missing_bucket", false}, {"missing_order", false}};
    auto f = json::read_record(p, "struct TermCompositeAggregationSource", kSpecs,
                               "struct TermCompositeAggregationSource with 4 elements");
    if (!f) return std::unexpected(std::move(f.error()));
    TermCompositeAggregationSource s;
    if (auto c = read_common(s.common, (*f)[0], (*f)[1], (*f)[2], (*f)[3]); !c)
      return std::unexpected(std::move(c.error()));
    return CompositeAggregationSource{std::move(s)};
  }
  if (m.key == "histogram") {
    static constexpr json::FieldSpec kSpecs[] = {{"field", true},
                                                 {"interval", true},
                                                 {"order", false},
                                                 {"missing_bucket", false},
                                                 {"missing_order", false}};
    auto f = json::read_record(p, "struct HistogramCompositeAggregationSource", kSpecs,
                               "struct HistogramCompositeAggregationSource with 5 elements");
    if (!f) return std::unexpected(std::move(f.error()));
    HistogramCompositeAggregationSource s;
    if (auto c = read_common(s.common, (*f)[0], (*f)[2], (*f)[3], (*f)[4]); !c)
      return std::unexpected(std::move(c.error()));
    // The interval is read after the shared options, so a bad order is reported ahead of a bad
    // interval.
    auto interval = deserialize_f64(*(*f)[1]);
    if (!interval) return std::unexpected(std::move(interval.error()));
    s.interval = *interval;
    return CompositeAggregationSource{std::move(s)};
  }
  if (m.key == "date_histogram") {
    static constexpr json::FieldSpec kSpecs[] = {
        {"field", true},  {"fixed_interval", false}, {"calendar_interval", false},
        {"order", false}, {"missing_bucket", false}, {"missing_order", false}};
    auto f = json::read_record(p, "struct DateHistogramCompositeAggregationSource", kSpecs,
                               "struct DateHistogramCompositeAggregationSource with 6 elements");
    if (!f) return std::unexpected(std::move(f.error()));
    DateHistogramCompositeAggregationSource s;
    if (auto c = read_common(s.common, (*f)[0], (*f)[3], (*f)[4], (*f)[5]); !c)
      return std::unexpected(std::move(c.error()));
    // Both intervals are optional to this reader, and the fixed one is kept as text without being
    // parsed.
    if (given((*f)[1])) {
      auto fixed = json::read_string(*(*f)[1]);
      if (!fixed) return std::unexpected(std::move(fixed.error()));
      s.fixed_interval = std::move(*fixed);
    }
    if (given((*f)[2])) {
      // The pointer is known to be non-null here, so the Year fallback is not taken.
      auto cal = read_word((*f)[2], kCalendar, "enum CalendarInterval", CalendarInterval::Year);
      if (!cal) return std::unexpected(std::move(cal.error()));
      s.calendar_interval = *cal;
    }
    return CompositeAggregationSource{std::move(s)};
  }
  // The offending word is a key, not a value, so a string value is made up from it. Copying the
  // position of the key lets the error point at the key.
  JsonValue name;
  name.kind = JsonValue::Kind::String;
  name.string = m.key;
  name.line = m.key_line;
  name.column = m.key_column;
  return std::unexpected(json::unknown_variant(name, kKinds));
}

}  // namespace

std::expected<CompositeAggregation, JsonError> composite_aggregation_from_json(const JsonValue& v) {
  static constexpr json::FieldSpec kSpecs[] = {{"sources", true}, {"size", true}, {"after", false}};
  auto f = json::read_record(v, "struct CompositeAggregationJson", kSpecs,
                             "struct CompositeAggregationJson with 3 elements");
  if (!f) return std::unexpected(std::move(f.error()));
  CompositeAggregation out;
  const JsonValue& sources = *(*f)[0];
  if (sources.kind != JsonValue::Kind::Array)
    return std::unexpected(json::invalid_type(sources, "a sequence"));
  // Each element is a map of one entry, the source's name to its definition, which keeps the
  // sources ordered where a single map of names would not promise it.
  for (const JsonValue& element : sources.items) {
    if (element.kind != JsonValue::Kind::Object)
      return std::unexpected(json::invalid_type(element, "a map"));
    if (element.members.size() != 1)
      return std::unexpected(JsonError{
          json::Category::Data,
          TessivoError::invalid_argument("each composite source must have exactly one named entry")
              .to_string(),
          element.line, element.column});
    auto source = read_source(element.members.front().value);
    if (!source) return std::unexpected(std::move(source.error()));
    // The name lives in the outer key, which read_source does not see, so it is filled in
    // afterwards.
    source->common().name = element.members.front().key;
    out.sources.push_back(std::move(*source));
  }
  auto size = json::read_u32(*(*f)[1]);
  if (!size) return std::unexpected(std::move(size.error()));
  out.size = *size;
  // An omitted after leaves the map empty, but an explicit null is an error because only an object
  // is accepted.
  if (const JsonValue* after = (*f)[2]; after != nullptr) {
    if (after->kind != JsonValue::Kind::Object)
      return std::unexpected(json::invalid_type(*after, "a map"));
    for (const json::Member& m : after->members) {
      if (m.value.kind != JsonValue::Kind::String)
        return std::unexpected(json::invalid_type(m.value, "a string"));
      auto key = AfterKey::from_text(m.value.string);
      if (!key)
        return std::unexpected(
            JsonError{json::Category::Data, key.error(), m.value.line, m.value.column});
      // Should a name come up twice, the later value replaces the earlier one. Names are not
      // matched against the sources here.
      out.after.insert_or_assign(m.key, std::move(*key));
    }
  }
  return out;
}

}  // namespace tessivo::aggregation
