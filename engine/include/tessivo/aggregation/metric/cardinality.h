// The cardinality metric's distinct-value sketch. Values are hashed (salt
// byte + value bytes, 128-bit MurmurHash3 x64 with seed 9001) into 32-bit
// coupons: the low 26 bits of the first half and, above them, the rank of the
// second half (leading zero bits, at most 62, plus one). While few, coupons
// are kept exactly; past that they go into 2^11 HyperLogLog registers, whose
// estimate uses the register histogram (no bias tables needed).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

namespace tessivo::aggregation {

inline constexpr uint32_t kHllLgK = 11;
inline constexpr uint32_t kHllRegisters = 1u << kHllLgK;
// Coupons kept exactly before the sketch switches to registers.
inline constexpr size_t kHllExactLimit = kHllRegisters / 8;

// The coupon of a hashed byte string (salt already prepended by the caller).
uint32_t hll_coupon(std::span<const uint8_t> bytes);

class HyperLogLog {
 public:
  void update(uint32_t coupon);
  // Union; the result answers as the sketch of both inputs.
  void merge(const HyperLogLog& other);
  double estimate() const;
  bool exact() const { return !registers_; }
  // Bytes held (exact set or registers), for the memory budget.
  size_t memory_usage() const;

 private:
  void promote();
  void set_register(uint32_t coupon);

  std::unordered_set<uint32_t> coupons_;  // while exact
  std::unique_ptr<std::array<uint8_t, kHllRegisters>> registers_;

 public:
  HyperLogLog() = default;
  HyperLogLog(const HyperLogLog& other);
  HyperLogLog& operator=(const HyperLogLog& other);
  HyperLogLog(HyperLogLog&&) noexcept = default;
  HyperLogLog& operator=(HyperLogLog&&) noexcept = default;
};

// The intermediate cardinality result of one bucket. `salt` is the column
// type code of the values, so equal bytes of different column types count
// apart.
struct CardinalityCollector {
  HyperLogLog sketch;
  uint8_t salt = 0;

  // Hashes salt + (length as u64 little-endian) + bytes: how terms go in.
  void insert(std::span<const uint8_t> bytes);
  // Hashes salt + bytes: how 8-byte codes, 16-byte addresses and the missing
  // key go in.
  void insert_raw(std::span<const uint8_t> bytes);
  void insert_u64(uint64_t code);
  void merge(const CardinalityCollector& other) { sketch.merge(other.sketch); }
  // The estimate truncated toward zero.
  double finalize() const;
};

}  // namespace tessivo::aggregation
