// How keys and values become the byte strings stored in B-tree pages, in which
// order keys sort, which shorter key may stand for a split, and the names
// types are recorded under.
//
// Each storable type T has a `Codec<T>` with static members only (no object,
// no virtual dispatch: the types are fixed when a table is opened):
//   fixed_width          the width of every encoding, or nullopt
//   from_bytes(bytes)    the value; borrowed text and byte strings point into
//                        `bytes`. Stored bytes are outside input: any that
//                        break the encoding answer Corrupted.
//   encode(value, out)   appends the encoding to `out`
//   type_name()          the name recorded in the table directory
// Key types add:
//   compare(a, b)        the key order over two stored encodings
//   separator(l, r)      for l < r, a key s with l <= s < r, borrowed from l or r
//
// Integer encodings (all little-endian; the same for keys and values):
//   u8 u16 u32 u64 u128 i8 ... i128   the integer, 1/2/4/8/16 bytes
//   NonZero<T>                        as T; a stored zero is refused
//   f32 f64                           IEEE 754 bit pattern
//   bool                              one byte, 0 or 1
//   char                              Unicode scalar value in 3 bytes
//   Unit "()"                         no bytes
//
// Tuple encoding: all-fixed elements are concatenated (fixed width = the sum).
// Otherwise, for each element but the last that has no fixed width, a length
// prefix, in element order; then every element's encoding in order. The last
// element takes the remaining bytes.
//
// Length prefix:
//   0..253               1 byte: the length
//   254..65535           byte 254, then the length as u16
//   65536..4294967295    byte 255, then the length as u32
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "base/utf8.h"
#include "velk/error.h"
#include "velk/type_name.h"

