/*
 * Encodes values and document records as bytes, decodes them again, and converts parsed JSON and
 * date texts to owned values. Each encoded value is a type byte followed by its payload;
 * write_value and Reader recurse through arrays and objects in the same layout. A document record
 * is a count followed by pairs of field id and value. Reader works on a view held by reference, so
 * every successful read moves the position for the next one. Legacy JSON objects are parsed,
 * re-encoded in the ordinary object form and then decoded by a second Reader.
 */
#include "tessivo/schema/stored_doc_codec.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/utf8.h"
#include "schema/messages.h"

namespace tessivo {
namespace {

// The positions are the type bytes in stored data, so inserting or reordering entries would change
// the meaning of existing data. A new code goes at the end, along with kind_of_code, the bound 14
// in the object reader and the switch in payload.
enum Code : uint8_t {
  kString = 0,
  kU64,
  kI64,
  kFacet,
  kBytes,
  kDateTime,
  kF64,
  kExtended,
  kJsonObject,
  kBool,
  kIpAddr,
  kNull,
  kArray,
  kObject
};

// Bounds the recursion of payload and the parsing of legacy JSON, so nested input cannot use up
// the stack there.
constexpr size_t kMaxDepth = 128;

// Maps doubles to integers that sort in the same order. Non-negative numbers get the top bit set,
// and negative ones have all bits inverted, so larger magnitudes sort lower: 1.0 becomes
// 0xBFF0000000000000 and -1.0 becomes 0x400FFFFFFFFFFFFF.
uint64_t f64_to_ordered(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return (bits >> 63) ? ~bits : bits | (1ULL << 63);
}
double ordered_to_f64(uint64_t u) {
  // A set top bit marks a number that was non-negative, so just that bit is removed; otherwise
  // inverting all bits restores the negative one.
  const uint64_t bits = (u >> 63) ? u & ~(1ULL << 63) : ~u;
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) { pw::ByteWriter(out).le<uint64_t>(v); }
void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  // The length counts bytes, not characters: "é" in UTF-8 is stored with length 2.
  vint_serialize_into_vec(b.size(), out);
  out.insert(out.end(), b.begin(), b.end());
}

IoError entries_error(size_t expected, size_t got) {
  return IoError::custom(IoErrorKind::Other,
                         fmt::format("Unexpected number of entries written to serializer, "
                                     "expected {} entries, got {} entries",
                                     expected, got));
}

void write_leaf(const ReferenceValueLeaf& l, std::vector<uint8_t>& out) {
  switch (l.kind) {
    case LeafKind::Null:
      out.push_back(kNull);
      break;
    case LeafKind::Str:
      out.push_back(kString);
      put_bytes(out, pw::as_bytes(l.text));
      break;
    case LeafKind::U64:
      out.push_back(kU64);
      put_u64(out, l.u64);
      break;
    case LeafKind::I64:
      out.push_back(kI64);
      put_u64(out, static_cast<uint64_t>(l.i64));
      break;
    case LeafKind::F64:
      out.push_back(kF64);
      put_u64(out, f64_to_ordered(l.f64));
      break;
    case LeafKind::Date:
      out.push_back(kDateTime);
      put_u64(out, static_cast<uint64_t>(l.i64));
      break;
    case LeafKind::Facet:
      out.push_back(kFacet);
      put_bytes(out, pw::as_bytes(l.text));
      break;
    case LeafKind::Bytes:
      out.push_back(kBytes);
      put_bytes(out, l.bytes);
      break;
    case LeafKind::IpAddr:
      out.push_back(kIpAddr);
      // Bytes go out from index 15 down to 0, and payload restores them with 15 - i. Both loops
      // have to keep the same direction.
      for (int i = 15; i >= 0; --i) out.push_back(l.ip[static_cast<size_t>(i)]);
      break;
    case LeafKind::Bool:
      out.push_back(kBool);
      out.push_back(l.boolean ? 1 : 0);
      break;
    case LeafKind::PreTokStr:
      out.push_back(kExtended);
      // Second code byte, under kExtended; 0 is the one value that payload accepts. A missing
      // pre_tok is written as an empty PreTokenizedString, so the payload is there in either case.
      out.push_back(0);
      (l.pre_tok ? *l.pre_tok : PreTokenizedString{}).serialize(out);
      break;
  }
}

template <DocValue V>
IoResult<void> write_value(const V& v, std::vector<uint8_t>& out) {
  switch (v.shape()) {
    case ValueShape::Leaf:
      write_leaf(v.leaf(), out);
      return {};
    case ValueShape::Array: {
      // The elements are collected first because their count precedes them in the output and the
      // visitor does not tell it in advance.
      std::vector<V> items;
      v.for_each_element([&](const auto& e) { items.push_back(e); });
      out.push_back(kArray);
      vint_serialize_into_vec(items.size(), out);
      size_t written = 0;
      for (const auto& e : items) {
        // On failure the bytes already appended stay in out, so the caller has to drop them.
        if (auto r = write_value(e, out); !r) return r;
        ++written;
      }
      if (written != items.size()) return std::unexpected(entries_error(items.size(), written));
      return {};
    }
    case ValueShape::Object: {
      std::vector<std::pair<std::string_view, V>> members;
      v.for_each_member([&](std::string_view k, const auto& e) { members.emplace_back(k, e); });
      out.push_back(kObject);
      // Keys and values are counted separately: three members give a count of 6, which the reader
      // halves.
      vint_serialize_into_vec(2 * members.size(), out);
      size_t items = 0;
      for (const auto& [k, e] : members) {
        // A key is written as an ordinary string value with its own type byte, which the object
        // reader checks before the text.
        ReferenceValueLeaf key;
        key.kind = LeafKind::Str;
        key.text = k;
        write_leaf(key, out);
        if (auto r = write_value(e, out); !r) return r;
        items += 2;
      }
      if (items != 2 * members.size())
        return std::unexpected(entries_error(members.size(), items / 2));
      return {};
    }
  }
  return {};
}

// References to owned values, so that arrays can collect their elements.
struct OwnedRef {
  // Not owned. The value has to outlive the reference, which holds here because references are
  // used only during a write_value call.
  const OwnedValue* v;
  ValueShape shape() const { return v->shape(); }
  ReferenceValueLeaf leaf() const { return v->leaf(); }
  template <typename F>
  void for_each_element(F&& f) const {
    for (const auto& e : v->elements()) f(OwnedRef{&e});
  }
  template <typename F>
  void for_each_member(F&& f) const {
    for (const auto& [k, e] : v->members()) f(std::string_view(k), OwnedRef{&e});
  }
};

DeserializeError corrupted(IoError e) {
  DeserializeError d;
  d.kind = DeserializeError::Kind::CorruptedValue;
  d.io_error = share(std::move(e));
  return d;
}
DeserializeError corrupted(IoErrorKind kind, std::string text) {
  return corrupted(IoError::custom(kind, std::move(text)));
}
DeserializeError eof() {
  return corrupted(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

// The code is the index, so the table has to follow the order of Code. There is no bounds check;
// the caller first refuses codes of 14 and above.
ValueType kind_of_code(uint8_t code) {
  static constexpr ValueType kKinds[] = {
      ValueType::String,     ValueType::U64,      ValueType::I64,    ValueType::Facet,
      ValueType::Bytes,      ValueType::DateTime, ValueType::F64,    ValueType::PreTokStr,
      ValueType::JSONObject, ValueType::Bool,     ValueType::IpAddr, ValueType::Null,
      ValueType::Array,      ValueType::Object};
  return kKinds[code];
}

// Decodes from the front of a view it does not own. Each method consumes what it reads, and after
// an error the view stays wherever the failing step left it.
class Reader {
 public:
  Reader(ByteView& in, DocStoreVersion version) : in_(in), version_(version) {}

  std::expected<uint64_t, DeserializeError> vint() {
    auto n = vint_deserialize(in_);
    if (!n) return std::unexpected(corrupted(std::move(n.error())));
    return *n;
  }
  std::expected<ByteView, DeserializeError> take(uint64_t n) {
    // The comparison is made in 64 bits before the length is narrowed to size_t, and nothing is
    // consumed when too few bytes remain. The result is a view into the input, so callers copy
    // what they keep.
    if (n > in_.size()) return std::unexpected(eof());
    ByteView out = in_.first(static_cast<size_t>(n));
    in_ = in_.subspan(static_cast<size_t>(n));
    return out;
  }
  std::expected<uint64_t, DeserializeError> fixed8() {
    auto b = take(8);
    if (!b) return std::unexpected(b.error());
    return pw::load_le<uint64_t>(b->data());
  }
  std::expected<uint8_t, DeserializeError> byte() {
    auto b = take(1);
    if (!b) return std::unexpected(b.error());
    return (*b)[0];
  }
  // A length-prefixed text; its bytes must be UTF-8.
  std::expected<std::string, DeserializeError> text() {
    auto n = vint();
    if (!n) return std::unexpected(n.error());
    auto b = take(*n);
    if (!b) return std::unexpected(b.error());
    if (auto bad = pw::validate_utf8(*b))
      return std::unexpected(corrupted(IoErrorKind::InvalidData, messages::kStreamNotUtf8));
    return std::string(pw::as_chars(*b));
  }

  // One value: its type byte, then its payload.
  std::expected<OwnedValue, DeserializeError> value(size_t depth) {
    auto code = byte();
    if (!code) return std::unexpected(code.error());
    return payload(*code, depth);
  }

  std::expected<OwnedValue, DeserializeError> payload(uint8_t code, size_t depth) {
    // depth counts the enclosing containers, starting at 0 for a top-level value. The test
    // precedes the switch, so it also covers a scalar inside too many arrays.
    if (depth > kMaxDepth)
      return std::unexpected(corrupted(IoErrorKind::InvalidData, messages::kStoredTooDeep));
    switch (code) {
      case kString: {
        auto t = text();
        if (!t) return std::unexpected(t.error());
        return OwnedValue::str(std::move(*t));
      }
      case kFacet: {
        auto t = text();
        if (!t) return std::unexpected(t.error());
        return OwnedValue::facet(Facet::from_encoded(std::move(*t)));
      }
      case kBytes: {
        auto n = vint();
        if (!n) return std::unexpected(n.error());
        auto b = take(*n);
        if (!b) return std::unexpected(b.error());
        return OwnedValue::bytes(std::vector<uint8_t>(b->begin(), b->end()));
      }
      // These four share an eight-byte little-endian payload and differ only in how its bits are
      // read: -1 as i64 is stored as eight 0xFF bytes.
      case kU64:
      case kI64:
      case kF64:
      case kDateTime: {
        auto u = fixed8();
        if (!u) return std::unexpected(u.error());
        if (code == kU64) return OwnedValue::u64(*u);
        if (code == kI64) return OwnedValue::i64(static_cast<int64_t>(*u));
        if (code == kF64) return OwnedValue::f64(ordered_to_f64(*u));
        // One microsecond is 1000 nanoseconds, so a stored 1500000 becomes 1500000000, or 1.5
        // seconds. Multiplying as unsigned gives a defined result where signed overflow would not.
        if (version_ == DocStoreVersion::V1)  // microseconds, multiplied with wrap-around
          return OwnedValue::date(DateTime::from_timestamp_nanos(static_cast<int64_t>(*u * 1000)));
        return OwnedValue::date(DateTime::from_timestamp_nanos(static_cast<int64_t>(*u)));
      }
      case kBool: {
        auto b = byte();
        if (!b) return std::unexpected(b.error());
        if (*b > 1)
          return std::unexpected(corrupted(IoErrorKind::InvalidData, messages::kInvalidBool));
        return OwnedValue::boolean(*b == 1);
      }
      case kIpAddr: {
        auto b = take(16);
        if (!b) return std::unexpected(b.error());
        Ipv6Addr ip;
        for (size_t i = 0; i < 16; ++i) ip[i] = (*b)[15 - i];
        return OwnedValue::ip_addr(ip);
      }
      case kNull:
        return OwnedValue();
      case kExtended: {
        auto sub = byte();
        if (!sub) return std::unexpected(sub.error());
        if (*sub != 0)
          return std::unexpected(
              corrupted(IoErrorKind::InvalidData,
                        fmt::format("No extended field type is associated with code {}", *sub)));
        auto p = PreTokenizedString::deserialize(in_);
        if (!p) return std::unexpected(corrupted(std::move(p.error())));
        return OwnedValue::pre_tok(std::move(*p));
      }
      case kArray: {
        auto n = vint();
        if (!n) return std::unexpected(n.error());
        std::vector<OwnedValue> items;
        // Every element takes at least its type byte, so the bytes left cap a sensible count. A
        // damaged count such as 2^60 therefore reserves no huge block, and the loop ends with an
        // error when the input runs out.
        items.reserve(static_cast<size_t>(std::min<uint64_t>(*n, in_.size())));
        for (uint64_t i = 0; i < *n; ++i) {
          auto v = value(depth + 1);
          if (!v) return std::unexpected(v.error());
          items.push_back(std::move(*v));
        }
        return OwnedValue::array(std::move(items));
      }
      case kObject: {
        auto n = vint();
        if (!n) return std::unexpected(n.error());
        if (*n % 2 != 0)
          return std::unexpected(corrupted(IoErrorKind::InvalidData, messages::kOddObjectCount));
        OwnedValue::Object members;
        members.reserve(static_cast<size_t>(std::min<uint64_t>(*n / 2, in_.size())));
        for (uint64_t i = 0; i < *n / 2; ++i) {
          // The key's code is read apart from value() so that a key of another known type is
          // reported as a type mismatch that names the type found.
          auto key_code = byte();
          if (!key_code) return std::unexpected(key_code.error());
          if (*key_code >= 14)
            return std::unexpected(
                corrupted(IoErrorKind::InvalidData,
                          fmt::format("No field type is associated with code {}", *key_code)));
          if (*key_code != kString) {
            DeserializeError e;
            e.kind = DeserializeError::Kind::TypeMismatch;
            e.expected = ValueType::String;
            e.actual = kind_of_code(*key_code);
            return std::unexpected(e);
          }
          auto key = text();
          if (!key) return std::unexpected(key.error());
          auto v = value(depth + 1);
          if (!v) return std::unexpected(v.error());
          // Members keep their stored order, and repeated keys are not merged here.
          members.emplace_back(std::move(*key), std::move(*v));
        }
        return OwnedValue::object(std::move(members));
      }
      case kJsonObject:
        return legacy_json_object();
      default:
        return std::unexpected(
            corrupted(IoErrorKind::InvalidData,
                      fmt::format("No field type is associated with code {}", code)));
    }
  }

 private:
  // The legacy kind: one JSON object, read up to its closing brace.
  std::expected<OwnedValue, DeserializeError> legacy_json_object() {
    // No length is stored for this kind, so the end is found by counting brackets outside strings.
    // In {"a":"}"} the brace inside the string is passed over and the scan ends at index 8, a
    // length of 9.
    size_t end = 0;
    int depth = 0;
    bool in_string = false, escaped = false, started = false;
    for (; end < in_.size(); ++end) {
      const char c = static_cast<char>(in_[end]);
      if (in_string) {
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // string.
        if (escaped)
          escaped = false;
        else if (c == '\\')
          escaped = true;
        else if (c == '"')
          in_string = false;
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
        started = true;
      } else if (c == '}' || c == ']') {
        // Braces and brackets share one counter; whether they match in kind is left to the parser.
        if (--depth == 0 && started) break;
      }
    }
    // Without a closing bracket the whole remainder goes to the parser, whose result is then
    // checked below.
    const size_t len = end < in_.size() ? end + 1 : in_.size();
    auto parsed = pw::json::parse(pw::as_chars(in_.first(len)), kMaxDepth);
    if (!parsed) return std::unexpected(DeserializeError::custom(parsed.error().to_string()));
    if (parsed->kind != pw::json::Value::Kind::Object)
      return std::unexpected(
          DeserializeError::custom(pw::json::invalid_type(*parsed, "a map").to_string()));
    // Consumed only once the text has proved to be an object; the bytes behind it belong to the
    // next value.
    in_ = in_.subspan(len);
    // Through the ordinary object form, as stored objects are read.
    OwnedValue object = owned_value_from_json(*parsed);
    // Has to live as long as the second Reader, whose view points into it.
    std::vector<uint8_t> scratch;
    if (auto w = write_value(OwnedRef{&object}, scratch); !w)
      return std::unexpected(corrupted(std::move(w.error())));
    ByteView view(scratch);
    Reader again(view, version_);
    // write_value never emits kJsonObject, so the second Reader cannot come back to this method.
    return again.value(1);
  }

  // A reference, so that the position moves on for the owner of the view, such as the caller of
  // deserialize_value.
  ByteView& in_;
  DocStoreVersion version_;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, so the year within the era
  // stays between 0 and 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March: the formula gives 0 for March and 155 / 5 = 31 for April, then the day of
  // the month is added.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. For 1970-01-01 the era is 4 and doe is 135080, and 4 * 146097 +
  // 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// Reads a date, a time, an optional fraction and a required zone, and gives nullopt for other
// text. "1970-01-01T01:00:00.5+01:00" yields 500000000 nanoseconds: the hour and the offset cancel
// out, and the fraction remains.
std::optional<DateTime> parse_rfc3339(std::string_view s) {
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test comes before the first direct index. 20 characters is the shortest form, with
  // "Z" right after the seconds.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
      s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes the table. February has 29 days there, so the leap test
  // has to refuse day 29 in other years.
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) ||
      h > 23 || mi > 59 || se > 60)
    return std::nullopt;
  if (se == 60) se = 59;  // a leap second counts as the second before it
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t n = 0;
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut off, not rounded.
      // Shorter ones are filled up below: ".5" starts as 5 and is multiplied by ten eight times.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // A zone ahead of UTC shows a later clock time, so its positive offset is subtracted from the
    // seconds further down.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const int64_t secs =
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + se - offset;
  // Instants outside the nanosecond range (about 1677 to 2262) do not fit.
  if (secs > INT64_MAX / 1'000'000'000 - 1 || secs < INT64_MIN / 1'000'000'000 + 1)
    return std::nullopt;
  return DateTime::from_timestamp_nanos(secs * 1'000'000'000 + nanos);
}

OwnedValue owned_value_from_json(const pw::json::Value& v) {
  using K = pw::json::Value::Kind;
  switch (v.kind) {
    case K::Null:
      return {};
    case K::Bool:
      return OwnedValue::boolean(v.boolean);
    case K::Int:
      return OwnedValue::i64(v.int_value);
    case K::UInt:
      // Numbers that fit become signed, so 5 is an i64 whether it was parsed as Int or UInt; only
      // numbers from 2^63 up become u64.
      if (v.uint_value <= static_cast<uint64_t>(INT64_MAX))
        return OwnedValue::i64(static_cast<int64_t>(v.uint_value));
      return OwnedValue::u64(v.uint_value);
    case K::Float:
      return OwnedValue::f64(v.float_value);
    case K::String:
      // parse_rfc3339 needs a digit first, so other strings skip the attempt. A string that starts
      // with a digit but is no valid date stays a string.
      if (!v.string.empty() && v.string[0] >= '0' && v.string[0] <= '9')
        if (auto d = parse_rfc3339(v.string)) return OwnedValue::date(*d);
      return OwnedValue::str(v.string);
    case K::Array: {
      std::vector<OwnedValue> items;
      items.reserve(v.items.size());
      for (const auto& e : v.items) items.push_back(owned_value_from_json(e));
      return OwnedValue::array(std::move(items));
    }
    case K::Object: {
      // Ascending key order; of repeated keys the last one counts.
      std::vector<const pw::json::Member*> sorted;
      for (const auto& m : v.members) sorted.push_back(&m);
      // The sort has to be stable: equal keys keep their input order, so the last of each run is
      // the last in the input. {"b":1,"a":2,"a":3} gives a = 3, then b = 1.
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](auto* a, auto* b) { return a->key < b->key; });
      OwnedValue::Object members;
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) continue;
        members.emplace_back(sorted[i]->key, owned_value_from_json(sorted[i]->value));
      }
      return OwnedValue::object(std::move(members));
    }
  }
  return {};
}

