// Small routines over the columns of a fast-field file: the order of a column
// dictionary, the decoding of a column key into the entry the field-metadata
// listing shows, and two helpers over lists of column handles.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessivo/common/io_error.h"

namespace tessivo {

// Sorts (term bytes, provisional id) pairs by the bytes as unsigned values, a
// proper prefix first. Terms are distinct, so the order is total.
void sort_column_dictionary(std::vector<std::pair<std::vector<uint8_t>, uint32_t>>& terms);

// A column of the listing: its name and the value type letter (i, u, f, b, s,
// o, p, d).
struct ColumnEntry {
  std::string name;
  char value_type = 'i';
  friend bool operator==(const ColumnEntry&, const ColumnEntry&) = default;
};

// Decodes a key (name, 0x00, type code): the name read as UTF-8 with invalid
// sequences replaced and 0x01 shown as ".", then replaced by its escaped form
// when `escaped_paths` holds it. A code of 8 or more is InvalidData "Unknown
// column code `8`"; a key too short to hold a separator and a code is
// InvalidData as well.
IoResult<ColumnEntry> decode_column_key(std::span<const uint8_t> key,
                                        const std::map<std::string, std::string>& escaped_paths);

// The summed byte sizes of column handles (anything with num_bytes()).
template <typename Handle>
uint64_t total_num_bytes(const std::vector<Handle>& handles) {
  uint64_t total = 0;
  for (const Handle& h : handles) total += h.num_bytes();
  return total;
}

// The first handle whose column type is `wanted`; the others are released.
template <typename Handle, typename Type>
std::optional<Handle> first_of_type(std::vector<Handle> handles, Type wanted) {
  for (Handle& h : handles)
    if (h.column_type() == wanted) return std::move(h);
  return std::nullopt;
}

}  // namespace tessivo