namespace velk {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

using Bytes = std::span<const uint8_t>;

// A value that is never zero.
template <typename T>
struct NonZero {
  T value;
  friend bool operator==(const NonZero&, const NonZero&) = default;
};

// The type without data, "()".
struct Unit {
  friend bool operator==(const Unit&, const Unit&) = default;
};

template <typename T>
struct Codec;

namespace detail {

StorageError wrong_width(std::string_view type, size_t got, size_t want);
StorageError invalid_utf8(std::string_view type, const pw::Utf8Error& error);
StorageError zero_non_zero(std::string_view type);
StorageError invalid_bool(uint8_t byte);
StorageError invalid_char(uint32_t value);
StorageError truncated_prefix(std::string_view type);
StorageError tuple_too_short(std::string_view type);

// The internal fault of a fixed-width key of the wrong width.
[[noreturn]] void wrong_key_width(std::string_view type, size_t got, size_t want);

// Checks the width of a fixed-width key handed to compare; a wrong width is
// our own fault, since pages of fixed-width keys carry no key lengths.
inline void require_width(std::string_view type, Bytes a, size_t width) {
  if (a.size() != width) [[unlikely]]
    wrong_key_width(type, a.size(), width);
}

inline u128 load_u128(const uint8_t* p) {
  return (u128(pw::load_le<uint64_t>(p + 8)) << 64) | pw::load_le<uint64_t>(p);
}
inline void store_u128(uint8_t* p, u128 v) {
  pw::store_le<uint64_t>(p, static_cast<uint64_t>(v));
  pw::store_le<uint64_t>(p + 8, static_cast<uint64_t>(v >> 64));
}

template <typename T>
T load_int(const uint8_t* p) {
  if constexpr (std::is_same_v<T, u128>) {
    return load_u128(p);
  } else if constexpr (std::is_same_v<T, i128>) {
    return static_cast<i128>(load_u128(p));
  } else {
    return pw::load_le<T>(p);
  }
}
template <typename T>
void store_int(uint8_t* p, T v) {
  if constexpr (std::is_same_v<T, u128> || std::is_same_v<T, i128>) {
    store_u128(p, static_cast<u128>(v));
  } else {
    pw::store_le<T>(p, v);
  }
}

template <typename T>
void append_int(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  store_int(b, v);
  out.insert(out.end(), b, b + sizeof(T));
}

template <typename T>
std::strong_ordering three_way(T a, T b) {
  return a < b ? std::strong_ordering::less
               : (b < a ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Text and byte-string order: bytewise, a proper prefix first.
inline std::strong_ordering compare_bytes(Bytes a, Bytes b) {
  size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return three_way(a.size(), b.size());
}

// The shortest prefix of `right` one byte longer than the common prefix,
// extended over UTF-8 continuation bytes when `utf8`, if it is shorter than
// both keys; otherwise `left`.
inline Bytes bytes_separator(Bytes left, Bytes right, bool utf8) {
  size_t n = std::min(left.size(), right.size());
  size_t p = 0;
  while (p < n && left[p] == right[p]) ++p;
  size_t i = p + 1;
  if (utf8) {
    while (i < right.size() && (right[i] & 0xC0) == 0x80) ++i;
  }
  if (i < right.size() && i < left.size()) return right.first(i);
  return left;
}

}  // namespace detail

// ---- integers

template <typename T, const char* Name>
struct IntCodec {
  static constexpr std::optional<size_t> fixed_width = sizeof(T);
  static std::expected<T, StorageError> from_bytes(Bytes b) {
    if (b.size() != sizeof(T))
      return std::unexpected(detail::wrong_width(Name, b.size(), sizeof(T)));
    return detail::load_int<T>(b.data());
  }
  static void encode(T v, std::vector<uint8_t>& out) { detail::append_int(out, v); }
  static TypeName type_name() { return TypeName::internal(Name); }
  static std::strong_ordering compare(Bytes a, Bytes b) {
    detail::require_width(Name, a, sizeof(T));
    detail::require_width(Name, b, sizeof(T));
    return detail::three_way(detail::load_int<T>(a.data()), detail::load_int<T>(b.data()));
  }
  static Bytes separator(Bytes left, Bytes) { return left; }
};

namespace names {
inline constexpr char u8[] = "u8", u16[] = "u16", u32[] = "u32", u64[] = "u64", u128[] = "u128";
inline constexpr char i8[] = "i8", i16[] = "i16", i32[] = "i32", i64[] = "i64", i128[] = "i128";
inline constexpr char nz_u8[] = "NonZeroU8", nz_u16[] = "NonZeroU16", nz_u32[] = "NonZeroU32",
                      nz_u64[] = "NonZeroU64", nz_u128[] = "NonZeroU128";
inline constexpr char nz_i8[] = "NonZeroI8", nz_i16[] = "NonZeroI16", nz_i32[] = "NonZeroI32",
                      nz_i64[] = "NonZeroI64", nz_i128[] = "NonZeroI128";
}  // namespace names

template <>
struct Codec<uint8_t> : IntCodec<uint8_t, names::u8> {};
template <>
struct Codec<uint16_t> : IntCodec<uint16_t, names::u16> {};
template <>
struct Codec<uint32_t> : IntCodec<uint32_t, names::u32> {};
template <>
struct Codec<uint64_t> : IntCodec<uint64_t, names::u64> {};
template <>
struct Codec<u128> : IntCodec<u128, names::u128> {};
template <>
struct Codec<int8_t> : IntCodec<int8_t, names::i8> {};
template <>
struct Codec<int16_t> : IntCodec<int16_t, names::i16> {};
template <>
struct Codec<int32_t> : IntCodec<int32_t, names::i32> {};
template <>
struct Codec<int64_t> : IntCodec<int64_t, names::i64> {};
template <>
struct Codec<i128> : IntCodec<i128, names::i128> {};

template <typename T, const char* Name>
struct NonZeroCodec {
  static constexpr std::optional<size_t> fixed_width = sizeof(T);
  static std::expected<NonZero<T>, StorageError> from_bytes(Bytes b) {
    if (b.size() != sizeof(T))
      return std::unexpected(detail::wrong_width(Name, b.size(), sizeof(T)));
    T v = detail::load_int<T>(b.data());
    if (v == 0) return std::unexpected(detail::zero_non_zero(Name));
    return NonZero<T>{v};
  }
  // Requires v.value != 0.
  static void encode(NonZero<T> v, std::vector<uint8_t>& out) {
    PW_ASSERT(v.value != 0);
    detail::append_int(out, v.value);
  }
  static TypeName type_name() { return TypeName::internal(Name); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return IntCodec<T, Name>::compare(a, b); }
  static Bytes separator(Bytes left, Bytes) { return left; }
};

template <>
struct Codec<NonZero<uint8_t>> : NonZeroCodec<uint8_t, names::nz_u8> {};
template <>
struct Codec<NonZero<uint16_t>> : NonZeroCodec<uint16_t, names::nz_u16> {};
template <>
struct Codec<NonZero<uint32_t>> : NonZeroCodec<uint32_t, names::nz_u32> {};
template <>
struct Codec<NonZero<uint64_t>> : NonZeroCodec<uint64_t, names::nz_u64> {};
template <>
struct Codec<NonZero<u128>> : NonZeroCodec<u128, names::nz_u128> {};
template <>
struct Codec<NonZero<int8_t>> : NonZeroCodec<int8_t, names::nz_i8> {};
template <>
struct Codec<NonZero<int16_t>> : NonZeroCodec<int16_t, names::nz_i16> {};
template <>
struct Codec<NonZero<int32_t>> : NonZeroCodec<int32_t, names::nz_i32> {};
template <>
struct Codec<NonZero<int64_t>> : NonZeroCodec<int64_t, names::nz_i64> {};
template <>
struct Codec<NonZero<i128>> : NonZeroCodec<i128, names::nz_i128> {};

// ---- floating point (values only)

template <typename F, typename Bits, const char* Name>
struct FloatCodec {
  static constexpr std::optional<size_t> fixed_width = sizeof(F);
  static std::expected<F, StorageError> from_bytes(Bytes b) {
    if (b.size() != sizeof(F))
      return std::unexpected(detail::wrong_width(Name, b.size(), sizeof(F)));
    return std::bit_cast<F>(pw::load_le<Bits>(b.data()));
  }
  static void encode(F v, std::vector<uint8_t>& out) {
    detail::append_int(out, std::bit_cast<Bits>(v));
  }
  static TypeName type_name() { return TypeName::internal(Name); }
};

namespace names {
inline constexpr char f32[] = "f32", f64[] = "f64";
}
template <>
struct Codec<float> : FloatCodec<float, uint32_t, names::f32> {};
template <>
struct Codec<double> : FloatCodec<double, uint64_t, names::f64> {};

// ---- bool, char, unit

template <>
struct Codec<bool> {
  static constexpr std::optional<size_t> fixed_width = 1;
  static std::expected<bool, StorageError> from_bytes(Bytes b) {
    if (b.size() != 1) return std::unexpected(detail::wrong_width("bool", b.size(), 1));
    if (b[0] > 1) return std::unexpected(detail::invalid_bool(b[0]));
    return b[0] == 1;
  }
  static void encode(bool v, std::vector<uint8_t>& out) { out.push_back(v ? 1 : 0); }
  static TypeName type_name() { return TypeName::internal("bool"); }
  static std::strong_ordering compare(Bytes a, Bytes b) {
    detail::require_width("bool", a, 1);
    detail::require_width("bool", b, 1);
    return detail::three_way(a[0], b[0]);
  }
  static Bytes separator(Bytes left, Bytes) { return left; }
};

template <>
struct Codec<char32_t> {
  static constexpr std::optional<size_t> fixed_width = 3;
  static std::expected<char32_t, StorageError> from_bytes(Bytes b) {
    if (b.size() != 3) return std::unexpected(detail::wrong_width("char", b.size(), 3));
    uint32_t v = load(b);
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
      return std::unexpected(detail::invalid_char(v));
    return static_cast<char32_t>(v);
  }
  // Requires a Unicode scalar value.
  static void encode(char32_t v, std::vector<uint8_t>& out) {
    PW_ASSERT(v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF));
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v >> 16));
  }
  static TypeName type_name() { return TypeName::internal("char"); }
  static std::strong_ordering compare(Bytes a, Bytes b) {
    detail::require_width("char", a, 3);
    detail::require_width("char", b, 3);
    return detail::three_way(load(a), load(b));
  }
  static Bytes separator(Bytes left, Bytes) { return left; }

