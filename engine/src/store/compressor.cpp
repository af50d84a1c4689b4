/*
 * Translates compressor and decompressor ids to names and JSON strings and back, using one table
 * of names for both. Ids and names that are not in the table are refused, while the writing
 * direction expects a valid id.
 */
#include "tessivo/store/compressor.h"

#include <array>

#include "schema/messages.h"

namespace tessivo {

using pw::json::Value;

namespace {

// The position in this array is the stored id, so entries must keep their order and match the enum
// values.
constexpr std::array<std::string_view, 2> kNames = {"none", "lz4"};

std::expected<uint8_t, pw::json::Error> read_name(const Value& v) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (v.string == kNames[i]) return static_cast<uint8_t>(i);
  return std::unexpected(pw::json::unknown_variant(v, kNames));
}

Value name_value(uint8_t id) {
  Value v;
  v.kind = Value::Kind::String;
  v.string = kNames[id];
  return v;
}

}  // namespace

std::string_view compressor_name(Compressor c) { return kNames[compressor_id(c)]; }

std::optional<Decompressor> decompressor_from_id(uint8_t id) {
  if (id >= kNames.size()) return std::nullopt;
  return static_cast<Decompressor>(id);
}

Value compressor_to_json(Compressor c) { return name_value(compressor_id(c)); }

std::expected<Compressor, pw::json::Error> compressor_from_json(const Value& value) {
  if (value.kind != Value::Kind::String)
    return std::unexpected(pw::json::invalid_type(value, "a string"));
  // Checked before the table lookup, so that names beginning with zstd get their own message
  // instead of the unknown-variant error.
  if (value.string.size() >= 4 && value.string.starts_with("zstd"))
    return std::unexpected(pw::json::Error{pw::json::Category::Data, messages::kZstdUnsupported,
                                           value.line, value.column});
  auto id = read_name(value);
  if (!id) return std::unexpected(std::move(id.error()));
  return static_cast<Compressor>(*id);
}

Value decompressor_to_json(Decompressor d) { return name_value(static_cast<uint8_t>(d)); }

// Has no separate zstd case, so such a name fails in the lookup like other unknown names.
std::expected<Decompressor, pw::json::Error> decompressor_from_json(const Value& value) {
  if (value.kind != Value::Kind::String)
    return std::unexpected(pw::json::invalid_type(value, "enum Decompressor"));
  auto id = read_name(value);
  if (!id) return std::unexpected(std::move(id.error()));
  return static_cast<Decompressor>(*id);
}

}  // namespace tessivo
