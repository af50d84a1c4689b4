// Little- and big-endian integers over byte spans. `ByteReader` never reads
// past its input: every read answers nothing once the input is too short, and
// the reader stays where it was. The unchecked load/store helpers are for code
// that has already checked its bounds.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pw {

template <std::integral T>
inline T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
template <std::integral T>
inline T load_be(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}
template <std::integral T>
inline void store_le(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}
template <std::integral T>
inline void store_be(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_chars(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> input) : input_(input) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return input_.size() - pos_; }
  bool at_end() const { return pos_ == input_.size(); }
  std::span<const uint8_t> rest() const { return input_.subspan(pos_); }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return input_[pos_++];
  }
  template <std::integral T>
  std::optional<T> le() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = load_le<T>(input_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  template <std::integral T>
  std::optional<T> be() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = load_be<T>(input_.data() + pos_);
    pos_ += sizeof(T);
    return v;
  }
  // The next n bytes, viewed in place.
  std::optional<std::span<const uint8_t>> bytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    auto out = input_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  std::span<const uint8_t> input_;
  size_t pos_ = 0;
};

// Appends to a growing byte vector it does not own.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  template <std::integral T>
  void le(T v) {
    uint8_t b[sizeof(T)];
    store_le(b, v);
    out_.insert(out_.end(), b, b + sizeof(T));
  }
  template <std::integral T>
  void be(T v) {
    uint8_t b[sizeof(T)];
    store_be(b, v);
    out_.insert(out_.end(), b, b + sizeof(T));
  }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void bytes(std::string_view s) { bytes(as_bytes(s)); }
  size_t size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace pw