 private:
  static uint32_t load(Bytes b) { return b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16); }
};

template <>
struct Codec<Unit> {
  static constexpr std::optional<size_t> fixed_width = 0;
  static std::expected<Unit, StorageError> from_bytes(Bytes b) {
    if (!b.empty()) return std::unexpected(detail::wrong_width("()", b.size(), 0));
    return Unit{};
  }
  static void encode(Unit, std::vector<uint8_t>&) {}
  static TypeName type_name() { return TypeName::internal("()"); }
  static std::strong_ordering compare(Bytes, Bytes) { return std::strong_ordering::equal; }
  static Bytes separator(Bytes left, Bytes) { return left; }
};

// ---- text and byte strings

template <>
struct Codec<std::string_view> {
  static constexpr std::optional<size_t> fixed_width = std::nullopt;
  // Borrows `b`.
  static std::expected<std::string_view, StorageError> from_bytes(Bytes b) {
    if (auto bad = pw::validate_utf8(b)) return std::unexpected(detail::invalid_utf8("&str", *bad));
    return pw::as_chars(b);
  }
  static void encode(std::string_view v, std::vector<uint8_t>& out) {
    out.insert(out.end(), v.begin(), v.end());
  }
  static TypeName type_name() { return TypeName::internal("&str"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return detail::compare_bytes(a, b); }
  static Bytes separator(Bytes left, Bytes right) {
    return detail::bytes_separator(left, right, true);
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::optional<size_t> fixed_width = std::nullopt;
  static std::expected<std::string, StorageError> from_bytes(Bytes b) {
    if (auto bad = pw::validate_utf8(b))
      return std::unexpected(detail::invalid_utf8("String", *bad));
    return std::string(pw::as_chars(b));
  }
  static void encode(const std::string& v, std::vector<uint8_t>& out) {
    out.insert(out.end(), v.begin(), v.end());
  }
  static TypeName type_name() { return TypeName::internal("String"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return detail::compare_bytes(a, b); }
  static Bytes separator(Bytes left, Bytes right) {
    return detail::bytes_separator(left, right, true);
  }
};

template <>
struct Codec<Bytes> {
  static constexpr std::optional<size_t> fixed_width = std::nullopt;
  // Borrows `b`.
  static std::expected<Bytes, StorageError> from_bytes(Bytes b) { return b; }
  static void encode(Bytes v, std::vector<uint8_t>& out) {
    out.insert(out.end(), v.begin(), v.end());
  }
  static TypeName type_name() { return TypeName::internal("&[u8]"); }
  static std::strong_ordering compare(Bytes a, Bytes b) { return detail::compare_bytes(a, b); }
  static Bytes separator(Bytes left, Bytes right) {
    return detail::bytes_separator(left, right, false);
  }
};

// ---- length prefixes and tuples

// Appends the length prefix of `length`; a length above 2^32 - 1 cannot be
// encoded (an internal fault: values are limited far below it).
void encode_varint_len(size_t length, std::vector<uint8_t>& out);

struct VarintLen {
  uint32_t length;
  size_t prefix_size;  // 1, 3 or 5
  friend bool operator==(const VarintLen&, const VarintLen&) = default;
};
// Reads a length prefix; nothing when `bytes` ends inside it.
std::optional<VarintLen> decode_varint_len(Bytes bytes);

// The concatenation of the elements, allocated once.
std::vector<uint8_t> serialize_tuple_elements_fixed(std::span<const Bytes> elements);

// The tuple encoding of `elements`, whose fixed widths are `widths` (nullopt
// for a variable-width element), if it is strictly shorter than `limit`.
std::optional<std::vector<uint8_t>> encode_if_shorter(std::span<const std::optional<size_t>> widths,
                                                      std::span<const Bytes> elements,
                                                      size_t limit);

// The u32 at byte offset 4 * index of a table of u32 end offsets; nothing past
// the end.
std::optional<uint32_t> array_end_offset(Bytes bytes, size_t index);

// The order and separator of one tuple element, for tuple keys.
struct ElementType {
  std::optional<size_t> fixed_width;
  std::strong_ordering (*compare)(Bytes, Bytes);
  Bytes (*separator)(Bytes, Bytes);
  // The element type's own shortening rule, or null when it has none.
  std::optional<Bytes> (*smallest)(Bytes) = nullptr;

  template <typename T>
  static ElementType of() {
    return ElementType{Codec<T>::fixed_width, &Codec<T>::compare, &Codec<T>::separator, nullptr};
  }
  // separator(left, right) when it sorts strictly after left; else nothing.
  std::optional<Bytes> between(Bytes left, Bytes right) const;
  // The shortening rule's answer, or `bytes` unchanged.
  Bytes smallest_or(Bytes bytes) const;
};

template <typename... Ts>
struct Codec<std::tuple<Ts...>> {
  static constexpr bool kAllFixed = (Codec<Ts>::fixed_width.has_value() && ...);
  static constexpr std::optional<size_t> fixed_width =
      kAllFixed ? std::optional<size_t>((Codec<Ts>::fixed_width.value_or(0) + ...)) : std::nullopt;
  static_assert(sizeof...(Ts) >= 1, "a tuple has at least one element");

  static std::expected<std::tuple<Ts...>, StorageError> from_bytes(Bytes b) {
    // The name is built only for an error message, off the decoding path.
    auto name = [] { return type_name().name(); };
    if constexpr (kAllFixed) {
      if (b.size() != *fixed_width)
        return std::unexpected(detail::wrong_width(name(), b.size(), *fixed_width));
    }
    // Lengths of the variable-width elements but the last, from the prefixes.
    constexpr size_t n = sizeof...(Ts);
    size_t lengths[n] = {};
    constexpr std::optional<size_t> widths[n] = {Codec<Ts>::fixed_width...};
    size_t pos = 0;
    for (size_t i = 0; i + 1 < n; ++i) {
      if (widths[i]) {
        lengths[i] = *widths[i];
        continue;
      }
      auto len = decode_varint_len(b.subspan(pos));
      if (!len) return std::unexpected(detail::truncated_prefix(name()));
      lengths[i] = len->length;
      pos += len->prefix_size;
    }
    // Cut the elements in order; the last takes the rest.
    Bytes parts[n];
    for (size_t i = 0; i < n; ++i) {
      size_t rest = b.size() - pos;
      size_t len = i + 1 < n ? lengths[i] : rest;
      if (len > rest) return std::unexpected(detail::tuple_too_short(name()));
      parts[i] = b.subspan(pos, len);
      pos += len;
    }
    return decode_all(parts, std::index_sequence_for<Ts...>{});
  }

  static void encode(const std::tuple<Ts...>& v, std::vector<uint8_t>& out) {
    encode_all(v, out, std::index_sequence_for<Ts...>{});
  }

  static TypeName type_name() {
    std::string name = "(";
    bool first = true;
    bool user = false;
    ((name += (first ? "" : ","), name += Codec<Ts>::type_name().name(), first = false,
      user = user || Codec<Ts>::type_name().classification() == TypeClassification::UserDefined),
     ...);
    name += ")";
    return TypeName::with_legacy(
        user ? TypeClassification::UserDefined : TypeClassification::Internal3, name,
        kAllFixed ? TypeClassification::Internal : TypeClassification::Internal2);
  }

 private:
  template <size_t... I>
  static std::expected<std::tuple<Ts...>, StorageError> decode_all(const Bytes* parts,
                                                                   std::index_sequence<I...>) {
    std::tuple<std::expected<Ts, StorageError>...> decoded{Codec<Ts>::from_bytes(parts[I])...};
    std::optional<StorageError> error;
    ((std::get<I>(decoded) || error ? void() : void(error = std::get<I>(decoded).error())), ...);
    if (error) return std::unexpected(*error);
    return std::tuple<Ts...>{std::move(*std::get<I>(decoded))...};
  }

  template <size_t... I>
  static void encode_all(const std::tuple<Ts...>& v, std::vector<uint8_t>& out,
                         std::index_sequence<I...>) {
    if constexpr (kAllFixed) {
      (Codec<Ts>::encode(std::get<I>(v), out), ...);
    } else {
      constexpr size_t n = sizeof...(Ts);
      std::vector<uint8_t> parts[n];
      (Codec<Ts>::encode(std::get<I>(v), parts[I]), ...);
      constexpr std::optional<size_t> widths[n] = {Codec<Ts>::fixed_width...};
      for (size_t i = 0; i + 1 < n; ++i)
        if (!widths[i]) encode_varint_len(parts[i].size(), out);
      for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    }
  }
};

// The stored bytes of a value.
template <typename T>
std::vector<uint8_t> as_bytes(const T& value) {
  std::vector<uint8_t> out;
  if constexpr (Codec<T>::fixed_width.has_value()) out.reserve(*Codec<T>::fixed_width);
  Codec<T>::encode(value, out);
  return out;
}

}  // namespace velk
