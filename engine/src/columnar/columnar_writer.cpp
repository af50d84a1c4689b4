// The columnar writer; the operation bytes are drawn in
// tessivo/columnar/columnar_writer.h.
#include "tessivo/columnar/columnar_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "base/byte_io.h"
#include "base/json_text.h"
#include "tessivo/arena/exp_unrolled_linked_list.h"
#include "tessivo/columnar/column.h"
#include "tessivo/columnar/column_index.h"
#include "tessivo/columnar/format.h"
#include "tessivo/sstable/writer.h"

namespace tessivo::columnar {

using arena::Addr;
using arena::ExpUnrolledLinkedList;
using arena::MemoryArena;

namespace {

// ---- column states kept in the tables' arenas ----

struct ColumnState {
  ExpUnrolledLinkedList ops;
  // Has a meaning only once has_last is set; without that flag, a recorded row 0 would look like
  // no row at all.
  uint32_t last_row = 0;
  bool has_last = false;
  // Can only widen, from Full to Optional to Multivalued, as record_op meets gaps and repeated
  // rows.
  Cardinality cardinality = Cardinality::Full;
};

struct NumericalState {
  // Must stay the first member: serialize reads a plain ColumnState from the address of whichever
  // state the table holds.
  ColumnState col;
  // Set by record_column_type. From then on type() ignores the two flags, and record_numerical
  // takes values of forced_type only.
  bool forced = false;
  NumericalType forced_type = NumericalType::I64;
  // Both flags start true and are cleared by values that do not fit: -1 clears all_non_negative,
  // 2^63 clears within_i64_range, and a double clears both.
  bool within_i64_range = true;
  bool all_non_negative = true;

