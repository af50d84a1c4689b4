// How document-store blocks are compressed. `Compressor` is the choice the
// index settings make (JSON "none" or "lz4"); `Decompressor` is what a
// reader takes from the id byte of a store's footer. They map one to one:
//
//   variant  JSON    footer id
//   None     "none"  0
//   Lz4      "lz4"   1
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "base/json_text.h"

namespace tessivo {

enum class Compressor : uint8_t { None = 0, Lz4 = 1 };
enum class Decompressor : uint8_t { None = 0, Lz4 = 1 };

// "none" or "lz4".
std::string_view compressor_name(Compressor c);
// The id the footer stores.
inline uint8_t compressor_id(Compressor c) { return static_cast<uint8_t>(c); }
inline Decompressor decompressor_of(Compressor c) { return static_cast<Decompressor>(c); }
// The decompressor of a footer id; nothing for ids other than 0 and 1.
std::optional<Decompressor> decompressor_from_id(uint8_t id);

// The JSON string of the compressor.
pw::json::Value compressor_to_json(Compressor c);
// Reads "none" or "lz4". Any string of four or more characters beginning
// with "zstd" fails "unsupported variant `zstd`, please enable Tessivo's
// `zstd-compression` feature"; other strings fail with the unknown-variant
// error naming `none` and `lz4`; other values with "expected a string".
std::expected<Compressor, pw::json::Error> compressor_from_json(const pw::json::Value& value);

// The same names for decompressors; other values fail with "expected enum
// Decompressor".
pw::json::Value decompressor_to_json(Decompressor d);
std::expected<Decompressor, pw::json::Error> decompressor_from_json(const pw::json::Value& value);

}  // namespace tessivo
