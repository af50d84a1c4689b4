/*
 * Formats a byte count with decimal units, in steps of 1000, and reads one from a JSON value.
 */
#include "tessivo/common/byte_count.h"

#include <fmt/format.h>

namespace tessivo {

std::string ByteCount::human_readable() const {
  struct Unit {
    double size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1e3, "KB"}, {1e6, "MB"}, {1e9, "GB"}, {1e12, "TB"}, {1e15, "PB"}};
  if (bytes < 1000) return fmt::format("{} B", bytes);
  const Unit* unit = &kUnits[0];
  // The units ascend, so the last one that fits wins: 1500000 passes KB and MB and prints as 1.50
  // MB.
  for (const Unit& u : kUnits)
    if (static_cast<double>(bytes) >= u.size) unit = &u;
  return fmt::format("{:.2f} {}", static_cast<double>(bytes) / unit->size, unit->name);
}

std::expected<ByteCount, pw::json::Error> ByteCount::from_json(const pw::json::Value& value) {
  auto n = pw::json::read_u64(value, "tuple struct ByteCount");
  if (!n) return std::unexpected(std::move(n.error()));
  return ByteCount{*n};
}

}  // namespace tessivo
