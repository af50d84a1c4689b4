// The byte encoding of values inside the interface's buffers, core side.
//
// Every value is written in place, with no header, alignment or field count;
// multi-byte numbers are big-endian:
//
//   value                 bytes
//   u8 / bool             1        bool is 0 or 1
//   u32, i32              4        big-endian
//   u64, i64              8        big-endian
//   f32                   4        IEEE-754 bits as a big-endian u32
//   text, byte string     4 + n    i32 length n, then n bytes (text is UTF-8)
//   optional              1 [+ v]  tag 0 absent, or tag 1 then the value
//   list                  4 + ...  i32 count, then the elements in order
//   record                ...      its fields in declaration order
//   FileKind, SortField   4        i32 case number counted from 1
//   IndexError            4 + ...  i32 1 (Failed), then the message as text
//   handle                8        u64 handle value
//
// Example: ScanStats (bool, u64, u64, bool, bool, u64, u64, u64, u64) is
// always 51 bytes. The decoder treats its input as hostile: every read checks
// the bytes left first and a failure names its reason with the exact texts of
// the interface's failure table.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <type_traits>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "base/utf8.h"
#include "bridge/ffi_abi.h"
#include "core_side/messages.h"
#include "core_side/records.h"
#include "core_side/shared_ref.h"

namespace pw::bridge {

template <typename T>
struct IsRef : std::false_type {};
template <typename T>
struct IsRef<Ref<T>> : std::true_type {};

// A growable byte array from the core's allocator, handed over as a
// ByteBuffer without a copy. Owns its memory; moves, never copies.
class OwnedBuffer {
 public:
  OwnedBuffer() = default;
  // Takes over a buffer that the caller gave the core. Requires: valid().
  explicit OwnedBuffer(ByteBuffer adopted) : buf_(adopted) {}
  OwnedBuffer(OwnedBuffer&& other) noexcept : buf_(std::exchange(other.buf_, ByteBuffer{})) {}
  OwnedBuffer& operator=(OwnedBuffer&& other) noexcept {
    std::swap(buf_, other.buf_);
    return *this;
  }
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer() { release_memory(buf_); }

  // A zero-filled buffer of `size` bytes. Throws std::bad_alloc when the
  // memory cannot be had.
  static OwnedBuffer zeroed(uint64_t size);
  // A copy of `bytes`.
  static OwnedBuffer copy_of(std::span<const uint8_t> bytes);

  // The buffer invariants: len <= capacity, and null data only with both 0.
  static bool valid(const ByteBuffer& buf);
  // Returns a buffer's memory to the allocator. Requires: valid(buf).
  static void release_memory(const ByteBuffer& buf);

  // Makes room for `additional` more bytes beyond len.
  void reserve(uint64_t additional);
  void append(const void* bytes, size_t n) {
    if (buf_.capacity - buf_.len < n) reserve(n);
    if (n) std::memcpy(buf_.data + buf_.len, bytes, n);
    buf_.len += n;
  }
  std::span<const uint8_t> bytes() const {
    return {buf_.data, static_cast<size_t>(buf_.data ? buf_.len : 0)};
  }
  // Hands the buffer over; this object becomes empty.
  ByteBuffer release() { return std::exchange(buf_, ByteBuffer{}); }

 private:
  ByteBuffer buf_{};
};

// Appends encoded values to an OwnedBuffer.
class WireEncoder {
 public:
  explicit WireEncoder(OwnedBuffer& out) : out_(out) {}

  template <typename T>
  void write(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      uint8_t b = v ? 1 : 0;
      out_.append(&b, 1);
    } else if constexpr (std::is_integral_v<T>) {
      uint8_t b[sizeof(T)];
      store_be(b, v);
      out_.append(b, sizeof b);
    } else if constexpr (std::is_same_v<T, float>) {
      write(std::bit_cast<uint32_t>(v));
    } else if constexpr (std::is_same_v<T, Text> || std::is_same_v<T, Bytes>) {
      write_length(v.size());
      out_.append(v.data(), v.size());
    } else if constexpr (std::is_enum_v<T>) {
      write(static_cast<int32_t>(static_cast<int32_t>(v) + 1));
    } else if constexpr (IsOptional<T>::value) {
      write(v.has_value());
      if (v) write(*v);
    } else if constexpr (IsList<T>::value) {
      write_length(v.size());
      for (const auto& item : v) write(item);
    } else if constexpr (Record<T>) {
      T::visit(v, [this](const auto& field) { write(field); });
    } else if constexpr (std::is_same_v<T, IndexError>) {
      write(int32_t{1});
      write(v.message);
    } else {
      static_assert(sizeof(T) == 0, "not encodable on the core side");
    }
  }

