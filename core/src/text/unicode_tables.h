// The character tables generated at build time (core/tools/gen_unicode_tables.cpp)
// and compiled into the core. Only pinyin.cpp and normalize.cpp read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pw::core::tables {

// Distinct plain readings (ASCII letters, no tones, "ü" as "v").
extern const std::string_view kSyllables[];
extern const size_t kSyllableCount;

// Reading lists, principal reading first: list i is
// kListReadings[kListStart[i] .. kListStart[i + 1]); list 0 is empty.
extern const std::string_view kListReadings[];
extern const uint32_t kListStart[];
extern const size_t kListCount;

// Two-level map from a character to its reading list: kPages[kPageOf[c >> 8]][c & 0xFF].
// Page 0 is all zero.
extern const uint16_t kPageOf[0x110000 >> 8];
extern const uint16_t kPages[][256];
extern const size_t kPageCount;

// Traditional character → simplified character, sorted by the first.
struct SimplifiedPair {
  char32_t from;
  char32_t to;
};
extern const SimplifiedPair kSimplified[];
extern const size_t kSimplifiedCount;

}  // namespace pw::core::tables
