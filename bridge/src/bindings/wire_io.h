// The front end's reader and writer of the interface's byte encoding (the
// layouts are drawn in the core's wire.h; both follow the one declaration).
//
// The reader views a returned buffer in place. Every read first checks that
// its bytes are there and otherwise throws bufferOverflow without moving. A
// bool byte reads leniently (any non-zero is true); optional tags other than
// 0 and 1, enumeration tags outside 1..cases and handle value 0 throw their
// BridgeInternalError cases. A negative length or invalid UTF-8 is a fatal
// stop: a correct core never sends them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/byte_io.h"
#include "base/internal_fault.h"
#include "base/utf8.h"
#include "bridge/bindings.h"

namespace pw::bindings {

// Stops the process with `message` (errors that may not happen).
[[noreturn]] void fatal(std::string_view message);

template <typename T>
struct IsHandleClass
    : std::bool_constant<std::is_same_v<T, Catalog> || std::is_same_v<T, SearchSession> ||
                         std::is_same_v<T, Cancellation>> {};

template <typename T>
struct IsHandlePointer : std::false_type {};
template <typename T>
struct IsHandlePointer<std::shared_ptr<T>> : IsHandleClass<T> {};

class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // One big-endian integer of 8, 32 or 64 bits.
  template <std::integral T>
  T readInt() {
    check(sizeof(T));
    T v = load_be<T>(bytes_.data() + offset_);
    offset_ += sizeof(T);
    return v;
  }
  // A run of `count` bytes, viewed in place.
  std::span<const uint8_t> readBytes(size_t count) {
    check(count);
    auto out = bytes_.subspan(offset_, count);
    offset_ += count;
    return out;
  }

  template <typename T>
  T read() {
    if constexpr (std::is_same_v<T, bool>) {
      return readInt<uint8_t>() != 0;
    } else if constexpr (std::is_integral_v<T>) {
      return readInt<T>();
    } else if constexpr (std::is_same_v<T, float>) {
      return std::bit_cast<float>(readInt<uint32_t>());
    } else if constexpr (std::is_same_v<T, Text>) {
      auto bytes = readBytes(readLength());
      if (auto bad = validate_utf8(bytes)) fatal("core sent text that is not UTF-8");
      return std::string(as_chars(bytes));
    } else if constexpr (std::is_same_v<T, Bytes>) {
      auto bytes = readBytes(readLength());
      return Bytes(bytes.begin(), bytes.end());
    } else if constexpr (std::is_enum_v<T>) {
      int32_t tag = readInt<int32_t>();
      if (tag < 1 || tag > case_count<T>())
        throw BridgeInternalError(BridgeInternalError::Kind::unexpectedEnumCase);
      return static_cast<T>(tag - 1);
    } else if constexpr (IsOptional<T>::value) {
      uint8_t tag = readInt<uint8_t>();
      if (tag == 0) return T{};
      if (tag != 1) throw BridgeInternalError(BridgeInternalError::Kind::unexpectedOptionalTag);
      return T{read<typename T::value_type>()};
    } else if constexpr (IsList<T>::value) {
      size_t n = readLength();
      T out;
      out.reserve(std::min(n, remaining() / min_encoded_size<typename T::value_type>()));
      for (size_t i = 0; i < n; ++i) out.push_back(read<typename T::value_type>());
      return out;
    } else if constexpr (std::is_same_v<T, IndexError>) {
      if (readInt<int32_t>() != 1)
        throw BridgeInternalError(BridgeInternalError::Kind::unexpectedEnumCase);
      return IndexError(read<Text>());
    } else if constexpr (Record<T>) {
      T out{};
      T::visit(out, [this](auto& field) { field = read<std::decay_t<decltype(field)>>(); });
      return out;
    } else if constexpr (IsHandlePointer<T>::value) {
      // A handle inside a buffer: the reference it carries becomes the new object's.
      uint64_t raw = readInt<uint64_t>();
      if (raw == 0) throw BridgeInternalError(BridgeInternalError::Kind::unexpectedNullPointer);
      return std::make_shared<typename T::element_type>(
          UnsafeFromRawPointer{}, reinterpret_cast<void*>(static_cast<uintptr_t>(raw)));
    } else {
      static_assert(sizeof(T) == 0, "not readable on the front end");
    }
  }

  bool atEnd() const { return offset_ == bytes_.size(); }
  size_t remaining() const { return bytes_.size() - offset_; }
  size_t offset() const { return offset_; }

 private:
  void check(size_t count) const {
    if (remaining() < count) throw BridgeInternalError(BridgeInternalError::Kind::bufferOverflow);
  }
  size_t readLength() {
    int32_t n = readInt<int32_t>();
    if (n < 0) fatal("core sent a negative length");
    return static_cast<size_t>(n);
  }

  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
};

// Builds one argument buffer's bytes.
class WireWriter {
 public:
  template <std::integral T>
  void writeInt(T v) {
    uint8_t b[sizeof(T)];
    store_be(b, v);
    bytes_.insert(bytes_.end(), b, b + sizeof(T));
  }
  void writeBytes(std::span<const uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }

  template <typename T>
  void write(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      writeInt<uint8_t>(v ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      writeInt(v);
    } else if constexpr (std::is_same_v<T, float>) {
      writeInt(std::bit_cast<uint32_t>(v));
    } else if constexpr (std::is_same_v<T, Text> || std::is_same_v<T, Bytes>) {
      writeLength(v.size());
      writeBytes(as_bytes_of(v));
    } else if constexpr (std::is_enum_v<T>) {
      writeInt<int32_t>(static_cast<int32_t>(v) + 1);
    } else if constexpr (IsOptional<T>::value) {
      writeInt<uint8_t>(v ? 1 : 0);
      if (v) write(*v);
    } else if constexpr (IsList<T>::value) {
      writeLength(v.size());
      for (const auto& item : v) write(item);
    } else if constexpr (std::is_same_v<T, std::shared_ptr<Catalog>>) {
      // The buffer carries a new reference, which the core takes over.
      writeInt<uint64_t>(reinterpret_cast<uintptr_t>(v->clonePointer()));
    } else if constexpr (std::is_same_v<T, IndexError>) {
      writeInt<int32_t>(1);
      write(v.message());
    } else if constexpr (Record<T>) {
      T::visit(v, [this](const auto& field) { write(field); });
    } else {
      static_assert(sizeof(T) == 0, "not writable on the front end");
    }
  }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  template <typename S>
  static std::span<const uint8_t> as_bytes_of(const S& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  void writeLength(size_t n) {
    if (n > static_cast<size_t>(INT32_MAX))
      fatal("value too long for the interface encoding (2^31 bytes or items)");
    writeInt<int32_t>(static_cast<int32_t>(n));
  }
  std::vector<uint8_t> bytes_;
};

}  // namespace pw::bindings