IoResult<void> serialize_value(const OwnedValue& value, std::vector<uint8_t>& out) {
  return write_value(OwnedRef{&value}, out);
}

IoResult<void> serialize_value(const CompactDocValue& value, std::vector<uint8_t>& out) {
  return write_value(value, out);
}

IoResult<void> write_doc_record(const CompactDoc& doc, const Schema& schema,
                                std::vector<uint8_t>& out) {
  const auto& addrs = doc.field_value_addrs();
  auto stored = [&](uint32_t field) {
    // An id beyond the schema counts as not stored, which also keeps it away from the assertion in
    // field_entry.
    return field < schema.field_count() && schema.field_entry(Field{field}).is_stored();
  };
  size_t count = 0;
  // The count precedes the values, so the fields are gone through twice. Both passes have to use
  // the same test, or the count would not match what follows.
  for (const FieldValueAddr& fv : addrs) count += stored(fv.field_id) ? 1 : 0;
  vint_serialize_into_vec(count, out);
  size_t written = 0;
  for (const FieldValueAddr& fv : addrs) {
    const uint32_t field = fv.field_id;
    if (!stored(field)) continue;
    // A fixed four bytes, although ids above 65535 are refused on reading; read_doc_record takes
    // the same four.
    pw::ByteWriter(out).le<uint32_t>(field);
    const CompactDocValue value(&doc, {fv.type, fv.address});
    // The tokens are dropped and the text is written as a plain string, so reading the record
    // gives a string value. A pre-tokenized value inside an array or object goes through
    // write_value and keeps its tokens.
    if (fv.type == CompactValueType::PreTokStr) {
      // Only the text of a top-level pre-tokenized value is kept.
      ReferenceValueLeaf text;
      text.kind = LeafKind::Str;
      const auto pre = value.leaf().pre_tok;
      text.text = pre->text;
      write_leaf(text, out);
    } else if (auto r = write_value(value, out); !r) {
      return r;
    }
    ++written;
  }
  if (written != count) return std::unexpected(entries_error(count, written));
  return {};
}

