// The hasher of every hash set or map keyed by page number or file offset:
// one multiply and one rotate over a single u64.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velk {

class FastHasher64 {
 public:
  static constexpr uint64_t kMultiplier = 0xF1357AEA2E62A9C5ull;

  // The hash of one u64.
  static constexpr uint64_t hash(uint64_t v) { return std::rotl(v * kMultiplier, 26); }

  // Takes the one value to hash.
  void write_u64(uint64_t v) { state_ = hash(v); }
  // Only single u64s are hashed: any other input is the internal fault
  // "Only hashing 8 bytes is supported".
  [[noreturn]] void write(std::span<const uint8_t> bytes);
  uint64_t finish() const { return state_; }

 private:
  uint64_t state_ = 0;
};

// std::hash-style functor over u64 keys (file offsets).
struct U64Hash {
  size_t operator()(uint64_t v) const { return FastHasher64::hash(v); }
};

}  // namespace velk