 private:
  void write_length(size_t n) {
    if (n > static_cast<size_t>(INT32_MAX))
      internal_fault("value too long for the interface encoding ({} items)", n);
    write(static_cast<int32_t>(n));
  }
  OwnedBuffer& out_;
};

// Reads encoded values from one argument buffer. The first failure stops
// decoding and keeps its reason.
class WireDecoder {
 public:
  explicit WireDecoder(std::span<const uint8_t> input) : input_(input) {}

  template <typename T>
  bool read(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      uint8_t b;
      if (!read(b)) return false;
      if (b > 1) return fail(std::string(kMsgBadBool));
      v = b == 1;
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      if (!need(sizeof(T))) return false;
      v = load_be<T>(input_.data() + pos_);
      pos_ += sizeof(T);
      return true;
    } else if constexpr (std::is_same_v<T, float>) {
      uint32_t bits;
      if (!read(bits)) return false;
      v = std::bit_cast<float>(bits);
      return true;
    } else if constexpr (std::is_same_v<T, Text> || std::is_same_v<T, Bytes>) {
      size_t n;
      if (!read_length(n) || !need(n)) return false;
      auto bytes = input_.subspan(pos_, n);
      if constexpr (std::is_same_v<T, Text>) {
        if (auto bad = validate_utf8(bytes)) return fail(bad->to_string());
      }
      v.assign(bytes.begin(), bytes.end());
      pos_ += n;
      return true;
    } else if constexpr (std::is_enum_v<T>) {
      int32_t tag;
      if (!read(tag)) return false;
      if (tag < 1 || tag > case_count<T>())
        return fail(fmt::format("Invalid {} enum value: {}", enum_name<T>(), tag));
      v = static_cast<T>(tag - 1);
      return true;
    } else if constexpr (IsOptional<T>::value) {
      uint8_t tag;
      if (!read(tag)) return false;
      if (tag > 1) return fail(std::string(kMsgBadOptionTag));
      if (tag == 0) {
        v.reset();
        return true;
      }
      return read(v.emplace());
    } else if constexpr (IsList<T>::value) {
      size_t n;
      if (!read_length(n)) return false;
      v.clear();
      // Never trust a count for the allocation: reserve only what the bytes
      // left could hold.
      v.reserve(std::min(n, remaining() / min_encoded_size<typename T::value_type>()));
      for (size_t i = 0; i < n; ++i)
        if (!read(v.emplace_back())) return false;
      return true;
    } else if constexpr (Record<T>) {
      bool ok = true;
      T::visit(v, [&](auto& field) { ok = ok && read(field); });
      return ok;
    } else if constexpr (IsRef<T>::value) {
      uint64_t handle;
      if (!read(handle)) return false;
      PW_ASSERT(handle != 0);
      v = T::adopt(reinterpret_cast<void*>(static_cast<uintptr_t>(handle)));
      return true;
    } else {
      static_assert(sizeof(T) == 0, "not decodable on the core side");
    }
  }

  // Fails unless every byte was used.
  bool finish() {
    if (pos_ == input_.size()) return true;
    return fail(fmt::format("junk data left in buffer after lifting (count: {})", remaining()));
  }

  size_t remaining() const { return input_.size() - pos_; }
  const std::string& error() const { return error_; }

 private:
  bool need(size_t n) {
    if (remaining() >= n) return true;
    return fail(fmt::format("not enough bytes remaining in buffer ({} < {})", remaining(), n));
  }
  bool read_length(size_t& n) {
    int32_t raw;
    if (!read(raw)) return false;
    if (raw < 0) return fail(std::string(kMsgNumberConversion));
    n = static_cast<size_t>(raw);
    return true;
  }
  bool fail(std::string reason) {
    error_ = std::move(reason);
    return false;
  }

  std::span<const uint8_t> input_;
  size_t pos_ = 0;
  std::string error_;
};

// Decodes exactly one value of type T from `bytes`; the reason on failure.
template <typename T>
std::expected<T, std::string> decode_value(std::span<const uint8_t> bytes) {
  WireDecoder decoder(bytes);
  T value{};
  if (!decoder.read(value) || !decoder.finish()) return std::unexpected(decoder.error());
  return value;
}

// Encodes one value into a fresh buffer.
template <typename T>
OwnedBuffer encode_value(const T& value) {
  OwnedBuffer out;
  WireEncoder(out).write(value);
  return out;
}

}  // namespace pw::bridge