  // Tells whether the values recorded so far can all be stored as t. F64 takes any mix of them,
  // unless another type has been forced.
  bool accepts(NumericalType t) const {
    if (forced) return forced_type == t;
    switch (t) {
      case NumericalType::I64:
        return within_i64_range;
      case NumericalType::U64:
        return all_non_negative;
      case NumericalType::F64:
        return true;
    }
    return false;
  }
  // I64 is preferred, so 1 and 2 give I64, 1 and 2^63 give U64, and -1 with 2^63 falls through to
  // F64.
  NumericalType type() const {
    if (forced) return forced_type;
    if (within_i64_range) return NumericalType::I64;
    if (all_non_negative) return NumericalType::U64;
    return NumericalType::F64;
  }
};

struct BytesState {
  // Comes first for the same reason as in NumericalState.
  ColumnState col;
  // Index into the writer's dictionaries_, where each Bytes or Str column has a builder of its
  // own.
  uint32_t dictionary_id = 0;
  bool sort_values_within_row = false;
};

// The kind fills the top two bits of an operation's first byte and the payload length the lower
// six. With only 0 and 1 in use the highest bit stays clear, which decode_ops checks.
constexpr uint8_t kNewRow = 0;
constexpr uint8_t kRowValue = 1;

// Operation bytes: at most 1 + 17.
struct MiniBuffer {
  // An IP value is the longest operation in use with 17 bytes. An F64 value takes 10: the first
  // byte, the type byte and the eight bytes of the double.
  uint8_t bytes[18];
  uint8_t len = 0;
  std::span<const uint8_t> span() const { return {bytes, len}; }
};

// The little-endian bytes of v without its high zero bytes.
size_t shortened_len(uint64_t v) { return size_t((64 - std::countl_zero(v) + 7) / 8); }

// Zero produces no bytes at all, and 300 becomes 0x2C 0x01. The number of bytes is not stored
// here; a reader derives it from the operation's first byte.
void put_shortened(MiniBuffer& b, uint64_t v) {
  const size_t n = shortened_len(v);
  for (size_t i = 0; i < n; ++i) b.bytes[b.len++] = uint8_t(v >> (8 * i));
}

// Byte 0 is reserved first and written last, when the payload length is known. id_op(300) gives
// 0x42 0x2C 0x01: kind 1 in the top bits, length 2 below.
MiniBuffer op(uint8_t kind, auto&& fill) {
  MiniBuffer b;
  b.len = 1;
  fill(b);
  b.bytes[0] = uint8_t(kind << 6 | (b.len - 1));
  return b;
}

MiniBuffer new_row_op(uint32_t row) {
  return op(kNewRow, [&](MiniBuffer& b) { put_shortened(b, row); });
}
MiniBuffer id_op(uint32_t id) {
  return op(kRowValue, [&](MiniBuffer& b) { put_shortened(b, id); });
}
MiniBuffer bool_op(bool v) {
  return op(kRowValue, [&](MiniBuffer& b) { b.bytes[b.len++] = v ? 1 : 0; });
}
MiniBuffer ip_op(const Ipv6Octets& v) {
  return op(kRowValue, [&](MiniBuffer& b) {
    std::memcpy(b.bytes + b.len, v.data(), 16);
    b.len += 16;
  });
}
// The payload starts with the type of the value itself, since a column can mix integers and
// doubles until serialize settles its type.
MiniBuffer numerical_op(NumericalValue v) {
  return op(kRowValue, [&](MiniBuffer& b) {
    b.bytes[b.len++] = uint8_t(v.type);
    switch (v.type) {
      case NumericalType::I64:
        // Zigzag coding moves the sign to the lowest bit, so small negative numbers stay short: -1
        // becomes 1, 1 becomes 2 and -2 becomes 3. Without it, -1 would take eight bytes.
        put_shortened(b, (uint64_t(v.i64) << 1) ^ uint64_t(v.i64 >> 63));
        break;
      case NumericalType::U64:
        put_shortened(b, v.u64);
        break;
      case NumericalType::F64:
        pw::store_le<uint64_t>(b.bytes + b.len, std::bit_cast<uint64_t>(v.f64));
        b.len += 8;
        break;
    }
  });
}

// Inverse of put_shortened; an empty payload reads as 0.
uint64_t read_shortened(std::span<const uint8_t> p) {
  PW_ASSERT(p.size() <= 8);
  uint64_t v = 0;
  for (size_t i = 0; i < p.size(); ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

NumericalValue decode_numerical(std::span<const uint8_t> p) {
  PW_ASSERT(!p.empty());
  const auto rest = p.subspan(1);
  switch (p[0]) {
    case 0: {
      const uint64_t z = read_shortened(rest);
      // Undoes the zigzag: z = 3 gives 1 ^ -1, which is -2.
      return NumericalValue::from_i64(int64_t(z >> 1) ^ -int64_t(z & 1));
    }
    case 1:
      return NumericalValue::from_u64(read_shortened(rest));
    case 2:
      PW_ASSERT(rest.size() == 8);
      return NumericalValue::from_f64(std::bit_cast<double>(pw::load_le<uint64_t>(rest.data())));
  }
  pw::internal_fault("Invalid numerical type byte {}", p[0]);
}

// Appends NewRow (when the row is new) and RowValue to the column.
void record_op(ColumnState& c, uint32_t row, const MiniBuffer& value, MemoryArena& arena) {
  // expected is the row that a column without gaps would get next. After rows 0 and 1 it is 2, so
  // row 3 makes the column Optional; a second value for row 3 is then below 4 and makes it
  // Multivalued. The 64-bit sum keeps last_row + 1 from wrapping.
  const uint64_t expected = c.has_last ? uint64_t(c.last_row) + 1 : 0;
  // A row below expected counts as a further value of last_row and gets no NewRow, so the rows of
  // a column must not arrive in descending order.
  if (row < expected) {
    c.cardinality = Cardinality::Multivalued;
  } else {
    if (row > expected && c.cardinality != Cardinality::Multivalued)
      c.cardinality = Cardinality::Optional;
    c.last_row = row;
    c.has_last = true;
    c.ops.extend_from_slice(arena, new_row_op(row).span());
  }
  c.ops.extend_from_slice(arena, value.span());
}

std::span<const uint8_t> key_of(std::string_view name) {
  PW_ASSERT_MSG(name.size() <= arena::kMaxKeyLen, "Column names are limited to 65535 bytes");
  return arena::as_bytes(name);
}

template <typename State>
void record_in(arena::ArenaHashMap& table, std::string_view name, auto&& init, auto&& update) {
  // update works on a copy, which becomes the stored state when the lambda returns it. init
  // supplies the state for a new name only, and update then runs on that state too.
  table.mutate_or_create<State>(key_of(name), [&](std::optional<State> s) {
    State st = s ? *s : init();
    update(st);
    return st;
  });
}

// ---- serialisation helpers ----

// Decoded operations of one column.
struct Decoded {
  std::vector<uint32_t> optional_rows;
  std::vector<uint32_t> multi_docs;
  // Start of each multi_docs row in the list of values, closed by the total count, so it is one
  // entry longer than multi_docs.
  std::vector<uint32_t> multi_offsets;
};

// Walks the operations: on_value(payload) for each RowValue, building the
// index of the given cardinality in d.
template <typename F>
void decode_ops(std::span<const uint8_t> ops, Cardinality cardinality, Decoded& d, F&& on_value) {
  d.optional_rows.clear();
  d.multi_docs.clear();
  d.multi_offsets.clear();
  uint32_t count = 0;
  uint32_t current = 0;
  bool current_has_value = false;
  size_t i = 0;
  while (i < ops.size()) {
    const uint8_t meta = ops[i];
    if (meta & 0x80) pw::internal_fault("Invalid op metadata byte");
    const size_t len = meta & 63;
    PW_ASSERT(i + 1 + len <= ops.size());
    const auto payload = ops.subspan(i + 1, len);
    i += 1 + len;
    if ((meta >> 6) == kNewRow) {
      const uint32_t row = uint32_t(read_shortened(payload));
      if (cardinality == Cardinality::Optional) d.optional_rows.push_back(row);
      current = row;
      current_has_value = false;
      continue;
    }
    // The first value of a row opens its entry. Values a, b in row 0 and c in row 2 give
    // multi_docs {0, 2} and multi_offsets {0, 2, 3}, where the 3 is added after the loop.
    if (cardinality == Cardinality::Multivalued && !current_has_value) {
      d.multi_docs.push_back(current);
      d.multi_offsets.push_back(count);
      current_has_value = true;
    }
    ++count;
    on_value(payload);
  }
  if (cardinality == Cardinality::Multivalued) d.multi_offsets.push_back(count);
}

// The cardinality has to be the one given to decode_ops, which fills only the lists that it needs.
// Full needs none, as each row then has exactly one value.
SerializableColumnIndex make_index(Cardinality cardinality, const Decoded& d, uint32_t num_docs) {
  switch (cardinality) {
    case Cardinality::Full:
      return SerializableColumnIndex::full();
    case Cardinality::Optional:
      return SerializableColumnIndex::make_optional(
          {std::make_shared<SpanIterable<uint32_t>>(d.optional_rows), num_docs});
    case Cardinality::Multivalued:
      return SerializableColumnIndex::make_multivalued(
          {{std::make_shared<SpanIterable<uint32_t>>(d.multi_docs), num_docs},
           std::make_shared<SpanIterable<uint32_t>>(d.multi_offsets)});
  }
  return SerializableColumnIndex::full();
}

// Converts a recorded value to the u64 code of the column's final type. The assertions hold
// because a double clears both flags of NumericalState, which rules out I64 and U64; the same
// flags keep the casts between the two integer types within range.
uint64_t numerical_code(NumericalValue v, NumericalType t) {
  switch (t) {
    case NumericalType::I64:
      PW_ASSERT(v.type != NumericalType::F64);
      return U64Code<int64_t>::to_u64(v.type == NumericalType::I64 ? v.i64 : int64_t(v.u64));
    case NumericalType::U64:
      PW_ASSERT(v.type != NumericalType::F64);
      return v.type == NumericalType::U64 ? v.u64 : uint64_t(v.i64);
    case NumericalType::F64: {
      const double f = v.type == NumericalType::F64   ? v.f64
                       : v.type == NumericalType::I64 ? double(v.i64)
                                                      : double(v.u64);
      return U64Code<double>::to_u64(f);
    }
  }
  return 0;
}

IoResult<void> write_u32(uint32_t v, Write& out) {
  uint8_t b[4];
  pw::store_le<uint32_t>(b, v);
  return out.write_all(std::span<const uint8_t>(b, 4));
}

}  // namespace

// ---- NumericalValue ----

std::optional<NumericalValue> NumericalValue::from_str(std::string_view text) {
  std::string_view unsigned_text = text;
  // from_chars does not accept a leading plus, so it is removed by hand.
  if (!unsigned_text.empty() && unsigned_text[0] == '+') unsigned_text.remove_prefix(1);
  const bool digit_first =
      !unsigned_text.empty() && unsigned_text[0] >= '0' && unsigned_text[0] <= '9';
  // A digit must follow the plus, or "+-5" would be read as -5 once the plus is gone.
  const bool sign_ok = text.empty() || text[0] != '+' || digit_first;
  if (sign_ok) {
    int64_t i = 0;
    const std::string_view itext = text[0] == '+' ? unsigned_text : text;
    if (!itext.empty()) {
      auto [p, ec] = std::from_chars(itext.data(), itext.data() + itext.size(), i);
      // The whole text must be used up, so "12abc" and "1e3" do not pass as integers. A number
      // above INT64_MAX fails here with an overflow and is tried as u64 next.
      if (ec == std::errc() && p == itext.data() + itext.size()) return from_i64(i);
    }
    uint64_t u = 0;
    if (digit_first) {
      auto [p, ec] =
          std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), u);
      if (ec == std::errc() && p == unsigned_text.data() + unsigned_text.size()) return from_u64(u);
    }
  }
  // Floating point: an optional sign, then what from_chars reads in its
  // general format (inf and nan included).
  std::string_view ftext = text;
  bool negative = false;
  if (!ftext.empty() && (ftext[0] == '+' || ftext[0] == '-')) {
    negative = ftext[0] == '-';
    ftext.remove_prefix(1);
  }
  // A second sign is refused here because from_chars would itself accept the remaining minus in
  // "--5".
  if (ftext.empty() || ftext[0] == '+' || ftext[0] == '-') return std::nullopt;
  double x = 0;
  auto [p, ec] = std::from_chars(ftext.data(), ftext.data() + ftext.size(), x);
  if (p != ftext.data() + ftext.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: read the way the standard
    // library's strtod rounds it.
    x = std::strtod(std::string(ftext).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (negative) x = -x;
  // Fractions, NaN and the infinities stay F64. For an infinity the difference is NaN, which
  // compares unequal to 0.
  if (x - std::trunc(x) != 0 || std::isnan(x)) return from_f64(x);
  constexpr double two63 = 9223372036854775808.0;
  constexpr double two64 = 18446744073709551616.0;
  // Whole numbers in floating-point notation become integers where they fit: "1e3" gives
  // I64(1000), "1e19" gives a U64 and "1e20" stays F64. Exactly 2^63 and 2^64 are clamped to the
  // largest integer, since casting them would be undefined.
  if (std::fabs(x) <= two63) return from_i64(x >= two63 ? INT64_MAX : int64_t(x));
  if (x >= 0 && x <= two64) return from_u64(x >= two64 ? UINT64_MAX : uint64_t(x));
  return from_f64(x);
}

std::string NumericalValue::debug_string() const {
  switch (type) {
    case NumericalType::I64:
      return fmt::format("I64({})", i64);
    case NumericalType::U64:
      return fmt::format("U64({})", u64);
    case NumericalType::F64:
      return "F64(" + value_debug(f64) + ")";
  }
  return {};
}

// ---- DictionaryBuilder ----

uint32_t DictionaryBuilder::get_or_allocate_id(std::span<const uint8_t> value, MemoryArena& arena) {
  // The size before the insertion is the next free id, so ids run from 0 without gaps in order of
  // first appearance: b, a, b gives 0, 1, 0.
  const uint32_t next = uint32_t(map_.len());
  return map_.mutate_or_create<uint32_t>(
      value, arena, [&](std::optional<uint32_t> id) { return id.value_or(next); });
}

// Writes the terms in byte order and returns a table from id to sorted position. With b as id 0
// and a as id 1 the result is {1, 0}. One entry per term is enough because the ids have no gaps.
IoResult<std::vector<uint32_t>> DictionaryBuilder::serialize(const MemoryArena& arena,
                                                             Write& out) const {
  std::vector<std::pair<std::span<const uint8_t>, uint32_t>> terms;
  terms.reserve(map_.len());
  map_.for_each(arena, [&](std::span<const uint8_t> key, Addr value) {
    terms.emplace_back(key, arena.read<uint32_t>(value));
  });
  std::ranges::sort(terms, [](const auto& a, const auto& b) {
    return std::ranges::lexicographical_compare(a.first, b.first);
  });
  std::vector<uint32_t> mapping(terms.size(), 0);
  sstable::VoidWriter writer(out);
  for (uint32_t ord = 0; ord < terms.size(); ++ord) {
    if (auto r = writer.insert(terms[ord].first, std::monostate{}); !r)
      return std::unexpected(r.error());
    mapping[terms[ord].second] = ord;
  }
  if (auto r = writer.finish(); !r) return std::unexpected(r.error());
  return mapping;
}

// ---- ColumnarWriter ----

void ColumnarWriter::record_numerical(uint32_t row, std::string_view name, NumericalValue value) {
  record_in<NumericalState>(
      numerical_, name, [] { return NumericalState{}; },
      [&](NumericalState& st) {
        // A forced column does not convert: an I64 value recorded into a column forced to F64
        // fails the assertion.
        if (st.forced) {
          PW_ASSERT_MSG(st.forced_type == value.type,
                        "Input type forbidden. This column has been forced to type {}, received {}",
                        column_type_debug(column_type_of(st.forced_type)), value.debug_string());
        } else if (value.type == NumericalType::I64) {
          if (value.i64 < 0) st.all_non_negative = false;
        } else if (value.type == NumericalType::U64) {
          if (value.u64 >= uint64_t(INT64_MAX)) st.within_i64_range = false;
        } else {
          st.within_i64_range = false;
          st.all_non_negative = false;
        }
        // The value is stored in the type it came in. Conversion waits for serialize, as a later
        // value can still change the type of the column.
        record_op(st.col, row, numerical_op(value), arena_);
      });
}

void ColumnarWriter::record_bool(uint32_t row, std::string_view name, bool value) {
  record_in<ColumnState>(
      bool_, name, [] { return ColumnState{}; },
      [&](ColumnState& st) { record_op(st, row, bool_op(value), arena_); });
}

void ColumnarWriter::record_datetime(uint32_t row, std::string_view name, DateTime value) {
  record_in<ColumnState>(
      datetime_, name, [] { return ColumnState{}; },
      [&](ColumnState& st) {
        // Stored as an I64 operation, which is why serialize decodes DateTime columns with
        // NumericalType::I64.
        record_op(st, row, numerical_op(NumericalValue::from_i64(value.into_timestamp_nanos())),
                  arena_);
      });
}

void ColumnarWriter::record_ip_addr(uint32_t row, std::string_view name, const Ipv6Octets& value) {
  record_in<ColumnState>(
      ip_addr_, name, [] { return ColumnState{}; },
      [&](ColumnState& st) { record_op(st, row, ip_op(value), arena_); });
}

void ColumnarWriter::record_str(uint32_t row, std::string_view name, std::string_view value) {
  record_bytes_in(str_, row, name, arena::as_bytes(value));
}

void ColumnarWriter::record_bytes(uint32_t row, std::string_view name,
                                  std::span<const uint8_t> value) {
  record_bytes_in(bytes_, row, name, value);
}

void ColumnarWriter::record_bytes_in(arena::ArenaHashMap& table, uint32_t row,
                                     std::string_view name, std::span<const uint8_t> value) {
  PW_ASSERT_MSG(value.size() <= arena::kMaxKeyLen, "Values are limited to 65535 bytes");
  record_in<BytesState>(
      table, name,
      [&] {
        // A new column adds its own dictionary and remembers the position. Str and Bytes columns
        // share the list but not the dictionaries, even under the same name.
        dictionaries_.emplace_back();
        return BytesState{ColumnState{}, uint32_t(dictionaries_.size() - 1), false};
      },
      [&](BytesState& st) {
        const uint32_t id = dictionaries_[st.dictionary_id].get_or_allocate_id(value, arena_);
        record_op(st.col, row, id_op(id), arena_);
      });
}

// Can be called before or after values are recorded. It creates the column if the name is new, so
// serialize also meets columns that never received a value.
void ColumnarWriter::record_column_type(std::string_view name, ColumnType type,
                                        bool sort_values_within_row) {
  PW_ASSERT_MSG(!sort_values_within_row || type == ColumnType::Bytes || type == ColumnType::Str,
                "sort_values_within_row is only allowed for Bytes and Str columns");
  switch (type) {
    case ColumnType::Str:
    case ColumnType::Bytes:
      record_in<BytesState>(
          type == ColumnType::Str ? str_ : bytes_, name,
          [&] {
            dictionaries_.emplace_back();
            return BytesState{ColumnState{}, uint32_t(dictionaries_.size() - 1), false};
          },
          [&](BytesState& st) { st.sort_values_within_row = sort_values_within_row; });
      return;
    case ColumnType::Bool:
    case ColumnType::IpAddr:
    case ColumnType::DateTime: {
      auto& table = type == ColumnType::Bool     ? bool_
                    : type == ColumnType::IpAddr ? ip_addr_
                                                 : datetime_;
      record_in<ColumnState>(
          table, name, [] { return ColumnState{}; }, [](ColumnState&) {});
      return;
    }
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: {
      const NumericalType t = *numerical_type(type);
      record_in<NumericalState>(
          numerical_, name,
          [&] {
            NumericalState st;
            st.forced = true;
            st.forced_type = t;
            return st;
          },
          [&](NumericalState& st) {
            // Forcing must suit the values already recorded: after -1, U64 fails while I64 and F64
            // pass. For a new column the check compares t with itself, as init has already forced
            // it.
            PW_ASSERT_MSG(st.accepts(t),
                          "assertion failed: "
                          "self.compatible_numerical_types.is_type_accepted(numerical_type)");
            st.forced = true;
            st.forced_type = t;
          });
      return;
    }
  }
}

// Counts whole arena pages plus eight bytes per hash slot, so the figure grows in steps and not
// with each recorded value.
size_t ColumnarWriter::mem_usage() const {
  size_t pages = arena_.num_pages();
  size_t slots = 0;
  for (const auto* t : {&numerical_, &datetime_, &bool_, &ip_addr_, &bytes_, &str_}) {
    pages += t->arena().num_pages();
    slots += t->capacity();
  }
  for (const auto& d : dictionaries_) slots += d.num_slots();
  return pages * arena::kPageSize + slots * 8;
}

IoResult<void> ColumnarWriter::serialize(uint32_t num_docs, Write& out) {
  struct Entry {
    std::span<const uint8_t> name;
    ColumnType type;
    const arena::ArenaHashMap* table;
    Addr addr;
  };
  std::vector<Entry> entries;
  numerical_.for_each([&](std::span<const uint8_t> k, Addr a) {
    const auto st = numerical_.arena().read<NumericalState>(a);
    entries.push_back({k, column_type_of(st.type()), &numerical_, a});
  });
  const std::pair<const arena::ArenaHashMap*, ColumnType> others[] = {
      {&bytes_, ColumnType::Bytes},
      {&str_, ColumnType::Str},
      {&bool_, ColumnType::Bool},
      {&ip_addr_, ColumnType::IpAddr},
      {&datetime_, ColumnType::DateTime}};
  for (const auto& [table, type] : others) {
    table->for_each([&](std::span<const uint8_t> k, Addr a) {
      entries.push_back({k, type, table, a});
    });
  }
  // Name first, then type code. This is also the order of the column keys, because the zero byte
  // after a name sorts below any byte that a written name contains.
  std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
    if (std::ranges::lexicographical_compare(a.name, b.name)) return true;
    if (std::ranges::lexicographical_compare(b.name, a.name)) return false;
    return uint8_t(a.type) < uint8_t(b.type);
  });