// On success in stands just behind the value, so consecutive values can be read by calling this
// again.
std::expected<OwnedValue, DeserializeError> deserialize_value(ByteView& in,
                                                              DocStoreVersion version) {
  return Reader(in, version).value(0);
}

// The view is taken by value, so the caller's own view does not move. Several values of one field
// come back as separate entries in stored order.
std::expected<CompactDoc, DeserializeError> read_doc_record(ByteView record,
                                                            DocStoreVersion version) {
  Reader reader(record, version);
  auto count = reader.vint();
  if (!count) return std::unexpected(count.error());
  CompactDoc doc;
  for (uint64_t i = 0; i < *count; ++i) {
    auto field_bytes = reader.take(4);
    if (!field_bytes) return std::unexpected(field_bytes.error());
    const uint32_t field = pw::load_le<uint32_t>(field_bytes->data());
    auto value = reader.value(0);
    if (!value) return std::unexpected(value.error());
    // Tested after the value has been decoded, so a damaged value is reported ahead of an id that
    // is too large.
    if (field > 0xFFFF)
      return std::unexpected(corrupted(IoErrorKind::InvalidData, messages::kStoredFieldTooLarge));
    doc.add_field_value(Field{field}, *value);
  }
  return doc;
}

}  // namespace tessivo
