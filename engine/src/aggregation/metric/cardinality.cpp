/*
 * Counts distinct values, exactly while they are few and by estimate after that. The collector
 * salts and hashes each value into a 32-bit coupon, and the sketch keeps a set of coupons until it
 * passes kHllExactLimit, then folds them into registers for good. A register keeps only the
 * largest rank it has seen, so repeats and the order of updates or merges do not matter. Merged
 * sketches must have used the same salt, since otherwise equal values give different coupons.
 */
#include "tessivo/aggregation/metric/cardinality.h"

#include <murmurhash.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "tessivo/aggregation/request.h"

namespace tessivo::aggregation {

namespace {

constexpr uint32_t kSeed = 9001;
constexpr uint32_t kValueShift = 26;
constexpr uint32_t kMaxRank = 63;  // leading zeros capped at 62, plus one

// sigma(x) = x + sum_k x^(2^k) 2^(k-1), for the share of empty registers.
double hll_sigma(double x) {
  // Reached when every register is empty; the infinite term then brings the estimate to 0.
  if (x == 1) return std::numeric_limits<double>::infinity();
  double y = 1;
  double z = x;
  for (;;) {
    x *= x;
    double previous = z;
    z += x * y;
    y += y;
    // The terms shrink until adding one no longer changes the double, which ends the loop.
    if (z == previous) return z;
  }
}

// tau(x) = (1 - x - sum_k (1 - x^(2^-k))^2 2^-k) / 3, for the share of
// registers at the largest rank.
double hll_tau(double x) {
  if (x == 0 || x == 1) return 0;
  double y = 1;
  double z = 1 - x;
  for (;;) {
    x = std::sqrt(x);
    double previous = z;
    y *= 0.5;
    z -= (1 - x) * (1 - x) * y;
    if (z == previous) return z / 3;
  }
}

// Writes the low byte first on any machine, so hashes do not depend on its byte order.
void put_u64_le(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Packs the rank into the top 6 bits and 26 bits of the other hash word below it. Three leading
// zeros give rank 4; a zero word has 64, which is capped to give rank 63, the most that 6 bits
// hold.
uint32_t hll_coupon(std::span<const uint8_t> bytes) {
  uint64_t h[2] = {0, 0};
  lmmh_x64_128(bytes.data(), static_cast<unsigned>(bytes.size()), kSeed, h);
  uint32_t rank = std::min<uint32_t>(static_cast<uint32_t>(std::countl_zero(h[1])), 62) + 1;
  return (rank << kValueShift) | static_cast<uint32_t>(h[0] & ((1u << kValueShift) - 1));
}

HyperLogLog::HyperLogLog(const HyperLogLog& other) : coupons_(other.coupons_) {
  if (other.registers_)
    registers_ = std::make_unique<std::array<uint8_t, kHllRegisters>>(*other.registers_);
}

HyperLogLog& HyperLogLog::operator=(const HyperLogLog& other) {
  if (this != &other) *this = HyperLogLog(other);
  return *this;
}

void HyperLogLog::set_register(uint32_t coupon) {
  // The low bits of the coupon choose the register, and the mask relies on kHllRegisters being a
  // power of two.
  uint8_t& r = (*registers_)[coupon & (kHllRegisters - 1)];
  r = std::max<uint8_t>(r, static_cast<uint8_t>(coupon >> kValueShift));
}

// Replays the stored coupons, which gives the same registers as if they had been used from the
// start.
void HyperLogLog::promote() {
  registers_ = std::make_unique<std::array<uint8_t, kHllRegisters>>();
  registers_->fill(0);
  for (uint32_t c : coupons_) set_register(c);
  coupons_ = {};
}

void HyperLogLog::update(uint32_t coupon) {
  if (registers_) {
    set_register(coupon);
    return;
  }
  coupons_.insert(coupon);
  // Exactly kHllExactLimit coupons still count exactly; the next new one causes the switch.
  if (coupons_.size() > kHllExactLimit) promote();
}

void HyperLogLog::merge(const HyperLogLog& other) {
  if (&other == this) return;  // a union with itself changes nothing
  if (other.registers_) {
    // Both sides need registers before the larger rank can be taken one by one.
    if (!registers_) promote();
    for (uint32_t i = 0; i < kHllRegisters; ++i)
      (*registers_)[i] = std::max((*registers_)[i], (*other.registers_)[i]);
    return;
  }
  for (uint32_t c : other.coupons_) update(c);
}

double HyperLogLog::estimate() const {
  if (!registers_) return static_cast<double>(coupons_.size());
  std::array<uint32_t, kMaxRank + 1> histogram{};
  for (uint8_t r : *registers_) ++histogram[r];
  const double m = kHllRegisters;
  // Folds the ranks from the highest down, halving at each step, so registers of rank k weigh
  // 2^-k. The full and the empty registers enter through tau and sigma as corrections at the two
  // ends.
  double z = m * hll_tau(1 - histogram[kMaxRank] / m);
  for (uint32_t k = kMaxRank - 1; k >= 1; --k) z = 0.5 * (z + histogram[k]);
  z += m * hll_sigma(histogram[0] / m);
  return m * m / (2 * std::log(2.0)) / z;
}

size_t HyperLogLog::memory_usage() const {
  if (registers_) return sizeof(*registers_);
  // An approximation: one pointer per hash bucket and two per coupon.
  return coupons_.bucket_count() * sizeof(void*) + coupons_.size() * 2 * sizeof(void*);
}

void CardinalityCollector::insert(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> buf{salt};
  // The length goes ahead of the bytes here, whereas insert_raw hashes them without one, so the
  // same bytes give different input in the two methods.
  put_u64_le(buf, bytes.size());
  buf.insert(buf.end(), bytes.begin(), bytes.end());
  sketch.update(hll_coupon(buf));
}

void CardinalityCollector::insert_raw(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> buf{salt};
  buf.insert(buf.end(), bytes.begin(), bytes.end());
  sketch.update(hll_coupon(buf));
}

void CardinalityCollector::insert_u64(uint64_t code) {
  std::vector<uint8_t> bytes;
  put_u64_le(bytes, code);
  insert_raw(bytes);
}

// Cuts the estimate to a whole number; the exact count passes unchanged.
double CardinalityCollector::finalize() const { return std::trunc(sketch.estimate()); }

}  // namespace tessivo::aggregation
