/*
 * Sorts dictionary terms by their bytes and decodes a column key into a readable path and a type
 * character.
 */
#include "tessivo/common/column_key.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tessivo {

void sort_column_dictionary(std::vector<std::pair<std::vector<uint8_t>, uint32_t>>& terms) {
  // vector<uint8_t> compares as unsigned bytes, a proper prefix first.
  std::sort(terms.begin(), terms.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

IoResult<ColumnEntry> decode_column_key(std::span<const uint8_t> key,
                                        const std::map<std::string, std::string>& escaped_paths) {
  if (key.size() < 2)
    return io_fail(IoErrorKind::InvalidData,
                   fmt::format("Column key of {} bytes has no type code", key.size()));
  uint8_t code = key.back();
  static constexpr char kTypes[] = {'i', 'u', 'f', 'b', 's', 'o', 'p', 'd'};
  // This bound protects the index into kTypes below.
  if (code >= 8)
    return io_fail(IoErrorKind::InvalidData, fmt::format("Unknown column code `{}`", code));
  // The last two bytes are not part of the name: the bytes a, 0x01, b, one skipped byte and code 1
  // give a.b with type u.
  std::string name = pw::utf8_lossy(key.first(key.size() - 2));
  std::replace(name.begin(), name.end(), '\x01', '.');
  // The lookup follows the replacement, so the map's keys must be in dotted form.
  if (auto it = escaped_paths.find(name); it != escaped_paths.end()) name = it->second;
  return ColumnEntry{std::move(name), kTypes[code]};
}

}  // namespace tessivo