  ColumnarSerializer serializer(out);
  std::vector<uint8_t> ops;
  Decoded decoded;
  std::vector<uint64_t> values;
  std::vector<u128> ips;
  for (const Entry& e : entries) {
    // A zero byte ends the name inside a column key, so a column whose name contains one is left
    // out.
    if (std::ranges::find(e.name, uint8_t{0}) != e.name.end()) continue;
    auto column = serializer.start_serialize_column(e.name, e.type);
    if (!column) return std::unexpected(column.error());
    const ColumnState st = e.table->arena().read<ColumnState>(e.addr);
    const uint64_t rows_with_values = st.has_last ? uint64_t(st.last_row) + 1 : 0;
    Cardinality cardinality = st.cardinality;
    // record_op notices gaps between rows but not missing rows at the end. With last_row 4 and 10
    // documents, a Full column covers only 5 rows and has to be written as Optional.
    if (rows_with_values < num_docs && cardinality != Cardinality::Multivalued) {
      cardinality = Cardinality::Optional;
    }
    ops.clear();
    st.ops.read_to_end(arena_, ops);
    values.clear();
    ips.clear();
    IoResult<void> r;
    switch (e.type) {
      case ColumnType::I64:
      case ColumnType::U64:
      case ColumnType::F64:
      case ColumnType::DateTime: {
        const NumericalType t =
            e.type == ColumnType::DateTime ? NumericalType::I64 : *numerical_type(e.type);
        decode_ops(ops, cardinality, decoded, [&](std::span<const uint8_t> p) {
          values.push_back(numerical_code(decode_numerical(p), t));
        });
        r = serialize_column_mappable_to_u64(make_index(cardinality, decoded, num_docs),
                                             SpanIterable<uint64_t>(values), *column);
        break;
      }
      case ColumnType::Bool:
        decode_ops(ops, cardinality, decoded, [&](std::span<const uint8_t> p) {
          values.push_back(p.size() == 1 && p[0] == 1 ? 1 : 0);
        });
        r = serialize_column_mappable_to_u64(make_index(cardinality, decoded, num_docs),
                                             SpanIterable<uint64_t>(values), *column);
        break;
      case ColumnType::IpAddr:
        decode_ops(ops, cardinality, decoded, [&](std::span<const uint8_t> p) {
          PW_ASSERT(p.size() == 16);
          Ipv6Octets o;
          std::memcpy(o.data(), p.data(), 16);
          ips.push_back(U128Code::to_u128(o));
        });
        r = serialize_column_mappable_to_u128(make_index(cardinality, decoded, num_docs), ips,
                                              *column);
        break;
      case ColumnType::Bytes:
      case ColumnType::Str: {
        const auto bst = e.table->arena().read<BytesState>(e.addr);
        CountingWriter<ColumnSerializer> counting(*column);
        // The dictionary goes out before the index and values because serialising it yields
        // mapping, which the step below needs to turn ids into sorted ordinals.
        auto mapping = dictionaries_[bst.dictionary_id].serialize(arena_, counting);
        if (!mapping) return std::unexpected(mapping.error());
        const uint64_t d = counting.written_bytes();
        decode_ops(ops, cardinality, decoded, [&](std::span<const uint8_t> p) {
          const uint64_t id = read_shortened(p);
          PW_ASSERT(id < mapping->size());
          values.push_back((*mapping)[id]);
        });
        // Sorting ordinals sorts the terms, as ordinals follow byte order while the recorded ids
        // do not. With offsets {0, 2, 3}, the values {5, 1, 4} become {1, 5, 4}: each row is
        // sorted on its own.
        if (bst.sort_values_within_row && cardinality == Cardinality::Multivalued) {
          const auto& offs = decoded.multi_offsets;
          for (size_t k = 0; k + 1 < offs.size(); ++k) {
            std::sort(values.begin() + offs[k], values.begin() + offs[k + 1]);
          }
        }
        r = serialize_column_mappable_to_u64(make_index(cardinality, decoded, num_docs),
                                             SpanIterable<uint64_t>(values), *column);
        // The dictionary size closes the column, as it does in merge_bytes_or_str_column.
        if (r) r = write_u32(uint32_t(d), *column);
        break;
      }
    }
    if (!r) return r;
    if (auto f = column->finalize(); !f) return f;
  }
  return serializer.finalize(num_docs);
}

// The encode functions return the bytes of a single operation as a vector, without needing an
// arena. Row 300 gives 0x02 0x2C 0x01.
std::vector<uint8_t> encode_new_row_op(uint32_t row) {
  const auto b = new_row_op(row);
  return {b.bytes, b.bytes + b.len};
}
std::vector<uint8_t> encode_numerical_op(NumericalValue v) {
  const auto b = numerical_op(v);
  return {b.bytes, b.bytes + b.len};
}
std::vector<uint8_t> encode_bool_op(bool v) {
  const auto b = bool_op(v);
  return {b.bytes, b.bytes + b.len};
}
std::vector<uint8_t> encode_ip_op(const Ipv6Octets& v) {
  const auto b = ip_op(v);
  return {b.bytes, b.bytes + b.len};
}
std::vector<uint8_t> encode_id_op(uint32_t id) {
  const auto b = id_op(id);
  return {b.bytes, b.bytes + b.len};
}

}  // namespace tessivo::columnar
