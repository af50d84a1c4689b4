// The one-byte quantisation of field lengths. A field norm id stands for a
// token count: ids 0 to 40 for themselves, then the step between counts
// doubles every 8 ids, up to 2,013,265,944 for id 255. BM25 scoring reads the
// count of a document's id as the field's length in that document.
#pragma once

#include <array>
#include <cstdint>

namespace tessivo {

namespace detail {
constexpr uint32_t fieldnorm_table_entry(uint32_t id) {
  if (id < 24) return id;
  const uint32_t k = id - 24;
  if (k < 8) return 24 + k;
  return 24 + ((8 + (k % 8)) << (k / 8 - 1));
}
constexpr std::array<uint32_t, 256> make_fieldnorm_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) t[i] = fieldnorm_table_entry(i);
  return t;
}
}  // namespace detail

// Entry i is the token count that id i stands for; the entries rise strictly.
inline constexpr std::array<uint32_t, 256> kFieldnormTable = detail::make_fieldnorm_table();

// The count an id stands for.
constexpr uint32_t count_of_fieldnorm_id(uint8_t id) { return kFieldnormTable[id]; }

// The largest id whose count is not greater than `count`: a count falls to
// the nearest table entry at or below it (bisection over the table).
constexpr uint8_t fieldnorm_id_of_count(uint32_t count) {
  uint32_t lo = 0, hi = 256;  // invariant: table[lo] <= count, table[hi] > count
  while (hi - lo > 1) {
    const uint32_t mid = (lo + hi) / 2;
    if (kFieldnormTable[mid] <= count)
      lo = mid;
    else
      hi = mid;
  }
  return static_cast<uint8_t>(lo);
}

}  // namespace tessivo
