// The engine's binary vocabulary: fixed-width little-endian numbers, VInts
// (7-bit groups, least significant first, the LAST byte marked with 0x80),
// length-prefixed strings and byte strings, and vectors with a VInt count.
//
//   type                 encoding
//   u8 / bool            1 byte (bool: 1 or 0, anything else is corrupt)
//   u32 / u64 / i64      4 / 8 / 8 bytes little-endian
//   f64                  the 8 IEEE-754 bytes, little-endian
//   u128                 16 bytes little-endian
//   (u32, u32)           the two values one after the other
//   VInt                 1..10 bytes: 0 -> 80, 127 -> FF, 128 -> 00 81
//   VIntU128             1..19 bytes, same rule
//   string / bytes       VInt length, then the bytes
//   vector<T>            VInt count, then each element
//
// Decoders read from a byte view that they advance past what they consumed;
// they never read out of bounds and never size a buffer from an unchecked
// count.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessivo/common/io_error.h"
#include "tessivo/common/owned_bytes.h"
#include "tessivo/common/writer.h"

namespace tessivo {

// A byte view that decoders consume from the front.
using ByteView = std::span<const uint8_t>;

using u128 = unsigned __int128;

// Largest encoded VInt.
inline constexpr size_t kMaxVIntLen = 10;

// Writes the VInt of v into buf and returns its length (1..10).
size_t vint_serialize_into(uint64_t v, std::array<uint8_t, kMaxVIntLen>& buf);
void vint_serialize_into_vec(uint64_t v, std::vector<uint8_t>& out);
IoResult<void> vint_serialize(uint64_t v, Write& writer);
// Fails with InvalidData "Reach end of buffer while reading VInt" when the
// input ends before a marked byte; the view is then consumed to its end.
IoResult<uint64_t> vint_deserialize(ByteView& in);
IoResult<uint64_t> vint_deserialize(OwnedBytes& in);
// Bytes the VInt of v takes.
size_t vint_len(uint64_t v);

// A 32-bit VInt from data the engine wrote itself: at most 5 bytes; no marked
// byte among them is corruption ("Corrupted data. Invalid VInt 32").
IoResult<uint32_t> read_u32_vint(ByteView& in);
// The value and its byte count, without advancing.
IoResult<std::pair<uint32_t, size_t>> read_u32_vint_no_advance(ByteView in);

void serialize_vint_u128(u128 v, std::vector<uint8_t>& out);
IoResult<u128> deserialize_vint_u128(ByteView& in);

// Fixed-width and length-prefixed values. Every reader fails with
// UnexpectedEof "failed to fill whole buffer" when the input is too short.
IoResult<void> serialize_u8(uint8_t v, Write& w);
IoResult<void> serialize_bool(bool v, Write& w);
IoResult<void> serialize_u32(uint32_t v, Write& w);
IoResult<void> serialize_u64(uint64_t v, Write& w);
IoResult<void> serialize_i64(int64_t v, Write& w);
IoResult<void> serialize_f64(double v, Write& w);
IoResult<void> serialize_u128(u128 v, Write& w);
IoResult<void> serialize_u32_pair(std::pair<uint32_t, uint32_t> v, Write& w);
IoResult<void> serialize_str(std::string_view s, Write& w);
IoResult<void> serialize_bytes(std::span<const uint8_t> b, Write& w);

IoResult<uint8_t> deserialize_u8(ByteView& in);
// 0 or 1; other bytes: "invalid bool value on deserialization, data corrupted".
IoResult<bool> deserialize_bool(ByteView& in);
IoResult<uint32_t> deserialize_u32(ByteView& in);
IoResult<uint64_t> deserialize_u64(ByteView& in);
IoResult<int64_t> deserialize_i64(ByteView& in);
IoResult<double> deserialize_f64(ByteView& in);
IoResult<u128> deserialize_u128(ByteView& in);
IoResult<std::pair<uint32_t, uint32_t>> deserialize_u32_pair(ByteView& in);
// A length that runs past the input fails "failed to fill whole buffer";
// bytes that are not UTF-8 fail "stream did not contain valid UTF-8".
IoResult<std::string> deserialize_str(ByteView& in);
IoResult<std::vector<uint8_t>> deserialize_bytes(ByteView& in);

// A vector: VInt count, then each element through `item`.
template <typename T, typename F>
IoResult<void> serialize_vec(const std::vector<T>& items, Write& w, F item) {
  if (auto r = vint_serialize(items.size(), w); !r) return r;
  for (const T& x : items)
    if (auto r = item(x, w); !r) return r;
  return {};
}

// Reads a vector whose elements take at least `min_item_len` bytes each; a
// count that the remaining bytes cannot hold is refused before anything is
// reserved.
template <typename F>
auto deserialize_vec(ByteView& in, F item, size_t min_item_len = 1)
    -> IoResult<std::vector<typename decltype(item(in))::value_type>> {
  using T = typename decltype(item(in))::value_type;
  auto n = vint_deserialize(in);
  if (!n) return std::unexpected(std::move(n.error()));
  if (min_item_len > 0 && *n > in.size() / min_item_len)
    return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  std::vector<T> out;
  out.reserve(static_cast<size_t>(*n));
  for (uint64_t i = 0; i < *n; ++i) {
    auto x = item(in);
    if (!x) return std::unexpected(std::move(x.error()));
    out.push_back(std::move(*x));
  }
  return out;
}

}  // namespace tessivo
