/*
 * Provides views of bytes that share ownership of their storage. Slicing and splitting copy the
 * owner and adjust pointer and length, so the bytes stay in place and live as long as some view
 * does.
 */
#include "tessivo/common/owned_bytes.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/internal_fault.h"

namespace tessivo {

OwnedBytes::OwnedBytes(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // Taken after the vector has moved to its final home; the shared vector is const, so the pointer
  // stays valid while owner_ lives.
  data_ = owner->data();
  len_ = owner->size();
  owner_ = std::move(owner);
}

OwnedBytes OwnedBytes::from_string(std::string_view s) {
  return OwnedBytes(std::vector<uint8_t>(s.begin(), s.end()));
}

OwnedBytes OwnedBytes::slice(size_t from, size_t to) const {
  PW_ASSERT(from <= to);
  PW_ASSERT(to <= len_);
  return OwnedBytes(owner_, {data_ + from, to - from});
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(size_t at) const {
  if (at > len_) pw::internal_fault(std::string("mid > len"));
  return {OwnedBytes(owner_, {data_, at}), OwnedBytes(owner_, {data_ + at, len_ - at})};
}

OwnedBytes OwnedBytes::split_off(size_t at) {
  if (at > len_) pw::internal_fault(std::string("mid > len"));
  // Must be built before len_ shrinks. With 10 bytes and at 4, the result holds 6 and this view
  // keeps 4.
  OwnedBytes right(owner_, {data_ + at, len_ - at});
  len_ = at;
  return right;
}

void OwnedBytes::advance(size_t n) {
  PW_ASSERT(n <= len_);
  data_ += n;
  len_ -= n;
}

size_t OwnedBytes::read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), len_);
  // Skips memcpy for zero bytes, where either pointer may be null.
  if (n > 0) std::memcpy(out.data(), data_, n);
  advance(n);
  return n;
}

std::string OwnedBytes::debug_string() const {
  // Prints at most the first 10 bytes, while len shows the full count.
  size_t shown = std::min<size_t>(10, len_);
  return fmt::format("OwnedBytes([{}], len={})", fmt::join(data_, data_ + shown, ", "), len_);
}

bool operator==(const OwnedBytes& a, const OwnedBytes& b) {
  return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.data_, b.data_, a.len_) == 0);
}

}  // namespace tessivo
