// OwnedBytes: an immutable view of bytes that keeps the buffer it points into
// alive (a heap vector, a memory map, a static array). Copies and sub-views
// share the owner; cutting a view into pieces copies no byte. Readers consume
// bytes from the front with `advance`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessivo {

class OwnedBytes {
 public:
  // An empty view over no buffer.
  OwnedBytes() = default;
  // Takes ownership of the vector; the view covers all of it.
  explicit OwnedBytes(std::vector<uint8_t> bytes);
  // A view of `bytes`, kept valid by `owner` (any shared handle).
  OwnedBytes(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes)
      : owner_(std::move(owner)), data_(bytes.data()), len_(bytes.size()) {}
  // A view of bytes that live for the whole program.
  static OwnedBytes from_static(std::span<const uint8_t> bytes) { return OwnedBytes({}, bytes); }
  static OwnedBytes from_string(std::string_view s);
  static OwnedBytes empty() { return OwnedBytes(); }

  std::span<const uint8_t> as_slice() const { return {data_, len_}; }
  const uint8_t* data() const { return data_; }
  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // The bytes [from, to) of this view, sharing the owner. Requires from <= to
  // <= len (a caller error otherwise).
  OwnedBytes slice(size_t from, size_t to) const;
  // ([0, at), [at, len)). Requires at <= len: "mid > len" otherwise.
  std::pair<OwnedBytes, OwnedBytes> split(size_t at) const;
  // Keeps [0, at) and returns [at, len). Requires at <= len.
  OwnedBytes split_off(size_t at);
  // Drops the first n bytes. Requires n <= len.
  void advance(size_t n);
  // Copies min(out.size(), len) bytes from the front into out and advances
  // past them; returns the count.
  size_t read(std::span<uint8_t> out);

  // "OwnedBytes([1, 2, 3], len=3)": at most the first ten bytes are listed.
  std::string debug_string() const;

  // Byte-wise equality of the visible bytes.
  friend bool operator==(const OwnedBytes& a, const OwnedBytes& b);

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

}  // namespace tessivo
