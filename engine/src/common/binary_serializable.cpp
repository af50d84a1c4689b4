/*
 * Encodes and decodes primitive values, strings and byte strings. Fixed-width fields are
 * little-endian; variable-length integers carry seven bits a byte, lowest group first, with the
 * high bit marking the last byte. Writers send their bytes to a Write sink, while most readers
 * take a view by reference and move it past what they consumed, so fields must be read in the
 * order in which they were written.
 */
#include "tessivo/common/binary_serializable.h"

#include <cstring>

#include "base/byte_io.h"
#include "base/utf8.h"

namespace tessivo {
namespace {

std::unexpected<IoError> eof() {
  return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

template <typename T>
IoResult<T> take_le(ByteView& in) {
  // The size is tested before the load, and a failure leaves the view where it was.
  if (in.size() < sizeof(T)) return eof();
  T v = pw::load_le<T>(in.data());
  in = in.subspan(sizeof(T));
  return v;
}

IoResult<void> put(Write& w, const uint8_t* p, size_t n) {
  return w.write_all(std::span<const uint8_t>(p, n));
}

template <typename T>
IoResult<void> put_le(Write& w, T v) {
  uint8_t b[sizeof(T)];
  pw::store_le(b, v);
  return put(w, b, sizeof(T));
}

// Takes the VInt length of a string or byte string and the bytes it announces.
IoResult<ByteView> take_length_prefixed(ByteView& in) {
  auto n = vint_deserialize(in);
  if (!n) return std::unexpected(std::move(n.error()));
  // The announced length is compared in 64 bits before any cast, so one larger than the input
  // fails here instead of being cut down. The prefix has been consumed by then.
  if (*n > in.size()) return eof();
  // This is a view into the caller's input, not a copy; deserialize_str and deserialize_bytes copy
  // it before they return.
  ByteView out = in.first(static_cast<size_t>(*n));
  in = in.subspan(static_cast<size_t>(*n));
  return out;
}

// Decodes a VInt into T; groups past the width of T are dropped. Input that
// ends before the marked byte is consumed to its end and fails.
template <typename T>
IoResult<T> decode_vint(ByteView& in) {
  T value = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    uint8_t b = in[i];
    // Shifting by the width of T or more would be undefined. For uint64_t the tenth byte has shift
    // 63, so just its lowest bit survives.
    if (shift < sizeof(T) * 8) value |= static_cast<T>(b & 0x7F) << shift;
    if (b & 0x80) {
      in = in.subspan(i + 1);
      return value;
    }
    shift += 7;
  }
  in = in.subspan(in.size());
  return io_fail(IoErrorKind::InvalidData, "Reach end of buffer while reading VInt");
}

}  // namespace

// Writes the low group first and sets the high bit on the last one: 300 leaves group 0x2C, then 2,
// giving the bytes 2C 82. The zero test follows the shift, so 0 still takes one byte, 0x80.
size_t vint_serialize_into(uint64_t v, std::array<uint8_t, kMaxVIntLen>& buf) {
  size_t n = 0;
  while (true) {
    uint8_t group = v & 0x7F;
    v >>= 7;
    if (v == 0) {
      buf[n++] = group | 0x80;
      return n;
    }
    buf[n++] = group;
  }
}

void vint_serialize_into_vec(uint64_t v, std::vector<uint8_t>& out) {
  std::array<uint8_t, kMaxVIntLen> buf;
  size_t n = vint_serialize_into(v, buf);
  out.insert(out.end(), buf.begin(), buf.begin() + n);
}

IoResult<void> vint_serialize(uint64_t v, Write& writer) {
  std::array<uint8_t, kMaxVIntLen> buf;
  size_t n = vint_serialize_into(v, buf);
  return put(writer, buf.data(), n);
}

// Counts the bytes vint_serialize_into would write: 127 gives 1, 128 gives 2 and the largest
// uint64_t gives 10.
size_t vint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

IoResult<uint64_t> vint_deserialize(ByteView& in) { return decode_vint<uint64_t>(in); }

IoResult<uint64_t> vint_deserialize(OwnedBytes& in) {
  ByteView view = in.as_slice();
  auto r = vint_deserialize(view);
  // The decoder shrinks the view as it reads, so the difference in length is what it consumed.
  // After a failed read the view is empty and the input is advanced to its end.
  in.advance(in.len() - view.size());
  return r;
}

// Peeks at a VInt of at most five bytes and returns the value with its byte count, leaving it to
// the caller to move on.
IoResult<std::pair<uint32_t, size_t>> read_u32_vint_no_advance(ByteView in) {
  uint32_t value = 0;
  size_t limit = std::min<size_t>(5, in.size());
  for (size_t i = 0; i < limit; ++i) {
    uint8_t b = in[i];
    if (i < 4) {
      value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    } else {
      // The fifth byte supplies bits 28 to 31. Its marker, bit 7, would land on bit 35 and drops
      // out of the 32-bit shift, so no mask is needed.
      value |= static_cast<uint32_t>(b) << 28;
    }
    if (b & 0x80) return std::pair<uint32_t, size_t>{value, i + 1};
  }
  return io_fail(IoErrorKind::InvalidData, "Corrupted data. Invalid VInt 32");
}

// Moves the view on success only, whereas vint_deserialize consumes truncated input.
IoResult<uint32_t> read_u32_vint(ByteView& in) {
  auto r = read_u32_vint_no_advance(in);
  if (!r) return std::unexpected(std::move(r.error()));
  in = in.subspan(r->second);
  return r->first;
}

// Same loop as vint_serialize_into, but a 128-bit value can take 19 bytes, so it appends to the
// vector directly.
void serialize_vint_u128(u128 v, std::vector<uint8_t>& out) {
  while (true) {
    uint8_t group = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
    if (v == 0) {
      out.push_back(group | 0x80);
      return;
    }
    out.push_back(group);
  }
}

IoResult<u128> deserialize_vint_u128(ByteView& in) { return decode_vint<u128>(in); }

IoResult<void> serialize_u8(uint8_t v, Write& w) { return put(w, &v, 1); }
IoResult<void> serialize_bool(bool v, Write& w) { return serialize_u8(v ? 1 : 0, w); }
IoResult<void> serialize_u32(uint32_t v, Write& w) { return put_le(w, v); }
IoResult<void> serialize_u64(uint64_t v, Write& w) { return put_le(w, v); }
IoResult<void> serialize_i64(int64_t v, Write& w) { return put_le(w, v); }
IoResult<void> serialize_f64(double v, Write& w) {
  uint64_t bits;
  // Copies the bit pattern, not the numeric value; deserialize_f64 reverses it the same way.
  std::memcpy(&bits, &v, sizeof bits);
  return put_le(w, bits);
}
IoResult<void> serialize_u128(u128 v, Write& w) {
  // The low half goes first, which makes all 16 bytes little-endian; deserialize_u128 joins the
  // halves in that order.
  if (auto r = put_le(w, static_cast<uint64_t>(v)); !r) return r;
  return put_le(w, static_cast<uint64_t>(v >> 64));
}
IoResult<void> serialize_u32_pair(std::pair<uint32_t, uint32_t> v, Write& w) {
  if (auto r = put_le(w, v.first); !r) return r;
  return put_le(w, v.second);
}
IoResult<void> serialize_bytes(std::span<const uint8_t> b, Write& w) {
  if (auto r = vint_serialize(b.size(), w); !r) return r;
  return w.write_all(b);
}
IoResult<void> serialize_str(std::string_view s, Write& w) {
  return serialize_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), w);
}

