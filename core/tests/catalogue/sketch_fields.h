// Every field of a block's sketch, for the tests and benchmarks that check
// that a way of making it gives the very sketch expected.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/catalogue/block_sketch.h"

namespace pw::core {

struct BlockSketchFields {
  // Each field by name, its bytes in memory (the padding of the structs is
  // never read: they are written member by member).
  static std::vector<std::pair<std::string, std::string>> of(const BlockSketch& sketch) {
    std::vector<std::pair<std::string, std::string>> fields;
    const auto add = [&](std::string name, const auto& values) {
      std::string bytes;
      for (const auto& value : values) append(bytes, value);
      fields.emplace_back(std::move(name), std::move(bytes));
    };
    add("buckets", std::vector<uint64_t>{sketch.buckets_});
    add("table", sketch.table_);
    add("letters", sketch.letters_);
    add("keys", sketch.keys_);
    add("shared", sketch.shared_);
    add("fresh", sketch.fresh_);
    add("readings_by_run", sketch.readings_by_run_);
    add("readings", sketch.readings_);
    add("run_masks", sketch.run_masks_);
    add("char_codes", sketch.char_codes_);
    add("chars", sketch.chars_);
    add("extensions", sketch.extensions_);
    add("tails", sketch.tails_);
    add("memory_bytes", std::vector<size_t>{sketch.memory_bytes()});
    return fields;
  }

  // All fields as one string of bytes, each field's length before it.
  static std::string bytes_of(const BlockSketch& sketch) {
    std::string out;
    for (const auto& [name, bytes] : of(sketch)) {
      append(out, static_cast<uint64_t>(bytes.size()));
      out += bytes;
    }
    return out;
  }

  // A digest of bytes (FNV-1a, 64 bits), going on from `hash` when given.
  static uint64_t digest_of(std::string_view bytes, uint64_t hash = 0xcbf29ce484222325ull) {
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return hash;
  }

 private:
  template <typename T>
  static void append(std::string& out, const T& value) {
    if constexpr (std::is_same_v<T, BlockSketch::RunReadings>) {
      append(out, value.present);
      append(out, value.first);
    } else if constexpr (std::is_same_v<T, BlockSketch::Readings>) {
      append(out, value.mask);
      append(out, value.starts);
    } else if constexpr (std::is_same_v<T, PathTail>) {
      append(out, value.code);
      append(out, value.known);
      append(out, value.last_class);
    } else {
      static_assert(std::is_integral_v<T>);
      char raw[sizeof(T)];
      std::memcpy(raw, &value, sizeof(T));
      out.append(raw, sizeof(T));
    }
  }
};

}  // namespace pw::core