IoResult<uint8_t> deserialize_u8(ByteView& in) { return take_le<uint8_t>(in); }
IoResult<bool> deserialize_bool(ByteView& in) {
  auto b = take_le<uint8_t>(in);
  if (!b) return std::unexpected(std::move(b.error()));
  // Only 0 and 1 are accepted, the two values serialize_bool writes. A rejected byte has already
  // been consumed.
  if (*b > 1)
    return io_fail(IoErrorKind::InvalidData,
                   "invalid bool value on deserialization, data corrupted");
  return *b == 1;
}
IoResult<uint32_t> deserialize_u32(ByteView& in) { return take_le<uint32_t>(in); }
IoResult<uint64_t> deserialize_u64(ByteView& in) { return take_le<uint64_t>(in); }
IoResult<int64_t> deserialize_i64(ByteView& in) { return take_le<int64_t>(in); }
IoResult<double> deserialize_f64(ByteView& in) {
  auto bits = take_le<uint64_t>(in);
  if (!bits) return std::unexpected(std::move(bits.error()));
  double v;
  std::memcpy(&v, &*bits, sizeof v);
  return v;
}
IoResult<u128> deserialize_u128(ByteView& in) {
  // Testing for both halves at once means a short input leaves the view untouched.
  if (in.size() < 16) return eof();
  u128 lo = pw::load_le<uint64_t>(in.data());
  u128 hi = pw::load_le<uint64_t>(in.data() + 8);
  in = in.subspan(16);
  return lo | (hi << 64);
}
IoResult<std::pair<uint32_t, uint32_t>> deserialize_u32_pair(ByteView& in) {
  // With eight bytes assured, neither take_le below can fail, which is what permits the unchecked
  // dereferences.
  if (in.size() < 8) return eof();
  auto a = take_le<uint32_t>(in);
  auto b = take_le<uint32_t>(in);
  return std::pair<uint32_t, uint32_t>{*a, *b};
}
IoResult<std::string> deserialize_str(ByteView& in) {
  auto bytes = take_length_prefixed(in);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A truthy result reports invalid input, hence the missing negation.
  if (pw::validate_utf8(*bytes))
    return io_fail(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}
IoResult<std::vector<uint8_t>> deserialize_bytes(ByteView& in) {
  auto bytes = take_length_prefixed(in);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace tessivo
